/*
 * Reads and rewrites the stored windows of a note and journals the changes it makes. One field
 * list drives both JSON forms and the reading of full rows, so list order is column order for the
 * queries that feed it. The main path is diff_and_persist, which reads the stored ids and
 * fingerprints, deletes what is gone or changed, inserts what is new or changed, and journals each
 * step next to its write. It and remove_for_note make several dependent writes and open no
 * transaction themselves, so the caller's transaction is what keeps rows and journal together.
 */
#include "tables/window_manifest.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "store/row_fields.h"
#include "store/vc.h"
#include "text/fields_json.h"

namespace vellicord::tables {

namespace {

using text::field;
using text::field_list;

// The columns of window_manifest and the keys of a window's JSON form.
constexpr auto kWindowFields = field_list(
    field("window_id", &WindowEntry::window_id).null_as_empty(),
    field("note_id", &WindowEntry::note_id),
    field("fingerprint", &WindowEntry::fingerprint),
    field("start_hint", &WindowEntry::start_hint),
    field("end_hint", &WindowEntry::end_hint),
    field("text", &WindowEntry::text),
    field("context_before", &WindowEntry::context_before),
    field("context_after", &WindowEntry::context_after),
    field("window_version", &WindowEntry::window_version));

}  // namespace

// A field added to kWindowFields reaches both JSON forms and the row reader by itself, but the
// SELECT in windows_of_note and the INSERT in diff_and_persist spell out their columns and must be
// changed with it.
nlohmann::ordered_json to_json(const WindowEntry& window) { return text::tree_of(kWindowFields, window); }

void write_json(text::JsonWriter& out, const WindowEntry& window) { text::write_object(out, kWindowFields, window); }

namespace window_manifest {

store::DbResult<WindowEntry> from_row(const store::Statement& row) {
  return store::record_from_row(row, kWindowFields);
}

store::DbResult<std::vector<WindowEntry>> windows_of_note(store::Connection& conn, std::string_view note_id) {
  // The columns stand in kWindowFields order because all_records matches them by position, not by
  // name.
  auto stmt = conn.prepare(
      "SELECT window_id, note_id, fingerprint, start_hint, end_hint, text, context_before, context_after, "
      "window_version FROM window_manifest WHERE note_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, note_id);
  return store::all_records(*stmt, kWindowFields);
}

store::DbResult<std::int64_t> count(store::Connection& conn) {
  return store::query_int(conn, "SELECT COUNT(*) FROM window_manifest");
}

// A failed query comes back as an error, so callers can tell it from a window that isn't stored.
store::DbResult<bool> exists(store::Connection& conn, std::string_view window_id) {
  auto count = store::query_int(conn, "SELECT COUNT(*) FROM window_manifest WHERE window_id = ?1", window_id);
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

// Example: stored A/f1, B/f2, C/f3 against windows A/f1, B/f9, D/f4. C is deleted, A is skipped, B
// is deleted and inserted again, D is inserted, giving inserted 2, deleted 2, unchanged 1. An
// empty `windows` deletes everything the note has.
store::WriteResult<WindowDiffCounts> diff_and_persist(store::Connection& conn, std::string_view note_id,
                                                        const std::vector<WindowEntry>& windows,
                                                        std::int64_t window_version) {
  const auto db_failure = [](const store::DbError& e) { return std::unexpected(store::WriteError::sqlite(e)); };

  // Each statement is prepared once and re-bound per window: a scan runs
  // this for every changed note of the vault.
  auto select = conn.prepare("SELECT window_id, fingerprint FROM window_manifest WHERE note_id = ?1");
  if (!select) return db_failure(select.error());
  auto remove = conn.prepare("DELETE FROM window_manifest WHERE window_id = ?1");
  if (!remove) return db_failure(remove.error());
  auto insert = conn.prepare(
      "INSERT INTO window_manifest(window_id, note_id, fingerprint, start_hint, end_hint, text, context_before, "
      "context_after, window_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!insert) return db_failure(insert.error());

  // Stored windows in the order the SELECT gives them: window_id -> fingerprint.
  std::vector<std::pair<std::string, std::string>> stored;
  select->bind(1, note_id);
  // The rows are copied out in full before the first delete, so the table isn't changed while this
  // SELECT is still stepping through it.
  auto read = select->for_each([&](store::Statement& row) -> store::DbResult<void> {
    auto id = row.checked_text(0);
    if (!id) return std::unexpected(id.error());
    auto fingerprint = row.checked_text(1);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    stored.emplace_back(std::move(*id), std::move(*fingerprint));
    return {};
  });
  if (!read) return db_failure(read.error());
  // The map and the set hold views into the strings of `stored` and `windows`. Neither vector may
  // grow or change from here on, or the views would dangle.
  std::unordered_map<std::string_view, std::string_view> stored_fingerprint;
  for (const auto& [id, fingerprint] : stored) stored_fingerprint.emplace(id, fingerprint);
  std::unordered_set<std::string_view> new_ids;
  for (const auto& w : windows) new_ids.insert(w.window_id);

  // Prepared ahead of the first write, like the three statements above, so a failure to prepare
  // returns with the table untouched.
  auto journal = store::vc::Appender::prepare(conn);
  if (!journal) return db_failure(journal.error());
  std::string json;

  WindowDiffCounts counts;
  // Serves both gone and replaced windows, so counts.deleted covers the two. The reset must
  // precede the bind, since SQLite refuses to bind to a statement that has been stepped and not
  // reset.
  const auto delete_window = [&](std::string_view window_id) -> store::WriteResult<void> {
    remove->reset();
    remove->bind(1, window_id);
    if (auto r = remove->run(); !r) return db_failure(r.error());
    ++counts.deleted;
    return journal->append_text("window", window_id, store::vc::kDelete, std::nullopt, std::nullopt);
  };

  for (const auto& [id, fingerprint] : stored) {
    if (new_ids.contains(id)) continue;
    if (auto r = delete_window(id); !r) return std::unexpected(r.error());
  }

  for (const auto& w : windows) {
    if (const auto it = stored_fingerprint.find(w.window_id); it != stored_fingerprint.end()) {
      if (it->second == w.fingerprint) continue;  // untouched: keeps its stored contexts and version
      // The old row has to go before the insert because window_id is the key. Deleting it rather
      // than updating it also lets the cascade drop what was derived from the old text.
      if (auto r = delete_window(w.window_id); !r) return std::unexpected(r.error());
    }
    insert->reset();
    // note_id and window_version come from the arguments, not from `w`, whose own values may
    // differ.
    insert->bind_all_borrowed(w.window_id, note_id, w.fingerprint, w.start_hint, w.end_hint, w.text,
                              w.context_before, w.context_after, window_version);
    if (auto r = insert->run(); !r) return db_failure(r.error());
    ++counts.inserted;
    // The journal shows the row as stored.
    json.clear();
    text::JsonWriter out(json);
    // The window is copied only when its own note id or version differs from what was stored. With
    // w.window_version 1 and an argument of 3, the journal says 3.
    if (w.note_id == note_id && w.window_version == window_version) {
      write_json(out, w);
    } else {
      WindowEntry as_stored = w;
      as_stored.note_id = std::string(note_id);
      as_stored.window_version = window_version;
      write_json(out, as_stored);
    }
    // The row is already inserted at this point, so on this error, as on a journal failure below,
    // the caller must roll back.
    if (out.error()) return std::unexpected(store::WriteError::json(*out.error()));
    if (auto r = journal->append_text("window", w.window_id, store::vc::kInsert, std::nullopt, json); !r) {
      return std::unexpected(r.error());
    }
  }

  // Replaced windows count as deleted, so 3 stored and 2 deleted leave 1. The floor matters when
  // `windows` repeats a changed id: with one stored row and that id given twice, deleted reaches 2
  // and the difference would be -1.
  counts.unchanged = std::max<std::int64_t>(static_cast<std::int64_t>(stored.size()) - counts.deleted, 0);
  return counts;
}

// The ids are collected first because the journal needs them after the single DELETE has removed
// the rows. An unknown note journals nothing and returns 0.
store::DbResult<std::int64_t> remove_for_note(store::Connection& conn, std::string_view note_id) {
  std::vector<std::string> window_ids;
  auto windows = conn.prepare("SELECT window_id FROM window_manifest WHERE note_id = ?1");
  if (!windows) return std::unexpected(windows.error());
  windows->bind(1, note_id);
  auto read = windows->for_each([&](store::Statement& row) { window_ids.push_back(row.text(0)); });
  if (!read) return std::unexpected(read.error());
  auto deleted = store::execute(conn, "DELETE FROM window_manifest WHERE note_id = ?1", note_id);
  if (!deleted) return std::unexpected(deleted.error());
  for (const auto& window_id : window_ids) {
    auto journalled =
        store::vc::append(conn, "window", window_id, store::vc::kDelete, std::nullopt, std::nullopt, std::nullopt);
    if (!journalled) return std::unexpected(journalled.error());
  }
  return static_cast<std::int64_t>(window_ids.size());
}

store::DbResult<std::vector<SourceWindow>> sources_of_note(store::Connection& conn, std::string_view note_id) {
  auto select = conn.prepare(
      "SELECT window_id, note_id, start_hint, text FROM window_manifest WHERE note_id = ?1 ORDER BY window_id ASC");
  if (!select) return std::unexpected(select.error());
  select->bind(1, note_id);
  std::vector<SourceWindow> windows;
  auto read = select->for_each([&](store::Statement& row) {
    windows.push_back(SourceWindow{row.text(0), row.text(1), row.optional_int64(2), row.text(3)});
  });
  if (!read) return std::unexpected(read.error());
  return windows;
}

store::DbResult<std::vector<std::string>> window_ids_of_notes(store::Connection& conn,
                                                              std::span<const std::string> note_ids) {
  std::vector<std::string> window_ids;
  // The SQL is built per slice since the last one may be shorter and needs fewer placeholders. A
  // note id repeated within a slice matches once, but repeated across two slices it yields its
  // windows twice.
  auto read = store::for_each_slice(note_ids, [&](std::span<const std::string> slice) {
    return store::read_ids(conn, "SELECT window_id FROM window_manifest WHERE note_id IN " +
                                     store::in_list(slice.size(), 1),
                           slice, window_ids);
  });
  if (!read) return std::unexpected(read.error());
  return window_ids;
}

}  // namespace window_manifest
}  // namespace vellicord::tables
