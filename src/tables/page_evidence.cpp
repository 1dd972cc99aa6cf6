/*
 * Stores which windows support a page, and the page's one pack fingerprint, and answers the
 * questions asked of that link: a note's pages, a page's neighbours, its evidence items. A single
 * field list ties the record's members to their columns and serves the JSON form and the reads of
 * whole rows. Writes read or count what was there first, change the table, then append to the
 * journal, so a journal entry can tell insert from update and carry the old value.
 * insert_if_absent and remove_pack_fingerprint open no transaction, so their caller must hold one
 * and roll it back on error.
 */
#include "tables/page_evidence.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "store/row_fields.h"
#include "store/vc.h"
#include "tables/page_rows.h"
#include "text/fields_json.h"

namespace vellicord::tables {

namespace {

using text::field;
using text::field_list;

// The columns of page_evidence and the keys of a row's JSON form.
constexpr auto kPageEvidenceFields = field_list(
    field("page_id", &PageEvidenceRow::page_id),
    field("window_id", &PageEvidenceRow::window_id),
    field("support_kind", &PageEvidenceRow::support_kind),
    field("support_score", &PageEvidenceRow::support_score),
    field("added_at", &PageEvidenceRow::added_at));

}  // namespace

// The field list sets the key order here and in write_json. rows_of_page and RowsByPage select
// their columns in that same order, so a field that is added or moved has to change in the list
// and in those queries together.
nlohmann::ordered_json to_json(const PageEvidenceRow& row) { return text::tree_of(kPageEvidenceFields, row); }

void write_json(text::JsonWriter& out, const PageEvidenceRow& row) {
  text::write_object(out, kPageEvidenceFields, row);
}

namespace page_evidence {

store::WriteResult<void> replace(store::Connection& conn, std::string_view page_id,
                                        std::span<const PageEvidenceRow> rows) {
  // The parameter numbers mean the same in each statement: ?1 is the page, ?2 the window, ?3 to ?5
  // the kind, score and time. That lets the one binding callback below serve both the insert and
  // the update; renumbering one statement alone would write values into the wrong columns.
  static constexpr page_rows::Table table{
      .kind = "page_evidence",
      .select_old_sql = "SELECT window_id, '' FROM page_evidence WHERE page_id = ?1 ORDER BY window_id",
      .delete_sql = "DELETE FROM page_evidence WHERE page_id = ?1 AND window_id = ?2",
      .insert_sql = "INSERT INTO page_evidence(page_id, window_id, support_kind, support_score, added_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)",
      .update_sql = "UPDATE page_evidence SET support_kind = ?3, support_score = ?4, added_at = ?5 "
                    "WHERE page_id = ?1 AND window_id = ?2",
      .update_indexed_sql = "",
  };
  // The first callback names the row's key within the page, the window id, which is also the first
  // column of the old-row select. The second leaves its string untouched.
  return page_rows::replace(
      conn, page_id, table, rows, [](const PageEvidenceRow& row) -> const std::string& { return row.window_id; },
      [](const PageEvidenceRow&, std::string&) {},
      [](store::Statement& stmt, const PageEvidenceRow& row) {
        stmt.bind_all_borrowed(row.page_id, row.window_id, row.support_kind, row.support_score, row.added_at);
      });
}

// Example: a page without a row journals an insert with no before value. A page holding "a" that
// is given "a" again still has its row deleted and inserted, and journals an update whose before
// value is "a".
store::WriteResult<void> replace_pack_fingerprint(store::Connection& conn, std::string_view page_id,
                                               std::string_view evidence_fingerprint,
                                               std::string_view template_version, std::int64_t pack_version) {
  return store::write_in_transaction(conn, [&]() -> store::WriteResult<void> {
    auto stmt = conn.prepare("SELECT evidence_fingerprint FROM evidence_pack_fingerprint WHERE page_id = ?1");
    if (!stmt) return std::unexpected(store::WriteError::sqlite(stmt.error()));
    stmt->bind(1, page_id);
    auto found = stmt->step();
    if (!found) return std::unexpected(store::WriteError::sqlite(found.error()));
    std::optional<std::string> old;
    if (*found) {
      // Taken out before the delete, which destroys the one stored copy. A value that can't be
      // read as text ends the write here, with nothing changed yet.
      auto value = stmt->checked_text(0);
      if (!value) return std::unexpected(store::WriteError::sqlite(value.error()));
      old = std::move(*value);
    }
    // The select was stepped just once, so after a hit it is still open on its row. Resetting it
    // ends that read before the same table is written.
    stmt->reset();
    // Deleting nothing is not an error, so a page without a row needs no branch, and the insert
    // that follows can't clash with an old row on the page id.
    auto deleted = store::execute(conn, "DELETE FROM evidence_pack_fingerprint WHERE page_id = ?1", page_id);
    if (!deleted) return std::unexpected(store::WriteError::sqlite(deleted.error()));
    auto inserted = store::execute(conn,
                            "INSERT INTO evidence_pack_fingerprint(page_id, evidence_fingerprint, template_version, "
                            "pack_version) VALUES (?1, ?2, ?3, ?4)",
                            page_id, evidence_fingerprint, template_version, pack_version);
    if (!inserted) return std::unexpected(store::WriteError::sqlite(inserted.error()));
    // Written by hand: the journal form has its keys sorted and belongs to
    // no record.
    std::optional<nlohmann::ordered_json> before;
    if (old) {
      before = nlohmann::ordered_json::object();
      (*before)["evidence_fingerprint"] = *old;
    }
    // ordered_json keeps the order of assignment, so these lines do the sorting themselves. A new
    // key has to go in at its alphabetical place, not at the end.
    nlohmann::ordered_json after;
    after["evidence_fingerprint"] = evidence_fingerprint;
    after["pack_version"] = pack_version;
    after["page_id"] = page_id;
    after["template_version"] = template_version;
    // The append's result is the lambda's result, so a failed journal entry also undoes the delete
    // and the insert.
    return store::vc::append_json(conn, "evidence_pack_fingerprint", page_id, old ? store::vc::kUpdate : store::vc::kInsert, before,
                           after);
  });
}

// Two layers of result: an error means the read failed, while a good result holding nullopt means
// the page has no fingerprint. Callers have to test both, as remove_pack_fingerprint does.
store::DbResult<std::optional<std::string>> pack_fingerprint(store::Connection& conn, std::string_view page_id) {
  auto stmt = conn.prepare("SELECT evidence_fingerprint FROM evidence_pack_fingerprint WHERE page_id = ?1 LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return stmt->text(0);
}

// The way from note to page runs through window_manifest, so call this while the note's windows
// still exist; once they are deleted nothing leads to the pages. DISTINCT gives a page once even
// when it uses several of the note's windows.
store::DbResult<std::vector<std::string>> pages_of_note(store::Connection& conn, std::string_view note_id) {
  auto pages = conn.prepare(
      "SELECT DISTINCT page_id FROM page_evidence WHERE window_id IN "
      "(SELECT window_id FROM window_manifest WHERE note_id = ?1)");
  if (!pages) return std::unexpected(pages.error());
  pages->bind(1, note_id);
  std::vector<std::string> page_ids;
  auto collected = pages->for_each([&](store::Statement& row) { page_ids.push_back(row.text(0)); });
  if (!collected) return std::unexpected(collected.error());
  return page_ids;
}

// Joins page_evidence to itself: pe1 is the page's own rows, pe2 the rows other pages have for the
// same windows. If A holds w1 and w2, B holds both and C holds w2, the join yields B, B, C and
// DISTINCT leaves B and C. A neighbour must have a page_manifest row to appear, a condition
// neighbor_count does not set.
store::DbResult<std::vector<NeighborPage>> neighbors(store::Connection& conn, std::string_view page_id) {
  auto stmt = conn.prepare(
      "SELECT DISTINCT pm.page_id, pm.title FROM page_evidence pe1 "
      "JOIN page_evidence pe2 ON pe1.window_id = pe2.window_id AND pe2.page_id != pe1.page_id "
      "JOIN page_manifest pm ON pm.page_id = pe2.page_id WHERE pe1.page_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  std::vector<NeighborPage> pages;
  auto done = stmt->for_each([&](const store::Statement& row) -> store::DbResult<void> {
    auto id = row.checked_text(0);
    if (!id) return std::unexpected(id.error());
    auto title = row.checked_text(1);
    if (!title) return std::unexpected(title.error());
    pages.push_back({std::move(*id), std::move(*title)});
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return pages;
}

store::DbResult<std::size_t> neighbor_count(store::Connection& conn, std::string_view page_id) {
  // Page ids collected and counted here rather than by DISTINCT, which
  // would build a temporary table for every page.
  auto stmt = conn.prepare(
      "SELECT pe2.page_id FROM page_evidence pe1 JOIN page_evidence pe2 ON pe1.window_id = pe2.window_id "
      "AND pe2.page_id != pe1.page_id WHERE pe1.page_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  std::vector<std::string> ids;
  auto done = stmt->for_each([&](const store::Statement& row) { ids.push_back(row.text(0)); });
  if (!done) return std::unexpected(done.error());
  // std::unique drops just adjacent repeats, hence the sort: B, C, B becomes B, B, C and counts as
  // 2. The leftover tail needs no erasing because only the distance is used. No neighbours gives
  // 0.
  std::ranges::sort(ids);
  return static_cast<std::size_t>(std::distance(ids.begin(), std::unique(ids.begin(), ids.end())));
}

// A window's score is repeated on each of its items, and a window without items gives no row, so
// the result can't be used to list the page's windows.
store::DbResult<std::vector<PageWindowItem>> window_items(store::Connection& conn, std::string_view page_id,
                                                          bool with_text) {
  auto stmt = conn.prepare(
      with_text ? "SELECT ei.evidence_id, ei.window_id, ei.normalized_text, pe.support_score FROM page_evidence pe "
                  "JOIN evidence_item ei ON ei.window_id = pe.window_id WHERE pe.page_id = ?1 "
                  "ORDER BY pe.window_id ASC, ei.ordinal ASC, ei.evidence_id ASC"
                : "SELECT ei.evidence_id, ei.window_id, pe.support_score FROM page_evidence pe "
                  "JOIN evidence_item ei ON ei.window_id = pe.window_id WHERE pe.page_id = ?1 "
                  "ORDER BY pe.window_id ASC, ei.ordinal ASC, ei.evidence_id ASC");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  std::vector<PageWindowItem> items;
  auto done = stmt->for_each([&](const store::Statement& s) -> store::DbResult<void> {
    PageWindowItem item;
    for (auto [col, target] : {std::pair{0, &item.evidence_id}, {1, &item.window_id}, {2, &item.normalized_text}}) {
      // Without text, column 2 is the score, so the loop has to stop before reading it as text;
      // normalized_text then stays empty. For the same reason the score below sits at index 3 with
      // text and 2 without.
      if (col == 2 && !with_text) break;
      auto value = s.checked_text(col);
      if (!value) return std::unexpected(value.error());
      *target = std::move(*value);
    }
    item.support_score = s.real(with_text ? 3 : 2);
    items.push_back(std::move(item));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return items;
}

store::DbResult<std::vector<PageEvidenceRow>> rows_of_page(store::Connection& conn, std::string_view page_id) {
  auto stmt = conn.prepare(
      "SELECT page_id, window_id, support_kind, support_score, added_at FROM page_evidence WHERE page_id = ?1 "
      "ORDER BY window_id ASC");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  return store::all_records(*stmt, kPageEvidenceFields);
}

// OR IGNORE turns a clash on the (page, window) key into zero changed rows instead of an error,
// and the stored row keeps its old kind, score and time.
store::WriteResult<bool> insert_if_absent(store::Connection& conn, const PageEvidenceRow& row) {
  auto inserted = store::execute(conn,
                                 "INSERT OR IGNORE INTO page_evidence( page_id, window_id, support_kind, "
                                 "support_score, added_at ) VALUES (?1, ?2, ?3, ?4, ?5)",
                                 row.page_id, row.window_id, row.support_kind, row.support_score, row.added_at);
  if (!inserted) return std::unexpected(store::WriteError::sqlite(inserted.error()));
  // Has to be read straight after the insert, since the journal's own write would replace the
  // count.
  if (conn.changes() == 0) return false;  // the page already holds this window
  auto journalled = store::vc::append_json(conn, "page_evidence", row.page_id + ":" + row.window_id,
                                           store::vc::kInsert, std::nullopt, to_json(row));
  if (!journalled) return std::unexpected(journalled.error());
  return true;
}

store::WriteResult<void> remove_pack_fingerprint(store::Connection& conn, std::string_view page_id) {
  // Read first, because the journal needs the old value after the row is gone. A page without a
  // fingerprint returns success with no delete and no journal entry.
  auto old = pack_fingerprint(conn, page_id);
  if (!old) return std::unexpected(store::WriteError::sqlite(old.error()));
  if (!*old) return {};
  const nlohmann::ordered_json before = {{"evidence_fingerprint", **old}};
  auto deleted = store::execute(conn, "DELETE FROM evidence_pack_fingerprint WHERE page_id = ?1", page_id);
  if (!deleted) return std::unexpected(store::WriteError::sqlite(deleted.error()));
  return store::vc::append_json(conn, "evidence_pack_fingerprint", page_id, store::vc::kDelete, before, std::nullopt);
}


// Slicing keeps a long list within SQLite's limit on bound parameters, and each slice prepares its
// own statement because the number of placeholders follows its size. A window listed twice is
// reported once if both fall in one slice, but twice if they fall in different ones.
store::DbResult<void> pages_of_windows(store::Connection& conn, std::span<const std::string> window_ids,
                                       const std::function<void(std::string_view page_id,
                                                                std::string_view window_id)>& f) {
  return store::for_each_slice(window_ids, [&](std::span<const std::string> slice) -> store::DbResult<void> {
    auto stmt = conn.prepare("SELECT page_id, window_id FROM page_evidence WHERE window_id IN " +
                             store::in_list(slice.size(), 1));
    if (!stmt) return std::unexpected(stmt.error());
    int i = 0;
    for (const auto& w : slice) stmt->bind(++i, w);
    return stmt->for_each([&](const store::Statement& row) { f(row.text_view(0), row.text_view(1)); });
  });
}

// replace has no statement for the fingerprint table, so emptying a page's evidence can leave its
// fingerprint behind; this finds such pages. NOT IN matches nothing if the subquery yields a NULL,
// so page_evidence.page_id must not be null.
store::DbResult<std::vector<std::string>> fingerprinted_pages_without_evidence(store::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT page_id FROM evidence_pack_fingerprint WHERE page_id NOT IN (SELECT DISTINCT page_id FROM "
      "page_evidence)");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> page_ids;
  auto read = stmt->for_each([&](const store::Statement& row) {
    if (auto id = row.checked_text(0)) page_ids.push_back(std::move(*id));
  });
  if (!read) return std::unexpected(read.error());
  return page_ids;
}

store::DbResult<RowsByPage> RowsByPage::prepare(store::Connection& conn) {
  // The row's columns, then its window's note.
  auto stmt = conn.prepare(
      "SELECT pe.page_id, pe.window_id, pe.support_kind, pe.support_score, pe.added_at, wm.note_id "
      "FROM page_evidence pe JOIN window_manifest wm ON wm.window_id = pe.window_id WHERE pe.page_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  return RowsByPage(std::move(*stmt));
}

// The statement is shared by successive calls, so f must not call back into the same object: that
// would reset the read it is being called from.
store::DbResult<void> RowsByPage::outside_notes(std::string_view page_id,
                                                const std::unordered_set<std::string>& except_notes,
                                                const std::function<void(PageEvidenceRow)>& f) {
  // SQLite refuses new bindings on a statement that is still mid-read.
  stmt_.reset();
  stmt_.bind(1, page_id);
  auto read = stmt_.for_each([&](const store::Statement& row) -> store::DbResult<void> {
    // Column 5 is the note id, placed after the five record columns so that those keep positions 0
    // to 4.
    if (except_notes.contains(row.text(5))) return {};
    auto evidence = store::record_from_row(row, kPageEvidenceFields);
    if (!evidence) return std::unexpected(std::move(evidence.error()));
    f(std::move(*evidence));
    return {};
  });
  // Ends the read even when a bad row stopped the loop early. The outcome is already held in read,
  // so the reset doesn't lose the error.
  stmt_.reset();
  return read;
}

}  // namespace page_evidence
}  // namespace vellicord::tables
