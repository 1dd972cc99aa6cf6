#pragma once
// The windows planning assigned to each page, table `page_evidence`, and
// each page's evidence pack fingerprint, table `evidence_pack_fingerprint`.
//
//   page_evidence              page_id, window_id, support_kind,
//                              support_score, added_at; key
//                              (page_id, window_id)
//   evidence_pack_fingerprint  page_id (key), evidence_fingerprint,
//                              template_version, pack_version
//
// Journal kinds "page_evidence" (target "{page}:{window}") and
// "evidence_pack_fingerprint" (target the page id). Every writer runs in a
// transaction of its own (a savepoint, or the group's, inside an open one),
// journals every row it changes in it and rolls back on any error.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/sqlite.h"
#include "store/write_error.h"
#include "text/json_text.h"

namespace vellicord::tables {

struct PageEvidenceRow {
  std::string page_id;
  std::string window_id;
  std::string support_kind;
  double support_score = 0.0;
  std::int64_t added_at = 0;

  bool operator==(const PageEvidenceRow&) const = default;
};

// Keys in column order.
nlohmann::ordered_json to_json(const PageEvidenceRow& row);
// The same form written as text, the bytes of to_json(row).dump().
void write_json(text::JsonWriter& out, const PageEvidenceRow& row);

namespace page_evidence {

// Deletes every page_evidence row of `page_id` (journal "page_evidence",
// "{page}:{window}", "delete", null, null per old row), then inserts `rows`
// in the order given (journal "insert" with the row's JSON). Rows are
// rewritten even when unchanged. A missing page or window is ForeignKey
// "page_evidence {page}:{window}".
store::WriteResult<void> replace(store::Connection& conn, std::string_view page_id,
                                 std::span<const PageEvidenceRow> rows);

// Sets the page's one evidence_pack_fingerprint row (delete, then insert)
// and journals ("evidence_pack_fingerprint", page id): "insert" when the
// page had no row, else "update" — also when the value is unchanged.
// before: {"evidence_fingerprint": old} or null; after: evidence_fingerprint,
// pack_version, page_id, template_version, in that (sorted) order.
store::WriteResult<void> replace_pack_fingerprint(store::Connection& conn, std::string_view page_id,
                                                  std::string_view evidence_fingerprint,
                                                  std::string_view template_version, std::int64_t pack_version);

// The pages with page evidence from the note's windows, in the order the
// database returns them.
store::DbResult<std::vector<std::string>> pages_of_note(store::Connection& conn, std::string_view note_id);

// A page sharing at least one window with another.
struct NeighborPage {
  std::string page_id;
  std::string title;  // from page_manifest
};

// The pages sharing a window with the page, each once, in no defined order.
store::DbResult<std::vector<NeighborPage>> neighbors(store::Connection& conn, std::string_view page_id);

// How many distinct pages share a window with the page.
store::DbResult<std::size_t> neighbor_count(store::Connection& conn, std::string_view page_id);

// An evidence item of one of a page's windows (evidence_item joined), with
// the support score planning gave the window.
struct PageWindowItem {
  std::string evidence_id;
  std::string window_id;
  std::string normalized_text;  // as stored on the item; empty unless asked for
  double support_score = 0.0;
};

// The items of the page's windows, by window id, then the item's ordinal,
// then its id. Without `with_text` no item text is read.
store::DbResult<std::vector<PageWindowItem>> window_items(store::Connection& conn, std::string_view page_id,
                                                          bool with_text);

// The page's rows, by window id.
store::DbResult<std::vector<PageEvidenceRow>> rows_of_page(store::Connection& conn, std::string_view page_id);

// Inside the caller's transaction: inserts the row unless the page already
// holds its window, journalling ("page_evidence", "{page}:{window}",
// "insert", null, the row's JSON) when it was added. True when added.
store::WriteResult<bool> insert_if_absent(store::Connection& conn, const PageEvidenceRow& row);

// Inside the caller's transaction: deletes the page's pack fingerprint, when
// it has one, journalling ("evidence_pack_fingerprint", page id, "delete",
// {"evidence_fingerprint": old}, null).
store::WriteResult<void> remove_pack_fingerprint(store::Connection& conn, std::string_view page_id);

// The page's evidence pack fingerprint, or absent when it has none.
store::DbResult<std::optional<std::string>> pack_fingerprint(store::Connection& conn, std::string_view page_id);


// Calls f(page_id, window_id) for every page_evidence row of one of the
// windows, read in slices of store::kInListSlice windows: slice after slice,
// each in the order the database returns them. The views live until f
// returns. No query for an empty list.
store::DbResult<void> pages_of_windows(store::Connection& conn, std::span<const std::string> window_ids,
                                       const std::function<void(std::string_view page_id,
                                                                std::string_view window_id)>& f);

// The pages with an evidence_pack_fingerprint row but no page_evidence row,
// in the order the database returns them; a row whose page id is not text
// is skipped.
store::DbResult<std::vector<std::string>> fingerprinted_pages_without_evidence(store::Connection& conn);

// A page's page_evidence rows, each with the note of its window (joined
// from window_manifest), the statement prepared once for a caller that
// reads page after page.
class RowsByPage {
 public:
  static store::DbResult<RowsByPage> prepare(store::Connection& conn);

  // Calls f(row) for each of the page's rows, in the order the database
  // returns them, whose window belongs to none of `except_notes`; the rows
  // of those notes are skipped before anything else of them is read. A
  // window id or support kind that is not text fails the call.
  store::DbResult<void> outside_notes(std::string_view page_id, const std::unordered_set<std::string>& except_notes,
                                      const std::function<void(PageEvidenceRow)>& f);

 private:
  explicit RowsByPage(store::Statement stmt) : stmt_(std::move(stmt)) {}
  store::Statement stmt_;
};

}  // namespace page_evidence
}  // namespace vellicord::tables
