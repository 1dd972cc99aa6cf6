/*
 * Stores source notes and tracks whether each is live, meaning that its deleted_at is NULL.
 * upsert_note looks for a live row by path and then inserts, touches or updates it; tombstone_note
 * marks a note deleted and removes its windows and annotation, and reactivate_note clears the
 * mark. Changes of content and of the mark are journalled, while a bare touch of last_seen_at is
 * not. No function here opens a transaction, so the steps of one change hold together only inside
 * one opened by the caller.
 */
#include "tables/note_manifest.h"

#include <nlohmann/json.hpp>

#include "store/clock.h"
#include "store/row_fields.h"
#include "store/vc.h"
#include "tables/note_annotation.h"
#include "tables/page_evidence.h"
#include "tables/window_manifest.h"
#include "text/fields_json.h"

namespace vellicord::tables {

namespace {

using text::field;
using text::field_list;

// The columns of note_manifest and the keys of a note's JSON form, which
// leaves deleted_at out.
constexpr auto kNoteFields = field_list(
    field("note_id", &Note::note_id).null_as_empty(),
    field("path", &Note::path),
    field("content_hash", &Note::content_hash),
    field("mtime", &Note::mtime),
    field("last_seen_at", &Note::last_seen_at),
    field("created_at", &Note::created_at),
    field("title_hint", &Note::title_hint),
    field("metadata_hint", &Note::metadata_hint),
    field("deleted_at", &Note::deleted_at).not_in_json());

}  // namespace

nlohmann::ordered_json to_json(const Note& note) { return text::tree_of(kNoteFields, note); }

namespace note_manifest {

namespace {

constexpr std::string_view kNoteKind = "note";

// Turns a database error into a write error for functions that return WriteResult. Call it only on
// a result that has failed, since it reads error() unchecked.
template <class T>
std::unexpected<store::WriteError> db_failure(const store::DbResult<T>& r) {
  return std::unexpected(store::WriteError::sqlite(r.error()));
}

}  // namespace

// A missing id is an empty optional, not an error. Tombstoned notes are returned too, which
// reactivate_note depends on.
store::DbResult<std::optional<Note>> fetch_note(store::Connection& conn, std::string_view note_id) {
  auto stmt = conn.prepare(
      "SELECT note_id, path, content_hash, mtime, last_seen_at, created_at, title_hint, metadata_hint, deleted_at "
      "FROM note_manifest WHERE note_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, note_id);
  return store::next_record(*stmt, kNoteFields);
}

store::WriteResult<NoteUpsertOutcome> upsert_note(store::Connection& conn, const Note& note) {
  // A tombstoned row at the same path does not match, so the note is then treated as new; bringing
  // the old row back is the work of reactivate_note.
  auto live = conn.prepare("SELECT note_id, content_hash FROM note_manifest WHERE path = ?1 AND deleted_at IS NULL");
  if (!live) return db_failure(live);
  live->bind(1, note.path);
  auto found = live->step();
  if (!found) return db_failure(found);

  if (!*found) {
    // deleted_at is left out of the column list, so a deleted_at set in the incoming note is not
    // stored.
    auto ins = store::execute(conn,
                       "INSERT INTO note_manifest(note_id, path, content_hash, mtime, last_seen_at, created_at, "
                       "title_hint, metadata_hint) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                       note.note_id, note.path, note.content_hash, note.mtime, note.last_seen_at, note.created_at,
                       note.title_hint, note.metadata_hint);
    if (!ins) return db_failure(ins);
    auto j = store::vc::append_json(conn, kNoteKind, note.note_id, store::vc::kInsert, std::nullopt, to_json(note));
    if (!j) return std::unexpected(j.error());
    return NoteUpsertOutcome::Inserted;
  }

  // The values are copied into strings before the reset, which ends the read and invalidates the
  // statement's column data.
  const std::string existing_id = live->text(0);
  const std::string existing_hash = live->text(1);
  live->reset();

  // The content hash alone decides. If the hash is equal but mtime or title_hint differs, just
  // last_seen_at is written, the other new values are dropped, and nothing is journalled.
  if (existing_hash == note.content_hash) {
    auto touch = touch_last_seen(conn, existing_id, note.last_seen_at);
    if (!touch) return db_failure(touch);
    return NoteUpsertOutcome::Unchanged;
  }

  auto before = fetch_note(conn, existing_id);
  if (!before) return db_failure(before);
  // The row keeps its note_id even when the incoming note carries another, so rows elsewhere that
  // refer to the id still match. The path needs no update, as the row was found by it.
  auto upd = store::execute(conn,
                     "UPDATE note_manifest SET content_hash=?1, mtime=?2, last_seen_at=?3, title_hint=?4, "
                     "metadata_hint=?5 WHERE note_id=?6",
                     note.content_hash, note.mtime, note.last_seen_at, note.title_hint, note.metadata_hint,
                     existing_id);
  if (!upd) return db_failure(upd);
  // The after image is the incoming record under the id the row kept.
  Note after = note;
  after.note_id = existing_id;
  std::optional<nlohmann::ordered_json> before_json;
  if (*before) before_json = to_json(**before);
  auto j = store::vc::append_json(conn, kNoteKind, existing_id, store::vc::kUpdate, before_json, to_json(after));
  if (!j) return std::unexpected(j.error());
  return NoteUpsertOutcome::Updated;
}

store::WriteResult<NoteTombstoneReport> tombstone_note(store::Connection& conn, std::string_view note_id) {
  const std::int64_t now = store::now_secs();
  NoteTombstoneReport report;

  // Collected before anything is deleted, so the report names the pages that drew on the note
  // while its windows were still stored.
  auto pages = page_evidence::pages_of_note(conn, note_id);
  if (!pages) return db_failure(pages);
  report.affected_page_ids = std::move(*pages);

  auto before = fetch_note(conn, note_id);
  if (!before) return db_failure(before);
  // An unknown note is no error: the report comes back without a write or a journal entry. A note
  // that is already tombstoned does go on, and gets a new deleted_at and another journal entry.
  if (!*before) return report;

  auto upd = store::execute(conn, "UPDATE note_manifest SET deleted_at = ?1 WHERE note_id = ?2", now, note_id);
  if (!upd) return db_failure(upd);
  Note after = **before;
  after.deleted_at = now;
  // deleted_at is not part of the JSON form, so before and after are alike here; the entry records
  // that the note was touched, not the time of deletion.
  auto j = store::vc::append_json(conn, kNoteKind, note_id, store::vc::kUpdate, to_json(**before), to_json(after));
  if (!j) return std::unexpected(j.error());

  // The note row itself stays, so no delete cascade runs; its windows and its annotation have to
  // be removed explicitly.
  auto windows_deleted = window_manifest::remove_for_note(conn, note_id);
  if (!windows_deleted) return db_failure(windows_deleted);
  report.windows_deleted = *windows_deleted;

  auto annotation = note_annotation::remove(conn, note_id);
  if (!annotation) return db_failure(annotation);
  return report;
}

// Clears the mark and nothing more: the windows and the annotation that tombstone_note removed are
// not restored here. The content hash is also unchanged, so a following upsert_note with the same
// content answers Unchanged.
store::WriteResult<void> reactivate_note(store::Connection& conn, std::string_view note_id) {
  auto before = fetch_note(conn, note_id);
  if (!before) return db_failure(before);
  if (!*before) return {};
  auto upd = store::execute(conn, "UPDATE note_manifest SET deleted_at = NULL WHERE note_id = ?1", note_id);
  if (!upd) return db_failure(upd);
  auto after = fetch_note(conn, note_id);
  if (!after) return db_failure(after);
  std::optional<nlohmann::ordered_json> after_json;
  if (*after) after_json = to_json(**after);
  return store::vc::append_json(conn, kNoteKind, note_id, store::vc::kUpdate, to_json(**before), after_json);
}

store::DbResult<std::vector<ListedNote>> list_all(store::Connection& conn) {
  // Live and tombstoned notes both appear, in no promised order; the last column is 1 for a live
  // note and 0 for a tombstoned one.
  auto stmt = conn.prepare("SELECT path, content_hash, note_id, deleted_at IS NULL FROM note_manifest");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<ListedNote> notes;
  auto read = stmt->for_each([&](const store::Statement& row) {
    notes.push_back(ListedNote{row.text(0), row.text(1), row.text(2), row.int64(3) != 0});
  });
  if (!read) return std::unexpected(read.error());
  return notes;
}

store::DbResult<std::vector<LiveNote>> list_live(store::Connection& conn) {
  auto stmt = conn.prepare("SELECT note_id, path FROM note_manifest WHERE deleted_at IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<LiveNote> notes;
  auto read = stmt->for_each([&](const store::Statement& row) { notes.push_back(LiveNote{row.text(0), row.text(1)}); });
  if (!read) return std::unexpected(read.error());
  return notes;
}

// Prepares the query once so that find can be called for many paths. The lookup owns the statement
// and must not outlive conn.
store::DbResult<PathLookup> PathLookup::prepare(store::Connection& conn) {
  auto stmt = conn.prepare("SELECT note_id, content_hash, deleted_at, created_at FROM note_manifest WHERE path = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  return PathLookup(std::move(*stmt));
}

// Unlike the lookup in upsert_note, this one also matches tombstoned rows; the third value of the
// match is true when deleted_at is set, which lets the caller tell the two apart.
store::DbResult<std::optional<PathMatch>> PathLookup::find(std::string_view path) {
  stmt_.reset();
  stmt_.bind(1, path);
  auto found = stmt_.step();
  if (!found) return std::unexpected(found.error());
  std::optional<PathMatch> match;
  if (*found) match = PathMatch{stmt_.text(0), stmt_.text(1), !stmt_.is_null(2), stmt_.int64(3)};
  // Without this reset the finished lookup would keep its read open until the next find. The reset
  // at the top covers a call that left early on an error.
  stmt_.reset();
  return match;
}

// Not journalled, and an id that matches no row still counts as success.
store::DbResult<void> touch_last_seen(store::Connection& conn, std::string_view note_id, std::int64_t last_seen_at) {
  return store::execute(conn, "UPDATE note_manifest SET last_seen_at = ?1 WHERE note_id = ?2", last_seen_at, note_id);
}


store::DbResult<std::vector<std::string>> title_hints(store::Connection& conn) {
  // Hints of tombstoned notes are included and duplicates are kept. The NULL filter means text(0)
  // is not called on a missing hint.
  auto stmt = conn.prepare("SELECT title_hint FROM note_manifest WHERE title_hint IS NOT NULL");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> hints;
  auto read = stmt->for_each([&](store::Statement& row) { hints.push_back(row.text(0)); });
  if (!read) return std::unexpected(read.error());
  return hints;
}

}  // namespace note_manifest
}  // namespace vellicord::tables
