#pragma once
// The record of every wiki page, table `page_manifest`.
//
//   page_id     primary key
//   title, page_class, path (vault-relative, unique), status
//   created_at, updated_at   Unix seconds
//   frozen      0 or 1; changes only through a freeze event
//
// Frozen rule: a page's frozen flag changes only through a freeze event.
// Without an authorizing freeze event id, a write to a stored page that is
// frozen is refused, and so is a write that would set the flag on a stored
// page that is not frozen. A new page may be created frozen. With an event
// id, the event must exist, and the journal row carries it.
//
// Journal kinds "page" (target the page id, before and after the Page's
// JSON form) and "publication" (a page file written, see record_publication).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/sqlite.h"
#include "store/write_error.h"

namespace vellicord::tables {

struct Page {
  std::string page_id;
  std::string title;
  std::string page_class;
  std::string path;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool frozen = false;

  bool operator==(const Page&) const = default;
};

// Keys: page_id, title, page_class, path, status, created_at, updated_at,
// frozen (a boolean).
nlohmann::ordered_json to_json(const Page& page);

namespace page_manifest {

// Reads a Page from a row whose first eight columns are page_id, title,
// page_class, path, status, created_at, updated_at, frozen. A NULL page_id
// reads as empty; any other text column that does not hold text is a Type
// error.
store::DbResult<Page> page_from_row(const store::Statement& row);

store::DbResult<std::optional<Page>> fetch_by_id(store::Connection& conn, std::string_view page_id);
store::DbResult<std::optional<Page>> fetch_by_path(store::Connection& conn, std::string_view path);

// How a wikilink target names a page: its path; else, for a target without
// ".md", its path with ".md" appended; else its title under normalize_label.
store::DbResult<std::optional<Page>> fetch_by_wikilink_target(store::Connection& conn, std::string_view target);

// The first page, in the table's stored order (no ORDER BY), whose
// normalize_label(title) equals `normalized_label` byte for byte.
store::DbResult<std::optional<Page>> fetch_by_normalized_label(store::Connection& conn, std::string_view normalized_label);

// Whether a page with this id exists.
store::DbResult<bool> exists(store::Connection& conn, std::string_view page_id);

// The hub page (page_class "hub"), the first in stored order, or absent.
store::DbResult<std::optional<Page>> hub(store::Connection& conn);

// The order of a listing of every page.
enum class PageOrder {
  Stored,   // the table's own order (no ORDER BY)
  ByTitle,  // title, then page_id, both ascending
  ById,     // page_id ascending
};

// Every page.
store::DbResult<std::vector<Page>> all(store::Connection& conn, PageOrder order);

// Visits every page's id and title in stored order; the views are valid
// during the visit.
store::DbResult<void> for_each_title(store::Connection& conn,
                                     const std::function<void(std::string_view page_id, std::string_view title)>& visit);

// The ids of the pages synthesis may rewrite: neither the hub nor frozen,
// in stored order.
store::DbResult<std::vector<std::string>> synthesis_page_ids(store::Connection& conn);

// A page the hub lists: neither the hub, frozen nor a candidate.
struct ListedPage {
  std::string page_id;
  std::string title;
  std::string path;
  std::string status;
};

// Every page the hub lists, by title, then page_id.
store::DbResult<std::vector<ListedPage>> hub_listing(store::Connection& conn);

// Opens a transaction, runs upsert_in_tx and commits; on any error the
// transaction is rolled back and the first error returned.
store::WriteResult<void> upsert(store::Connection& conn, const Page& page,
                                const std::optional<std::string>& authorizing_freeze_event_id);

// Inside the caller's transaction: checks the frozen rule, writes all eight
// columns (an existing page keeps its created_at) and journals ("page",
// page_id, "insert"/"update", before or null, the page's JSON, event id).
store::WriteResult<void> upsert_in_tx(store::Connection& conn, const Page& page,
                                      const std::optional<std::string>& authorizing_freeze_event_id);

// ForeignKey "{context}: page_id '{page_id}' not in page_manifest" when the
// page does not exist; `context` names the calling operation.
store::WriteResult<void> check_exists(store::Connection& conn, std::string_view page_id, std::string_view context);

// Inside the caller's transaction: records that the page's file was written.
// The freeze event, when given, must exist (UnknownFreezeEvent). The page
// must exist (ForeignKey "record_publication: page_id '{}' not in
// page_manifest"); it is rewritten through upsert_in_tx with `new_status`
// when given (its frozen rule applies, the event passed on), and one journal
// row is appended: ("publication", page id, "insert", null,
// {"evidence_fingerprint", "page_id", "status", "wiki_path"}) with the
// page's status after the write and `wiki_path`, naming the freeze event.
store::WriteResult<void> record_publication_in_tx(store::Connection& conn, std::string_view page_id,
                                                  const std::optional<std::string>& new_status,
                                                  std::string_view wiki_path, std::string_view evidence_fingerprint,
                                                  const std::optional<std::string>& authorizing_freeze_event_id);

// record_publication_in_tx in a transaction of its own, rolled back on any
// error.
store::WriteResult<void> record_publication(store::Connection& conn, std::string_view page_id,
                                            const std::optional<std::string>& new_status, std::string_view wiki_path,
                                            std::string_view evidence_fingerprint,
                                            const std::optional<std::string>& authorizing_freeze_event_id);

// Inside the caller's transaction: deletes the page (its dependent rows go
// by cascade) and journals ("page", page_id, "delete", the page's JSON,
// null).
store::WriteResult<void> remove_in_tx(store::Connection& conn, const Page& page);


// How many pages are of class "hub".
store::DbResult<std::int64_t> count_hubs(store::Connection& conn);

// Calls f(page, rowid) for every page, in the order the database returns
// them (no ORDER BY).
store::DbResult<void> for_each_with_rowid(store::Connection& conn,
                                          const std::function<void(const Page&, std::int64_t rowid)>& f);

// A page's path and rowid lookups with their statements prepared once, for
// a caller that runs them for every page it creates (planning probes up to
// a thousand paths for one title).
class Lookup {
 public:
  static store::DbResult<Lookup> prepare(store::Connection& conn);

  // How many pages have the path: 0 or 1, the path being unique.
  store::DbResult<std::int64_t> count_by_path(std::string_view path);
  // The page's rowid, 0 when no page has the id.
  store::DbResult<std::int64_t> rowid_of(std::string_view page_id);

 private:
  Lookup(store::Statement path_count, store::Statement rowid)
      : path_count_(std::move(path_count)), rowid_(std::move(rowid)) {}
  store::Statement path_count_;
  store::Statement rowid_;
};

}  // namespace page_manifest
}  // namespace vellicord::tables
