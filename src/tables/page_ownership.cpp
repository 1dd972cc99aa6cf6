/*
 * Stores the page ownership rows and journals every change made to them. One field list ties a
 * row's struct members both to the SELECT columns and to the JSON that the journal keeps, so the
 * order of the columns, of the list and of the bound values must agree. A write reads the stored
 * row first, then changes the table, then appends the journal entry, all in one transaction. The
 * removal opens no transaction and relies on its caller's.
 */
#include "tables/page_ownership.h"

#include <nlohmann/json.hpp>

#include "store/list_column.h"
#include "store/row_fields.h"
#include "store/vc.h"
#include "tables/page_rows.h"
#include "text/fields_json.h"

namespace vellicord::tables {

namespace {

using text::field;
using text::field_list;

// The columns of page_ownership (the lists as the JSON text of string
// arrays) and the keys of a row's JSON form.
constexpr auto kOwnershipRowFields = field_list(
    field("page_id", &PageOwnershipRow::page_id),
    field("owned_labels", &PageOwnershipRow::owned_labels),
    field("excluded_labels", &PageOwnershipRow::excluded_labels),
    field("allowed_overlap_notes", &PageOwnershipRow::allowed_overlap_notes),
    field("boundary_notes", &PageOwnershipRow::boundary_notes),
    field("updated_at", &PageOwnershipRow::updated_at));

}  // namespace

nlohmann::ordered_json to_json(const PageOwnershipRow& row) { return text::tree_of(kOwnershipRowFields, row); }

namespace page_ownership {

// An id without a row gives an empty optional, while a failed prepare or read gives an error, so
// callers have to tell the two apart.
store::DbResult<std::optional<PageOwnershipRow>> fetch(store::Connection& conn, std::string_view page_id) {
  auto stmt = conn.prepare(
      "SELECT page_id, owned_labels, excluded_labels, allowed_overlap_notes, boundary_notes, updated_at "
      "FROM page_ownership WHERE page_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  return store::next_record(*stmt, kOwnershipRowFields);
}

// Passes the row on as a span of one, without copying it, so both overloads share one write path.
store::WriteResult<void> upsert(store::Connection& conn, const PageOwnershipRow& row) {
  return upsert(conn, std::span<const PageOwnershipRow>(&row, 1));
}

store::WriteResult<void> upsert(store::Connection& conn, std::span<const PageOwnershipRow> rows) {
  // Nothing to write means no transaction is opened and no statement prepared.
  if (rows.empty()) return {};
  return store::write_in_transaction(conn, [&]() -> store::WriteResult<void> {
    auto stored = conn.prepare(
        "SELECT page_id, owned_labels, excluded_labels, allowed_overlap_notes, boundary_notes, updated_at "
        "FROM page_ownership WHERE page_id = ?1");
    if (!stored) return std::unexpected(store::WriteError::sqlite(stored.error()));
    auto upsert = conn.prepare(
        "INSERT INTO page_ownership(page_id, owned_labels, excluded_labels, allowed_overlap_notes, boundary_notes, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(page_id) DO UPDATE SET "
        "owned_labels = excluded.owned_labels, excluded_labels = excluded.excluded_labels, "
        "allowed_overlap_notes = excluded.allowed_overlap_notes, boundary_notes = excluded.boundary_notes, "
        "updated_at = excluded.updated_at");
    if (!upsert) return std::unexpected(store::WriteError::sqlite(upsert.error()));
    auto journal = store::vc::Appender::prepare(conn);
    if (!journal) return std::unexpected(store::WriteError::sqlite(journal.error()));
    for (const auto& row : rows) {
      // The statement is shared by all rows, and SQLite refuses new bindings on one that has been
      // stepped and not reset.
      stored->reset();
      stored->bind(1, row.page_id);
      auto found = store::next_record(*stored, kOwnershipRowFields);
      if (!found) return std::unexpected(store::WriteError::sqlite(found.error()));
      // An id given twice finds the row written moments earlier: for a new page the first is
      // journalled as an insert, the second as an update.
      const std::optional<PageOwnershipRow> before = std::move(*found);
      // Ends the read before the same table is written; the record has already been moved out.
      stored->reset();

      // The order of this list is that of ?2 to ?5.
      auto lists = store::list_json_texts(
          {&row.owned_labels, &row.excluded_labels, &row.allowed_overlap_notes, &row.boundary_notes});
      if (!lists) return std::unexpected(lists.error());
      upsert->reset();
      upsert->bind_all(row.page_id, (*lists)[0], (*lists)[1], (*lists)[2], (*lists)[3], row.updated_at);
      if (auto r = upsert->run(); !r) {
        return std::unexpected(page_rows::insert_error(r.error(), "page_ownership " + row.page_id));
      }
      std::optional<nlohmann::ordered_json> before_json;
      if (before) before_json = to_json(*before);
      // Stored and new rows are not compared, so rewriting identical values still adds an update
      // entry.
      auto j = journal->append_json("page_ownership", row.page_id, before ? store::vc::kUpdate : store::vc::kInsert, before_json,
                                    to_json(row));
      if (!j) return j;
    }
    return {};
  });
}

// The journal takes its before state from the argument, not from the table, so the caller must
// pass the row as currently stored. A DELETE that matches nothing is no error in SQLite, and the
// entry is appended then too.
store::WriteResult<void> remove_in_tx(store::Connection& conn, const PageOwnershipRow& row) {
  auto deleted = store::execute(conn, "DELETE FROM page_ownership WHERE page_id = ?1", row.page_id);
  if (!deleted) return std::unexpected(store::WriteError::sqlite(deleted.error()));
  return store::vc::append_json(conn, "page_ownership", row.page_id, store::vc::kDelete, to_json(row), std::nullopt);
}

}  // namespace page_ownership
}  // namespace vellicord::tables
