#pragma once
// The record of every wiki page, table `page_manifest`.
//
//   page_id     primary key
//   title, page_class, path (vault-relative, unique), status
//   created_at, updated_at   Unix seconds
//   frozen      0 or 1; changes only through a freeze event
//
// Reads only; pages are written through write_path::upsert_page_in_tx.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/sqlite.h"

namespace vellicord::store {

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
// page_class, path, status, created_at, updated_at, frozen.
Page page_from_row(const Statement& row);

DbResult<std::optional<Page>> fetch_by_id(Connection& conn, std::string_view page_id);
DbResult<std::optional<Page>> fetch_by_path(Connection& conn, std::string_view path);

// How a wikilink target names a page: its path; else, for a target without
// ".md", its path with ".md" appended; else its title under normalize_label.
DbResult<std::optional<Page>> fetch_by_wikilink_target(Connection& conn, std::string_view target);

// The first page, in the table's stored order (no ORDER BY), whose
// normalize_label(title) equals `normalized_label` byte for byte.
DbResult<std::optional<Page>> fetch_by_normalized_label(Connection& conn, std::string_view normalized_label);

}  // namespace page_manifest
}  // namespace vellicord::store
