#pragma once
// What each page owns, as planning settled it: table `page_ownership`, one
// row per page.
//
//   page_id (key), owned_labels, excluded_labels, allowed_overlap_notes,
//   boundary_notes (each the JSON text of a string array), updated_at
//
// Journal kind "page_ownership", target the page id, before and after the
// row's JSON form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/sqlite.h"
#include "store/write_error.h"

namespace vellicord::tables {

struct PageOwnershipRow {
  std::string page_id;
  std::vector<std::string> owned_labels;
  std::vector<std::string> excluded_labels;
  std::vector<std::string> allowed_overlap_notes;
  std::vector<std::string> boundary_notes;
  std::int64_t updated_at = 0;

  bool operator==(const PageOwnershipRow&) const = default;
};

// Keys in field order: page_id, owned_labels, excluded_labels,
// allowed_overlap_notes, boundary_notes, updated_at.
nlohmann::ordered_json to_json(const PageOwnershipRow& row);

namespace page_ownership {

store::DbResult<std::optional<PageOwnershipRow>> fetch(store::Connection& conn, std::string_view page_id);

// One transaction per call: each row is inserted, or on a page_id conflict
// overwritten whole, and journalled "insert" or "update" with the stored
// row as before. A missing page is ForeignKey "page_ownership {page_id}".
store::WriteResult<void> upsert(store::Connection& conn, const PageOwnershipRow& row);
store::WriteResult<void> upsert(store::Connection& conn, std::span<const PageOwnershipRow> rows);

// Inside the caller's transaction: deletes the page's row, as read into
// `row`, journalling ("page_ownership", page id, "delete", the row's JSON,
// null).
store::WriteResult<void> remove_in_tx(store::Connection& conn, const PageOwnershipRow& row);

}  // namespace page_ownership
}  // namespace vellicord::tables
