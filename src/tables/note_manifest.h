#pragma once
// The record of every source note, table `note_manifest`.
//
//   note_id       the note's id (the scan makes it)
//   path          vault-relative, under raw/; unique across live and
//                 tombstoned rows
//   content_hash  content_hash of the file's bytes
//   mtime, last_seen_at, created_at   Unix seconds
//   title_hint, metadata_hint         reserved; NULL
//   deleted_at    NULL while live; the Unix time of removal once tombstoned
//
// A tombstoned row keeps its id and path, so the path stays taken until the
// note is reactivated. Every change is journalled as target kind "note" with
// the Note's JSON form; tombstoning also journals the windows and the
// annotation it deletes.
//
// All functions here run inside the caller's transaction and leave commit or
// rollback to it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/sqlite.h"
#include "store/write_error.h"

namespace vellicord::tables {

struct Note {
  std::string note_id;
  std::string path;
  std::string content_hash;
  std::int64_t mtime = 0;
  std::int64_t last_seen_at = 0;
  std::int64_t created_at = 0;
  std::optional<std::string> title_hint;
  std::optional<std::string> metadata_hint;
  // Read from the row; never written by upsert_note and not in the JSON form.
  std::optional<std::int64_t> deleted_at;

  bool operator==(const Note&) const = default;
};

// Keys: note_id, path, content_hash, mtime, last_seen_at, created_at,
// title_hint, metadata_hint (hints null when absent).
nlohmann::ordered_json to_json(const Note& note);

enum class NoteUpsertOutcome { Inserted, Updated, Unchanged };

struct NoteTombstoneReport {
  // Pages that had page evidence from the note's windows, in the order the
  // database returned them.
  std::vector<std::string> affected_page_ids;
  std::int64_t windows_deleted = 0;
};

namespace note_manifest {

// The full row with this id, live or tombstoned, or absent.
store::DbResult<std::optional<Note>> fetch_note(store::Connection& conn, std::string_view note_id);

// Matches on the live row holding the note's path: none → insert (journal
// "insert"); a different content_hash → update content, times and hints of
// the existing row, keeping its id and created_at (journal "update"); the
// same hash → only last_seen_at moves, and nothing is journalled. A path held
// only by a tombstoned row fails on the unique path: reactivate first.
store::WriteResult<NoteUpsertOutcome> upsert_note(store::Connection& conn, const Note& note);

// Sets deleted_at to now, deletes the note's windows (their evidence items,
// sketches, page evidence and support rows go by cascade) and its
// annotation, journalling the note update, one "window" delete per window in
// the order read, and one "annotation" delete when an annotation existed.
// An unknown id changes nothing.
store::WriteResult<NoteTombstoneReport> tombstone_note(store::Connection& conn, std::string_view note_id);

// Clears deleted_at and journals the update. Windows are not restored; the
// scan ingests the note again. An unknown id changes nothing.
store::WriteResult<void> reactivate_note(store::Connection& conn, std::string_view note_id);

// ---- The scan's reads of every note, and its touch ----

// A row as the scan's first read lists it.
struct ListedNote {
  std::string path;
  std::string content_hash;
  std::string note_id;
  bool live = false;  // deleted_at is NULL

  bool operator==(const ListedNote&) const = default;
};

// Every row, live and tombstoned, in the order the database returns them.
store::DbResult<std::vector<ListedNote>> list_all(store::Connection& conn);

struct LiveNote {
  std::string note_id;
  std::string path;

  bool operator==(const LiveNote&) const = default;
};

// Every live row, in the order the database returns them.
store::DbResult<std::vector<LiveNote>> list_live(store::Connection& conn);

// The row holding a path, live or tombstoned.
struct PathMatch {
  std::string note_id;
  std::string content_hash;
  bool tombstoned = false;
  std::int64_t created_at = 0;

  bool operator==(const PathMatch&) const = default;
};

// The lookup by path prepared once, for a caller that looks up every note.
class PathLookup {
 public:
  static store::DbResult<PathLookup> prepare(store::Connection& conn);

  // The row holding `path`, or none. The statement is reset before this
  // returns a row, so it holds no read between lookups.
  store::DbResult<std::optional<PathMatch>> find(std::string_view path);

 private:
  explicit PathLookup(store::Statement stmt) : stmt_(std::move(stmt)) {}
  store::Statement stmt_;
};

// Moves only last_seen_at; nothing is journalled. An unknown id changes
// nothing.
store::DbResult<void> touch_last_seen(store::Connection& conn, std::string_view note_id, std::int64_t last_seen_at);


// The title hint of every note that has one, live or tombstoned, in the
// order the database returns them.
store::DbResult<std::vector<std::string>> title_hints(store::Connection& conn);

}  // namespace note_manifest
}  // namespace vellicord::tables
