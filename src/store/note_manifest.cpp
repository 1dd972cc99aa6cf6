/*
 * Keeps note rows and the journal in step: each insert, content update, tombstoning or
 * reactivation of a row is followed by a journal entry in the same transaction, while a touch that
 * only moves last_seen_at is not journalled. fetch_note supplies the row images which the other
 * functions compare or journal, so they call it before changing the row. A failed step returns at
 * once and leaves earlier writes in place, so the caller has to roll back on error to keep rows
 * and journal matched.
 */
#include "store/note_manifest.h"

#include "store/clock.h"
#include "store/vc.h"

namespace vellicord::store {

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// journalled text.
nlohmann::ordered_json to_json(const Note& note) {
  nlohmann::ordered_json j;
  j["note_id"] = note.note_id;
  j["path"] = note.path;
  j["content_hash"] = note.content_hash;
  j["mtime"] = note.mtime;
  j["last_seen_at"] = note.last_seen_at;
  j["created_at"] = note.created_at;
  // A missing hint becomes an explicit null, which is what a default-constructed JSON value holds,
  // so the key is present for every note.
  j["title_hint"] = note.title_hint ? nlohmann::ordered_json(*note.title_hint) : nlohmann::ordered_json();
  j["metadata_hint"] = note.metadata_hint ? nlohmann::ordered_json(*note.metadata_hint) : nlohmann::ordered_json();
  return j;
}

namespace note_manifest {

namespace {

constexpr std::string_view kNoteKind = "note";

// Lifts a database error into the WriteError the write functions return. Call it only once the
// result has tested false, because it reads r.error() unchecked.
template <class T>
std::unexpected<WriteError> db_failure(const DbResult<T>& r) {
  return std::unexpected(WriteError::sqlite(r.error()));
}

}  // namespace

// Separates failure from absence: a database error is the unexpected value, an unknown id is an
// empty optional. The column numbers below follow the SELECT list, so a column inserted in the
// middle shifts the later ones.
DbResult<std::optional<Note>> fetch_note(Connection& conn, std::string_view note_id) {
  auto stmt = conn.prepare(
      "SELECT note_id, path, content_hash, mtime, last_seen_at, created_at, title_hint, metadata_hint, deleted_at "
      "FROM note_manifest WHERE note_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, note_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Note>();
  Note n;
  n.note_id = stmt->text(0);
  n.path = stmt->text(1);
  n.content_hash = stmt->text(2);
  n.mtime = stmt->int64(3);
  n.last_seen_at = stmt->int64(4);
  n.created_at = stmt->int64(5);
  n.title_hint = stmt->optional_text(6);
  n.metadata_hint = stmt->optional_text(7);
  // The query does not filter on deleted_at, so this field is how a caller tells a tombstoned row
  // from a live one.
  n.deleted_at = stmt->optional_int64(8);
  return n;
}

// Looks up the live row by path, then branches on what it finds. The incoming note_id is used only
// for an insert: if raw/a.md is live as n1 and arrives as n2 with a new hash, row n1 is updated
// and journalled as n1.
WriteResult<NoteUpsertOutcome> upsert_note(Connection& conn, const Note& note) {
  auto live = conn.prepare("SELECT note_id, content_hash FROM note_manifest WHERE path = ?1 AND deleted_at IS NULL");
  if (!live) return db_failure(live);
  live->bind(1, note.path);
  auto found = live->step();
  if (!found) return db_failure(found);

  if (!*found) {
    auto ins = execute(conn,
                       "INSERT INTO note_manifest(note_id, path, content_hash, mtime, last_seen_at, created_at, "
                       "title_hint, metadata_hint) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                       note.note_id, note.path, note.content_hash, note.mtime, note.last_seen_at, note.created_at,
                       note.title_hint, note.metadata_hint);
    if (!ins) return db_failure(ins);
    auto j = vc::append_json(conn, kNoteKind, note.note_id, vc::kInsert, std::nullopt, to_json(note));
    if (!j) return std::unexpected(j.error());
    return NoteUpsertOutcome::Inserted;
  }

  // Copied while the statement still stands on its row; after the reset the columns can no longer
  // be read.
  const std::string existing_id = live->text(0);
  const std::string existing_hash = live->text(1);
  live->reset();

  // Equal hashes skip the mtime and hints as well, so a file that was touched but not edited keeps
  // its earlier mtime in the row.
  if (existing_hash == note.content_hash) {
    auto touch = execute(conn, "UPDATE note_manifest SET last_seen_at = ?1 WHERE note_id = ?2", note.last_seen_at,
                         existing_id);
    if (!touch) return db_failure(touch);
    return NoteUpsertOutcome::Unchanged;
  }

  // Has to be read ahead of the UPDATE, or the before image would already show the new values.
  auto before = fetch_note(conn, existing_id);
  if (!before) return db_failure(before);
  auto upd = execute(conn,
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
  auto j = vc::append_json(conn, kNoteKind, existing_id, vc::kUpdate, before_json, to_json(after));
  if (!j) return std::unexpected(j.error());
  return NoteUpsertOutcome::Updated;
}

WriteResult<NoteTombstoneReport> tombstone_note(Connection& conn, std::string_view note_id) {
  const std::int64_t now = now_secs();
  NoteTombstoneReport report;

  // Runs before the windows are deleted, since it reaches the pages through window_manifest.
  // DISTINCT reports a page once even if several windows support it: w1 and w2 both tied to p1
  // give a single p1.
  auto pages = conn.prepare(
      "SELECT DISTINCT page_id FROM page_evidence WHERE window_id IN "
      "(SELECT window_id FROM window_manifest WHERE note_id = ?1)");
  if (!pages) return db_failure(pages);
  pages->bind(1, note_id);
  auto collected = pages->for_each([&](Statement& row) { report.affected_page_ids.push_back(row.text(0)); });
  if (!collected) return db_failure(collected);

  auto before = fetch_note(conn, note_id);
  if (!before) return db_failure(before);
  // An unknown id leaves here, ahead of the first write, so nothing is changed or journalled.
  if (!*before) return report;

  auto upd = execute(conn, "UPDATE note_manifest SET deleted_at = ?1 WHERE note_id = ?2", now, note_id);
  if (!upd) return db_failure(upd);
  Note after = **before;
  after.deleted_at = now;
  auto j = vc::append_json(conn, kNoteKind, note_id, vc::kUpdate, to_json(**before), to_json(after));
  if (!j) return std::unexpected(j.error());

  // The ids are collected before the DELETE because afterwards nothing is left to name the windows
  // in the journal.
  std::vector<std::string> window_ids;
  auto windows = conn.prepare("SELECT window_id FROM window_manifest WHERE note_id = ?1");
  if (!windows) return db_failure(windows);
  windows->bind(1, note_id);
  auto read = windows->for_each([&](Statement& row) { window_ids.push_back(row.text(0)); });
  if (!read) return db_failure(read);
  auto del = execute(conn, "DELETE FROM window_manifest WHERE note_id = ?1", note_id);
  if (!del) return db_failure(del);
  for (const auto& window_id : window_ids) {
    // append reports a plain database error, which needs db_failure, whereas the error from
    // append_json is already a WriteError and is passed on as it is.
    auto w = vc::append(conn, "window", window_id, vc::kDelete, std::nullopt, std::nullopt, std::nullopt);
    if (!w) return db_failure(w);
  }
  report.windows_deleted = static_cast<std::int64_t>(window_ids.size());

  // Counted first because a DELETE that matches no rows still succeeds, so its result alone would
  // not show whether an annotation existed to journal.
  auto annotations = query_int(conn, "SELECT COUNT(*) FROM note_annotation WHERE note_id = ?1", note_id);
  if (!annotations) return db_failure(annotations);
  auto del_annotation = execute(conn, "DELETE FROM note_annotation WHERE note_id = ?1", note_id);
  if (!del_annotation) return db_failure(del_annotation);
  if (*annotations >= 1) {
    auto a = vc::append(conn, "annotation", note_id, vc::kDelete, std::nullopt, std::nullopt, std::nullopt);
    if (!a) return db_failure(a);
  }
  return report;
}

// Reads the row on both sides of the UPDATE, so the after image is taken from the stored row. A
// note that is already live goes through the same steps and is journalled too.
WriteResult<void> reactivate_note(Connection& conn, std::string_view note_id) {
  auto before = fetch_note(conn, note_id);
  if (!before) return db_failure(before);
  if (!*before) return {};
  auto upd = execute(conn, "UPDATE note_manifest SET deleted_at = NULL WHERE note_id = ?1", note_id);
  if (!upd) return db_failure(upd);
  auto after = fetch_note(conn, note_id);
  if (!after) return db_failure(after);
  std::optional<nlohmann::ordered_json> after_json;
  if (*after) after_json = to_json(**after);
  return vc::append_json(conn, kNoteKind, note_id, vc::kUpdate, to_json(**before), after_json);
}

}  // namespace note_manifest
}  // namespace vellicord::store
