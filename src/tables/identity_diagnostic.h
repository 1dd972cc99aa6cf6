#pragma once
// The identity diagnostics that planning records: table
// `identity_diagnostic`, its row, its JSON form and every statement on it.
//
// Columns: cluster_id (key), decision_kind, reason,
// proof_level and outcome (nullable), candidate_labels, normalized_labels,
// related_page_ids, support_window_ids (JSON text of string arrays),
// evidence_fingerprint, status ("active" or "superseded"), created_at,
// updated_at. Journal kind "identity_diagnostic", target the cluster id,
// before and after the whole row's JSON form; no journal row carries a
// freeze event.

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

// One row of table `identity_diagnostic`. Its JSON form (the journal's
// before and after) has the keys in this order; the four lists are stored
// as the JSON text of a string array, and the enumerations as wire strings.
struct IdentityDiagnosticRow {
  std::string cluster_id;
  std::string decision_kind;
  std::string reason;
  std::optional<std::string> proof_level;
  std::optional<std::string> outcome;
  std::vector<std::string> candidate_labels;
  std::vector<std::string> normalized_labels;
  std::vector<std::string> related_page_ids;
  std::vector<std::string> support_window_ids;
  std::string evidence_fingerprint;
  std::string status;  // "active" or "superseded"
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const IdentityDiagnosticRow&) const = default;
};

inline constexpr std::string_view kDiagnosticStatusActive = "active";
inline constexpr std::string_view kDiagnosticStatusSuperseded = "superseded";

// Keys in field order; absent proof_level and outcome are null, lists are
// arrays.
nlohmann::ordered_json to_json(const IdentityDiagnosticRow& row);

namespace identity_diagnostic {

// Every row with status "active", ascending by cluster_id.
store::DbResult<std::vector<IdentityDiagnosticRow>> active(store::Connection& conn);

// One transaction: each row is inserted, or on a cluster_id conflict every
// column but cluster_id and created_at is overwritten, so a re-recorded
// diagnostic keeps its first creation time and is active again. Journalled
// "insert" (before null) or "update" (before the stored row); after is the
// row as stored.
store::WriteResult<void> upsert(store::Connection& conn,
                                              std::span<const IdentityDiagnosticRow> rows);

// One transaction: sets each given stored row to "superseded" with
// updated_at = now and journals "update" from the row given to the row
// written. Rows are taken as read by active().
store::WriteResult<void> supersede(store::Connection& conn,
                                                 std::span<const IdentityDiagnosticRow> rows,
                                                 std::int64_t now);

// Supersedes, in one transaction, every active diagnostic whose
// support_window_ids meet `window_ids`. Nothing happens for an empty set.
store::WriteResult<void> supersede_for_windows(store::Connection& conn,
                                                             std::span<const std::string> window_ids,
                                                             std::int64_t now);

}  // namespace identity_diagnostic
}  // namespace vellicord::tables
