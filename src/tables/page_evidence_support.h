#pragma once
// The role of every evidence item reachable from a page's windows, table
// `page_evidence_support`.
//
//   page_id, evidence_id (key together), window_id, support_role,
//   support_reason, support_score, citeable (0/1), verifier_version,
//   added_at
//
// Journal kind "page_evidence_support", target "{page}:{evidence}". The
// writer runs in a transaction of its own (a savepoint, or the group's,
// inside an open one) and rolls back on any error.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/sqlite.h"
#include "store/write_error.h"
#include "text/json_text.h"

namespace vellicord::tables {

struct PageEvidenceSupportRow {
  std::string page_id;
  std::string evidence_id;
  std::string window_id;
  std::string support_role;
  std::string support_reason;
  double support_score = 0.0;
  bool citeable = false;
  std::int64_t verifier_version = 1;
  std::int64_t added_at = 0;

  bool operator==(const PageEvidenceSupportRow&) const = default;
};

// Keys in column order; citeable a JSON boolean.
nlohmann::ordered_json to_json(const PageEvidenceSupportRow& row);
// The same form written as text, the bytes of to_json(row).dump().
void write_json(text::JsonWriter& out, const PageEvidenceSupportRow& row);

namespace page_evidence_support {

// Reads a row selected as the nine columns in table order.
store::DbResult<PageEvidenceSupportRow> from_row(const store::Statement& row);

// Deletes every support row of `page_id` (journal "page_evidence_support",
// "{page}:{evidence}", "delete", null, null per old row), then inserts
// `rows` in the order given (journal "insert" with the row's JSON). A
// missing page, item or window is ForeignKey
// "page_evidence_support {page}:{evidence}".
store::WriteResult<void> replace(store::Connection& conn, std::string_view page_id,
                                 std::span<const PageEvidenceSupportRow> rows);

}  // namespace page_evidence_support
}  // namespace vellicord::tables
