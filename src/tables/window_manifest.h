#pragma once
// The windows of every note, table `window_manifest`: a slice
// [start_hint, end_hint) of a note's text. Windowing produces them, the
// scan stores them, the sketch commands hand them to the host.
//
//   window_id (key), note_id (the note; deleted with it), fingerprint,
//   start_hint, end_hint (nullable; windowing always sets them), text,
//   context_before, context_after (nullable), window_version
//
// A window's evidence items, sketches, page evidence and support rows go
// with it by cascade. Journal kind "window", target the window id: an insert
// carries the window's JSON form, a delete nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/sqlite.h"
#include "store/write_error.h"
#include "text/json_text.h"

namespace vellicord::tables {

struct WindowEntry {
  std::string window_id;
  std::string note_id;
  std::string fingerprint;
  std::optional<std::int64_t> start_hint;
  std::optional<std::int64_t> end_hint;
  std::string text;
  std::optional<std::string> context_before;  // null for a note's first window
  std::optional<std::string> context_after;   // null for a note's last window
  std::int64_t window_version = 1;

  bool operator==(const WindowEntry&) const = default;
};

// The window's JSON form (journal rows and the host's WindowEntry), keys in
// field order; absent values are null.
nlohmann::ordered_json to_json(const WindowEntry& window);
// The same form written as text: the bytes of to_json(window).dump().
void write_json(text::JsonWriter& out, const WindowEntry& window);

// The part of a window row that evidence items are cut from.
struct SourceWindow {
  std::string window_id;
  std::string note_id;
  std::optional<std::int64_t> start_hint;
  std::string text;

  bool operator==(const SourceWindow&) const = default;
};

struct WindowDiffCounts {
  std::int64_t inserted = 0;
  std::int64_t deleted = 0;
  std::int64_t unchanged = 0;

  bool operator==(const WindowDiffCounts&) const = default;
};

namespace window_manifest {

// Reads a row whose columns are the nine WindowEntry fields in order. A
// NULL window_id reads as empty; a note_id, fingerprint or text that is not
// text, or a context that is neither text nor NULL, is a Type error.
store::DbResult<WindowEntry> from_row(const store::Statement& row);

// Every window of the note, in whatever order the database returns them
// for the note's index lookup. An unknown note gives an empty list.
store::DbResult<std::vector<WindowEntry>> windows_of_note(store::Connection& conn, std::string_view note_id);

// How many windows are stored.
store::DbResult<std::int64_t> count(store::Connection& conn);

// Whether a window with this id is stored.
store::DbResult<bool> exists(store::Connection& conn, std::string_view window_id);

// Inside the caller's transaction: brings the note's stored windows in line
// with `windows` (windowing's output for the note). A stored window whose id
// is gone, or whose fingerprint changed, is deleted (its sketches, evidence
// items and support rows go by cascade) and journalled ("window", id,
// "delete", null, null); a new or changed window is inserted with
// `note_id` and `window_version` and journalled ("window", id, "insert",
// null, its JSON form). A window stored with the same id and fingerprint is
// left untouched, stored contexts and version included.
// unchanged = stored count - deleted.
store::WriteResult<WindowDiffCounts> diff_and_persist(store::Connection& conn, std::string_view note_id,
                                                      const std::vector<WindowEntry>& windows,
                                                      std::int64_t window_version);

// Inside the caller's transaction: deletes every window of the note (their
// rows go by cascade, see above) and journals ("window", id, "delete", null,
// null) for each, in the order read. Returns how many went.
store::DbResult<std::int64_t> remove_for_note(store::Connection& conn, std::string_view note_id);

// The ids of the windows of the notes, read in slices of store::kInListSlice
// notes: slice after slice, each in the order the database returns them. No
// query for an empty list.
store::DbResult<std::vector<std::string>> window_ids_of_notes(store::Connection& conn,
                                                              std::span<const std::string> note_ids);

// The parts of the note's windows evidence items are cut from, in window_id
// order; none for an unknown note.
store::DbResult<std::vector<SourceWindow>> sources_of_note(store::Connection& conn, std::string_view note_id);

}  // namespace window_manifest
}  // namespace vellicord::tables
