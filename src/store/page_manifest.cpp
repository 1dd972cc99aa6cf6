/*
 * Looks up rows of `page_manifest` and converts them to Page values, and a Page to JSON. Each
 * lookup returns an error when SQLite fails, an empty optional when nothing matches, and the page
 * otherwise. The wikilink lookup chains the path lookup and the title scan.
 */
#include "store/page_manifest.h"

#include "text/unicode.h"

namespace vellicord::store {

nlohmann::ordered_json to_json(const Page& page) {
  nlohmann::ordered_json j;
  j["page_id"] = page.page_id;
  j["title"] = page.title;
  j["page_class"] = page.page_class;
  j["path"] = page.path;
  j["status"] = page.status;
  j["created_at"] = page.created_at;
  j["updated_at"] = page.updated_at;
  j["frozen"] = page.frozen;
  return j;
}

namespace page_manifest {

// Columns are read by position, so a change to the order here must be made in all three SELECT
// lists below too.
Page page_from_row(const Statement& row) {
  Page p;
  p.page_id = row.text(0);
  p.title = row.text(1);
  p.page_class = row.text(2);
  p.path = row.text(3);
  p.status = row.text(4);
  p.created_at = row.int64(5);
  p.updated_at = row.int64(6);
  p.frozen = row.int64(7) != 0;
  return p;
}

namespace {

// A failed bind surfaces as the error of step(). One step is enough, since page_id and path are
// unique.
DbResult<std::optional<Page>> fetch_one(Connection& conn, std::string_view sql, std::string_view key) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Page>();
  return page_from_row(*stmt);
}

}  // namespace

DbResult<std::optional<Page>> fetch_by_id(Connection& conn, std::string_view page_id) {
  return fetch_one(conn,
                   "SELECT page_id, title, page_class, path, status, created_at, updated_at, frozen "
                   "FROM page_manifest WHERE page_id = ?1",
                   page_id);
}

DbResult<std::optional<Page>> fetch_by_path(Connection& conn, std::string_view path) {
  return fetch_one(conn,
                   "SELECT page_id, title, page_class, path, status, created_at, updated_at, frozen "
                   "FROM page_manifest WHERE path = ?1",
                   path);
}

DbResult<std::optional<Page>> fetch_by_wikilink_target(Connection& conn, std::string_view target) {
  auto by_path = fetch_by_path(conn, target);
  // An error or a hit ends the search; only a plain miss goes on. "notes/a" is tried as "notes/a",
  // then "notes/a.md", then as a title.
  if (!by_path || *by_path) return by_path;
  if (!target.ends_with(".md")) {
    auto with_suffix = fetch_by_path(conn, std::string(target) + ".md");
    if (!with_suffix || *with_suffix) return with_suffix;
  }
  return fetch_by_normalized_label(conn, text::normalize_label(target));
}

// Titles are normalized in C++, not SQL, so a miss reads the whole table. The caller must pass a
// label that is already normalized.
DbResult<std::optional<Page>> fetch_by_normalized_label(Connection& conn, std::string_view normalized_label) {
  auto stmt = conn.prepare(
      "SELECT page_id, title, page_class, path, status, created_at, updated_at, frozen FROM page_manifest");
  if (!stmt) return std::unexpected(stmt.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Page>();
    if (text::normalize_label(stmt->text(1)) == normalized_label) return page_from_row(*stmt);
  }
}

}  // namespace page_manifest
}  // namespace vellicord::store
