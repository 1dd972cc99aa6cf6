#pragma once
// Whether a page's evidence is ready for synthesis, table
// `page_evidence_readiness`, one row per page.
//
//   page_id (key), ready (0/1), candidate_count, citeable_count,
//   primary_count, shared_primary_count, background_count, boundary_count,
//   weak_count, ambiguous_count, dominant_reason, readiness_fingerprint,
//   verifier_version, updated_at
//
// Journal kind "page_evidence_readiness", target the page id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "store/sqlite.h"
#include "store/write_error.h"
#include "text/json_text.h"

namespace vellicord::tables {

struct PageEvidenceReadinessRow {
  std::string page_id;
  bool ready = false;
  std::int64_t candidate_count = 0;
  std::int64_t citeable_count = 0;
  std::int64_t primary_count = 0;
  std::int64_t shared_primary_count = 0;
  std::int64_t background_count = 0;
  std::int64_t boundary_count = 0;
  std::int64_t weak_count = 0;
  std::int64_t ambiguous_count = 0;
  std::string dominant_reason;
  std::string readiness_fingerprint;
  std::int64_t verifier_version = 1;
  std::int64_t updated_at = 0;

  bool operator==(const PageEvidenceReadinessRow&) const = default;
};

// Keys in column order; ready a JSON boolean.
nlohmann::ordered_json to_json(const PageEvidenceReadinessRow& row);
// The same form written as text, the bytes of to_json(row).dump().
void write_json(text::JsonWriter& out, const PageEvidenceReadinessRow& row);

namespace page_evidence_readiness {

// The stored row of a page, or absent.
store::DbResult<std::optional<PageEvidenceReadinessRow>> fetch(store::Connection& conn, std::string_view page_id);

// In a transaction of its own: upserts the page's row and journals
// ("page_evidence_readiness", page id, "insert" or "update", old row JSON or
// null, new row JSON) — also when only updated_at moved.
store::WriteResult<void> replace(store::Connection& conn, const PageEvidenceReadinessRow& row);

// How many pages that are neither the hub nor frozen have a row saying not
// ready (page_manifest joined as the filter).
store::DbResult<std::int64_t> count_not_ready(store::Connection& conn);

}  // namespace page_evidence_readiness
}  // namespace vellicord::tables
