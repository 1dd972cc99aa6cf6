/*
 * Brings the stored evidence items of a batch of windows in line with freshly computed ones, and
 * counts the items stored for a note. The comparison is by evidence id within each window: ids no
 * longer present are deleted, new ids are inserted, and shared ids are left alone. No transaction
 * is opened here, so after an error the earlier deletes and inserts are the caller's to roll back.
 */
#include "tables/evidence_item.h"

#include <algorithm>

namespace vellicord::tables::evidence_item {

namespace {

constexpr std::string_view kSelectStoredIds =
    "SELECT evidence_id FROM evidence_item WHERE window_id = ?1 ORDER BY evidence_id";
constexpr std::string_view kDeleteItem = "DELETE FROM evidence_item WHERE evidence_id = ?1";
constexpr std::string_view kInsertItem =
    "INSERT INTO evidence_item(evidence_id, window_id, note_id, ordinal, text, normalized_text, start_hint, "
    "end_hint, fingerprint, evidence_item_version, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

template <class T>
std::unexpected<store::WriteError> db_failure(const store::DbResult<T>& r) {
  return std::unexpected(store::WriteError::sqlite(r.error()));
}

}  // namespace

// Returns the number of rows inserted; deletions are not counted. With a and b stored and b and c
// given, a is deleted, b stays, c is inserted and the result is 1.
store::WriteResult<std::int64_t> diff_and_persist(store::Connection& conn, std::span<const WindowEvidence> windows) {
  // Prepared once and re-bound per window: a cold scan runs this for every
  // window of the vault.
  auto select_ids = conn.prepare(kSelectStoredIds);
  if (!select_ids) return db_failure(select_ids);
  auto delete_item = conn.prepare(kDeleteItem);
  if (!delete_item) return db_failure(delete_item);
  auto insert_item = conn.prepare(kInsertItem);
  if (!insert_item) return db_failure(insert_item);

  std::int64_t inserted = 0;
  std::vector<std::string> stored;
  std::vector<std::string_view> current;
  for (const WindowEvidence& window : windows) {
    current.clear();
    for (const EvidenceItem& item : window.items) current.push_back(item.evidence_id);
    std::ranges::sort(current);

    stored.clear();
    select_ids->reset();
    // Stored ids are found by the window's own id, while inserted rows take item.window_id; the
    // two must agree for a later run to find those rows.
    select_ids->bind(1, window.window_id);
    auto read = select_ids->for_each([&](store::Statement& row) { stored.push_back(row.text(0)); });
    if (!read) return db_failure(read);
    // The binary search below needs the order of std::string comparison, which the column's
    // collation in the query need not match.
    std::ranges::sort(stored);

    for (const std::string& id : stored) {
      // A window given with no items leaves current empty, so all its stored rows are deleted.
      if (std::ranges::binary_search(current, std::string_view(id))) continue;
      delete_item->reset();
      delete_item->bind(1, id);
      auto done = delete_item->run();
      if (!done) return db_failure(done);
    }
    for (const EvidenceItem& item : window.items) {
      // An item whose id is already stored is skipped even if its other fields differ, so its old
      // row, created_at included, remains.
      if (!stored.empty() && std::ranges::binary_search(stored, item.evidence_id)) continue;
      insert_item->reset();
      insert_item->bind_all_borrowed(item.evidence_id, item.window_id, item.note_id, item.ordinal, item.text,
                                     item.normalized_text, item.start_hint, item.end_hint, item.fingerprint,
                                     item.evidence_item_version, item.created_at);
      auto done = insert_item->run();
      if (!done) return db_failure(done);
      ++inserted;
    }
  }
  return inserted;
}

store::DbResult<std::int64_t> count_for_note(store::Connection& conn, std::string_view note_id) {
  return store::query_int(conn, "SELECT COUNT(*) FROM evidence_item WHERE note_id = ?1", note_id);
}

}  // namespace vellicord::tables::evidence_item
