/*
 * Stores the page records, guards frozen ones and journals each change. Page inserts and updates
 * meet in upsert_in_tx: upsert wraps it in a transaction, and record_publication_in_tx calls it
 * before adding a journal entry of its own. The functions ending in _in_tx open no transaction, so
 * their caller must hold one for the row and its journal entry to stand or fall together. Reads of
 * whole pages decode through kPageFields, while the listings and lookups select just the columns
 * they need.
 */
#include "tables/page_manifest.h"

#include <nlohmann/json.hpp>

#include "store/row_fields.h"
#include "store/vc.h"
#include "tables/freeze_event.h"
#include "text/fields_json.h"
#include "text/unicode.h"

namespace vellicord::tables {

namespace {

using text::field;
using text::field_list;

// The columns of page_manifest and the keys of a page's JSON form.
constexpr auto kPageFields = field_list(
    field("page_id", &Page::page_id).null_as_empty(),
    field("title", &Page::title),
    field("page_class", &Page::page_class),
    field("path", &Page::path),
    field("status", &Page::status),
    field("created_at", &Page::created_at),
    field("updated_at", &Page::updated_at),
    field("frozen", &Page::frozen));

}  // namespace

nlohmann::ordered_json to_json(const Page& page) { return text::tree_of(kPageFields, page); }

namespace page_manifest {

// Reads the eight page columns from the front of the row, in kPageFields order;
// for_each_with_rowid relies on this to carry a ninth column behind them.
store::DbResult<Page> page_from_row(const store::Statement& row) { return store::record_from_row(row, kPageFields); }

namespace {

// The page of the statement's current row.
store::DbResult<std::optional<Page>> current_page(const store::Statement& stmt) {
  auto page = page_from_row(stmt);
  if (!page) return std::unexpected(std::move(page.error()));
  return std::optional<Page>(std::move(*page));
}

// `sql` must take the key as ?1 and select the page columns in kPageFields order. Only the first
// row is read, and no row gives an empty optional.
store::DbResult<std::optional<Page>> fetch_one(store::Connection& conn, std::string_view sql, std::string_view key) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, key);
  return store::next_record(*stmt, kPageFields);
}

}  // namespace

store::DbResult<std::optional<Page>> fetch_by_id(store::Connection& conn, std::string_view page_id) {
  return fetch_one(conn,
                   "SELECT page_id, title, page_class, path, status, created_at, updated_at, frozen "
                   "FROM page_manifest WHERE page_id = ?1",
                   page_id);
}

store::DbResult<std::optional<Page>> fetch_by_path(store::Connection& conn, std::string_view path) {
  return fetch_one(conn,
                   "SELECT page_id, title, page_class, path, status, created_at, updated_at, frozen "
                   "FROM page_manifest WHERE path = ?1",
                   path);
}

// Goes from the most exact match to the loosest. The target "Notes/Plan" is tried as the path
// "Notes/Plan", then as "Notes/Plan.md", and last as a normalized label against the page titles.
store::DbResult<std::optional<Page>> fetch_by_wikilink_target(store::Connection& conn, std::string_view target) {
  auto by_path = fetch_by_path(conn, target);
  // Returns on an error as well as on a hit; only a lookup that worked and found nothing moves on
  // to the next form.
  if (!by_path || *by_path) return by_path;
  // A target that already has the suffix would otherwise be looked up with ".md" twice.
  if (!target.ends_with(".md")) {
    auto with_suffix = fetch_by_path(conn, std::string(target) + ".md");
    if (!with_suffix || *with_suffix) return with_suffix;
  }
  return fetch_by_normalized_label(conn, text::normalize_label(target));
}

// Titles are normalized here and not in SQL, so this reads through the table until one matches.
// The argument must already be normalized, as it is compared unchanged. If two titles normalize
// alike, the first one the database yields wins.
store::DbResult<std::optional<Page>> fetch_by_normalized_label(store::Connection& conn, std::string_view normalized_label) {
  auto stmt = conn.prepare(
      "SELECT page_id, title, page_class, path, status, created_at, updated_at, frozen FROM page_manifest");
  if (!stmt) return std::unexpected(stmt.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Page>();
    // Column 1 is the title. The page is decoded while the statement still stands on the matching
    // row.
    if (text::normalize_label(stmt->text(1)) == normalized_label) return current_page(*stmt);
  }
}


store::DbResult<bool> exists(store::Connection& conn, std::string_view page_id) {
  auto count = store::query_int(conn, "SELECT COUNT(*) FROM page_manifest WHERE page_id = ?1", page_id);
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

// With several hubs the one returned is not defined, as the query sets no order; count_hubs tells
// whether there is more than one.
store::DbResult<std::optional<Page>> hub(store::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT page_id, title, page_class, path, status, created_at, updated_at, frozen FROM page_manifest "
      "WHERE page_class = 'hub' LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  return store::next_record(*stmt, kPageFields);
}

store::DbResult<std::vector<Page>> all(store::Connection& conn, PageOrder order) {
  constexpr std::string_view kSelect =
      "SELECT page_id, title, page_class, path, status, created_at, updated_at, frozen FROM page_manifest";
  static const std::string by_title = std::string(kSelect) + " ORDER BY title ASC, page_id ASC";
  static const std::string by_id = std::string(kSelect) + " ORDER BY page_id ASC";
  // An order other than ByTitle or ById falls through to the bare select, whose rows come as the
  // database yields them. The sorted texts are static, so the views taken of them stay valid.
  auto stmt = conn.prepare(order == PageOrder::ByTitle ? std::string_view(by_title)
                           : order == PageOrder::ById  ? std::string_view(by_id)
                                                       : kSelect);
  if (!stmt) return std::unexpected(stmt.error());
  return store::all_records(*stmt, kPageFields);
}

// The visitor gets views of the current row and must copy what it wants to keep after it returns.
store::DbResult<void> for_each_title(store::Connection& conn,
                                     const std::function<void(std::string_view page_id, std::string_view title)>& visit) {
  auto stmt = conn.prepare("SELECT page_id, title FROM page_manifest");
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->for_each([&](const store::Statement& row) { visit(row.text_view(0), row.text_view(1)); });
}

// Leaves out hubs and frozen pages, and returns the ids in no set order.
store::DbResult<std::vector<std::string>> synthesis_page_ids(store::Connection& conn) {
  std::vector<std::string> ids;
  auto read = store::read_ids(conn, "SELECT page_id FROM page_manifest WHERE page_class != 'hub' AND frozen = 0", {},
                              ids);
  if (!read) return std::unexpected(read.error());
  return ids;
}

// A page is listed when it is not frozen, not a candidate and not a hub. The page id settles equal
// titles, so the listing keeps a fixed order.
store::DbResult<std::vector<ListedPage>> hub_listing(store::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT page_id, title, path, status FROM page_manifest WHERE frozen = 0 AND status != 'candidate' AND "
      "page_class != 'hub' ORDER BY title ASC, page_id ASC");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<ListedPage> pages;
  auto walked = stmt->for_each([&](const store::Statement& row) {
    // Filled by position: page id, title, path, status, in the order of the select.
    pages.push_back({row.text(0), row.text(1), row.text(2), row.text(3)});
  });
  if (!walked) return std::unexpected(walked.error());
  return pages;
}

store::WriteResult<void> upsert(store::Connection& conn, const Page& page,
                              const std::optional<std::string>& authorizing_freeze_event_id) {
  // Opened before the first read, so that the frozen check, the write and the journal entry all
  // belong to one transaction.
  auto tx = store::Transaction::begin(conn);
  if (!tx) return std::unexpected(store::WriteError::sqlite(tx.error()));
  auto written = upsert_in_tx(conn, page, authorizing_freeze_event_id);
  if (!written) return written;  // the transaction rolls back on destruction
  auto committed = tx->commit();
  if (!committed) return std::unexpected(store::WriteError::sqlite(committed.error()));
  return {};
}

// Without a freeze event, an existing page can be changed only if it is not frozen and stays that
// way; with a known event both checks are skipped. A page not stored yet passes either way, so it
// may be inserted already frozen.
store::WriteResult<void> upsert_in_tx(store::Connection& conn, const Page& page,
                                    const std::optional<std::string>& authorizing_freeze_event_id) {
  // Comes first, so an unknown event id is refused even where the write would not have needed one.
  if (authorizing_freeze_event_id) {
    auto known = freeze_event::verify_exists(conn, *authorizing_freeze_event_id);
    if (!known) return known;
  }
  auto before = fetch_by_id(conn, page.page_id);
  if (!before) return std::unexpected(store::WriteError::sqlite(before.error()));
  if (*before && !authorizing_freeze_event_id) {
    // The stored flag decides, so clearing `frozen` in the new values does not get past this
    // check.
    if ((*before)->frozen) return std::unexpected(store::WriteError::frozen("page " + page.page_id));
    // Reached only when the stored page is not frozen, so a set flag here means the write would
    // freeze it.
    if (page.frozen) {
      return std::unexpected(
          store::WriteError::frozen("page " + page.page_id + " frozen flag (flip requires freeze_event)"));
    }
  }
  // created_at is missing from the update list: an existing page keeps the creation time it was
  // first stored with.
  auto written = store::execute(conn,
                         "INSERT INTO page_manifest(page_id, title, page_class, path, status, created_at, "
                         "updated_at, frozen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                         "ON CONFLICT(page_id) DO UPDATE SET title = excluded.title, "
                         "page_class = excluded.page_class, path = excluded.path, status = excluded.status, "
                         "updated_at = excluded.updated_at, frozen = excluded.frozen",
                         page.page_id, page.title, page.page_class, page.path, page.status, page.created_at,
                         page.updated_at, page.frozen);
  if (!written) return std::unexpected(store::WriteError::sqlite(written.error()));
  std::optional<nlohmann::ordered_json> before_json;
  if (*before) before_json = to_json(**before);
  // The event id goes into the journal entry, which ties the change to the event that allowed it.
  return store::vc::append_json(conn, "page", page.page_id, *before ? store::vc::kUpdate : store::vc::kInsert, before_json,
                         to_json(page), authorizing_freeze_event_id);
}

// For writers that need the page to be there: unlike exists(), a missing page is an error here.
// With context "add" and id "p1" the message reads "add: page_id 'p1' not in page_manifest".
store::WriteResult<void> check_exists(store::Connection& conn, std::string_view page_id, std::string_view context) {
  auto count = store::query_int(conn, "SELECT COUNT(*) FROM page_manifest WHERE page_id = ?1", page_id);
  if (!count) return std::unexpected(store::WriteError::sqlite(count.error()));
  if (*count == 0) {
    return std::unexpected(store::WriteError::foreign_key(std::string(context) + ": page_id '" + std::string(page_id) +
                                                   "' not in page_manifest"));
  }
  return {};
}

// Writes two journal entries in order, the page's own update and then the publication. The upsert
// runs even without a new status, so a frozen page cannot be published unless a freeze event is
// given.
store::WriteResult<void> record_publication_in_tx(store::Connection& conn, std::string_view page_id,
                                           const std::optional<std::string>& new_status, std::string_view wiki_path,
                                           std::string_view evidence_fingerprint,
                                           const std::optional<std::string>& authorizing_freeze_event_id) {
  // upsert_in_tx checks the event again, but doing it here reports an unknown event ahead of a
  // missing page.
  if (authorizing_freeze_event_id) {
    if (auto known = freeze_event::verify_exists(conn, *authorizing_freeze_event_id); !known) return known;
  }
  auto stored = fetch_by_id(conn, page_id);
  if (!stored) return std::unexpected(store::WriteError::sqlite(stored.error()));
  if (!*stored) {
    return std::unexpected(store::WriteError::foreign_key("record_publication: page_id '" + std::string(page_id) +
                                                   "' not in page_manifest"));
  }
  // Starts from the stored row, so every field but the status, updated_at included, is written
  // back as it was.
  Page page = std::move(**stored);
  if (new_status) page.status = *new_status;
  // A refusal returns before the publication entry is appended.
  if (auto written = upsert_in_tx(conn, page, authorizing_freeze_event_id); !written) return written;
  // Members in ascending key order; written by hand, as the row belongs to
  // no record.
  nlohmann::ordered_json after;
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the journal.
  after["evidence_fingerprint"] = evidence_fingerprint;
  after["page_id"] = page_id;
  // The status after the change: the new one if given, otherwise the stored one.
  after["status"] = page.status;
  after["wiki_path"] = wiki_path;
  // Journalled as an insert with no before state each time, also when the page has been published
  // before.
  return store::vc::append_json(conn, "publication", page_id, store::vc::kInsert, std::nullopt, after,
                         authorizing_freeze_event_id);
}

// Runs the whole publication in one transaction, so the page update and both journal entries are
// kept or dropped together.
store::WriteResult<void> record_publication(store::Connection& conn, std::string_view page_id,
                                     const std::optional<std::string>& new_status, std::string_view wiki_path,
                                     std::string_view evidence_fingerprint,
                                     const std::optional<std::string>& authorizing_freeze_event_id) {
  auto tx = store::Transaction::begin(conn);
  if (!tx) return std::unexpected(store::WriteError::sqlite(tx.error()));
  auto recorded =
      record_publication_in_tx(conn, page_id, new_status, wiki_path, evidence_fingerprint, authorizing_freeze_event_id);
  if (!recorded) return recorded;  // the transaction rolls back on destruction
  auto committed = tx->commit();
  if (!committed) return std::unexpected(store::WriteError::sqlite(committed.error()));
  return {};
}
// Only page_id selects the row to delete; the rest of `page` becomes the journal's before state,
// so callers should pass the page as it is stored.
store::WriteResult<void> remove_in_tx(store::Connection& conn, const Page& page) {
  auto deleted = store::execute(conn, "DELETE FROM page_manifest WHERE page_id = ?1", page.page_id);
  if (!deleted) return std::unexpected(store::WriteError::sqlite(deleted.error()));
  return store::vc::append_json(conn, "page", page.page_id, store::vc::kDelete, to_json(page), std::nullopt);
}



store::DbResult<std::int64_t> count_hubs(store::Connection& conn) {
  return store::query_int(conn, "SELECT COUNT(*) FROM page_manifest WHERE page_class = 'hub'");
}

// The page handed to `f` is a local of each step, so `f` must copy it to keep it.
store::DbResult<void> for_each_with_rowid(store::Connection& conn,
                                          const std::function<void(const Page&, std::int64_t rowid)>& f) {
  auto stmt = conn.prepare(
      "SELECT page_id, title, page_class, path, status, created_at, updated_at, frozen, rowid FROM page_manifest");
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->for_each([&](const store::Statement& row) -> store::DbResult<void> {
    auto page = page_from_row(row);
    if (!page) return std::unexpected(std::move(page.error()));
    // The page columns take positions 0 to 7, which puts the rowid at 8.
    f(*page, row.int64(8));
    return {};
  });
}

namespace {

// The first column of the statement's first row, 0 when it has none; the
// statement is left reset for the next lookup.
store::DbResult<std::int64_t> lookup_int(store::Statement& stmt, std::string_view key) {
  // The statement is reused from lookup to lookup, and SQLite accepts new bindings only once it
  // has been reset.
  stmt.reset();
  stmt.bind(1, key);
  auto row = stmt.step();
  if (!row) return std::unexpected(row.error());
  // A COUNT query yields a row every time, so its 0 is a real count; for the rowid query 0 means
  // there was no row. The value is read before the reset below, which discards the row.
  const std::int64_t value = *row ? stmt.int64(0) : 0;
  stmt.reset();
  return value;
}

}  // namespace

// If the second prepare fails, the first statement is released on return, so a Lookup holds either
// both or does not exist.
store::DbResult<Lookup> Lookup::prepare(store::Connection& conn) {
  auto path_count = conn.prepare("SELECT COUNT(*) FROM page_manifest WHERE path = ?1");
  if (!path_count) return std::unexpected(path_count.error());
  auto rowid = conn.prepare("SELECT rowid FROM page_manifest WHERE page_id = ?1");
  if (!rowid) return std::unexpected(rowid.error());
  return Lookup(std::move(*path_count), std::move(*rowid));
}

store::DbResult<std::int64_t> Lookup::count_by_path(std::string_view path) { return lookup_int(path_count_, path); }

// Gives 0 for an unknown page id, not an error.
store::DbResult<std::int64_t> Lookup::rowid_of(std::string_view page_id) { return lookup_int(rowid_, page_id); }

}  // namespace page_manifest
}  // namespace vellicord::tables
