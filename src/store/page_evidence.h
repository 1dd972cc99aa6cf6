#pragma once
// The rows that tie pages to their evidence, with their journal JSON forms
// and readers. Written only through write_path.
//
//   page_evidence            page_id, window_id, support_kind, support_score,
//                            added_at; key (page_id, window_id). The windows
//                            planning assigned to a page.
//   page_evidence_support    page_id, evidence_id, window_id, support_role,
//                            support_reason, support_score, citeable (0/1),
//                            verifier_version, added_at; key
//                            (page_id, evidence_id). One role per evidence
//                            item reachable from the page's windows.
//   page_evidence_readiness  page_id, ready (0/1), candidate_count,
//                            citeable_count, the six role counts,
//                            dominant_reason, readiness_fingerprint,
//                            verifier_version, updated_at; key page_id.
//
// Every JSON form below lists its keys in the column order above; booleans
// are JSON booleans.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "text/json_text.h"
#include "store/sqlite.h"

namespace vellicord::store {

struct PageEvidenceRow {
  std::string page_id;
  std::string window_id;
  std::string support_kind;
  double support_score = 0.0;
  std::int64_t added_at = 0;

  bool operator==(const PageEvidenceRow&) const = default;
};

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

nlohmann::ordered_json to_json(const PageEvidenceRow& row);
nlohmann::ordered_json to_json(const PageEvidenceSupportRow& row);
nlohmann::ordered_json to_json(const PageEvidenceReadinessRow& row);

// The same JSON forms written as text (text/json_text.h), the bytes of
// to_json(row).dump(), for the writers that journal rows by the thousand.
void write_json(text::JsonWriter& out, const PageEvidenceRow& row);
void write_json(text::JsonWriter& out, const PageEvidenceSupportRow& row);
void write_json(text::JsonWriter& out, const PageEvidenceReadinessRow& row);

// Reads a row selected as the nine support columns in table order.
DbResult<PageEvidenceSupportRow> support_row_from_row(const Statement& row);

// Reads a row selected as the fourteen readiness columns in table order.
DbResult<PageEvidenceReadinessRow> readiness_row_from_row(const Statement& row);

// The stored readiness row of a page, or absent.
DbResult<std::optional<PageEvidenceReadinessRow>> readiness_by_page_id(Connection& conn, std::string_view page_id);

// The page's evidence pack fingerprint, or absent when it has none.
DbResult<std::optional<std::string>> evidence_fingerprint_by_page_id(Connection& conn, std::string_view page_id);

}  // namespace vellicord::store
