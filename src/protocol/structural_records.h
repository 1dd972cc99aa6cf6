#pragma once
// Wire records of structural-execute (merge one duplicate page into its
// canonical page) and structural-auto (find duplicates around the touched
// pages and merge or block each). to_json writes keys in the order the
// fields are declared.
//
//   StructuralExecuteResponse      canonical_page_id, deleted_page_id,
//                                  tombstones_written, evidence_transferred,
//                                  ownership_transferred, markdown_deleted,
//                                  links_repaired
//   StructuralAutoExecutedRepair   canonical_page_id, deleted_page_id,
//                                  proof_level, proof_fingerprint,
//                                  repair_plan_fingerprint, then the five
//                                  counters of StructuralExecuteResponse
//   StructuralAutoBlockedRepair    action_id, canonical_page_id,
//                                  loser_page_id, proof_level,
//                                  proof_fingerprint, repair_plan_fingerprint,
//                                  block_reasons
//   StructuralAutoDiagnostic       cluster_id, reason, proof_level?, outcome?,
//                                  page_ids, evidence_fingerprint
//                                  ("?": the key is left out when absent)
//   StructuralAutoResponse         executed, blocked, diagnostics,
//                                  impacted_page_ids, deleted_page_ids
//
// Requests are decoded by from_json with the strict readers of
// protocol/request_fields.h; a value that can't be held throws
// nlohmann::json::exception.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/authority_records.h"
#include "protocol/interlink_records.h"

namespace vellicord::protocol {

// How strongly the caller has proved that two pages are one: "p0", "p1", "p2".
enum class StructuralExecuteProofLevel { P0, P1, P2 };

std::string_view to_string(StructuralExecuteProofLevel level);
// The level named by `text`, if it names one.
std::optional<StructuralExecuteProofLevel> proof_level_from_string(std::string_view text);

struct StructuralExecuteRequest {
  std::string canonical_page_id;  // the page that survives
  std::string loser_page_id;      // the page that is removed
  StructuralExecuteProofLevel proof_level = StructuralExecuteProofLevel::P0;
  std::string proof_fingerprint;  // the caller's evidence for the duplicate; not blank
  std::string reason;             // recorded in the tombstone
  std::int64_t created_at = 0;    // Unix seconds: tombstone and ownership timestamp
  std::string repair_plan_fingerprint;
  std::vector<InterlinkPatchOperation> link_patches;  // absent reads as empty

  bool operator==(const StructuralExecuteRequest&) const = default;
};

struct StructuralExecuteResponse {
  std::string canonical_page_id;
  std::string deleted_page_id;
  std::uint64_t tombstones_written = 1;
  std::uint64_t evidence_transferred = 0;  // page_evidence rows newly added to the canonical page
  bool ownership_transferred = false;      // whether the loser had a page_ownership row
  bool markdown_deleted = true;
  std::uint64_t links_repaired = 0;  // link replacements written, over all patched files

  bool operator==(const StructuralExecuteResponse&) const = default;
};

struct StructuralAutoRequest {
  std::int64_t created_at = 0;
  std::vector<std::string> impacted_page_ids;  // absent reads as empty
  std::vector<std::string> changed_note_ids;   // absent reads as empty
  std::optional<AuthorityPolicy> authority_policy;  // absent and null read as none

  bool operator==(const StructuralAutoRequest&) const = default;
};

struct StructuralAutoExecutedRepair {
  std::string canonical_page_id;
  std::string deleted_page_id;
  StructuralExecuteProofLevel proof_level = StructuralExecuteProofLevel::P0;
  std::string proof_fingerprint;
  std::string repair_plan_fingerprint;
  std::uint64_t tombstones_written = 1;
  std::uint64_t evidence_transferred = 0;
  bool ownership_transferred = false;
  bool markdown_deleted = true;
  std::uint64_t links_repaired = 0;

  bool operator==(const StructuralAutoExecutedRepair&) const = default;
};

struct StructuralAutoBlockedRepair {
  std::string action_id;
  std::string canonical_page_id;
  std::string loser_page_id;
  StructuralExecuteProofLevel proof_level = StructuralExecuteProofLevel::P0;
  std::string proof_fingerprint;
  std::string repair_plan_fingerprint;
  std::vector<std::string> block_reasons;  // sorted, distinct

  bool operator==(const StructuralAutoBlockedRepair&) const = default;
};

struct StructuralAutoDiagnostic {
  std::string cluster_id;
  std::string reason;
  std::optional<std::string> proof_level;  // "p0".."p3"; left out otherwise
  std::optional<std::string> outcome;      // "same_identity", "distinct_identity", "ambiguous_identity"
  std::vector<std::string> page_ids;
  std::string evidence_fingerprint;

  bool operator==(const StructuralAutoDiagnostic&) const = default;
};

struct StructuralAutoResponse {
  std::vector<StructuralAutoExecutedRepair> executed;  // in execution order
  std::vector<StructuralAutoBlockedRepair> blocked;    // in the order recorded
  std::vector<StructuralAutoDiagnostic> diagnostics;   // in stored order
  std::vector<std::string> impacted_page_ids;          // canonical pages that received a merge; sorted, distinct
  std::vector<std::string> deleted_page_ids;           // loser pages removed; sorted, distinct

  bool operator==(const StructuralAutoResponse&) const = default;
};

void from_json(const nlohmann::json& j, StructuralExecuteRequest& request);
void from_json(const nlohmann::json& j, StructuralAutoRequest& request);

nlohmann::ordered_json to_json(const StructuralExecuteRequest& request);
nlohmann::ordered_json to_json(const StructuralExecuteResponse& response);
nlohmann::ordered_json to_json(const StructuralAutoExecutedRepair& repair);
nlohmann::ordered_json to_json(const StructuralAutoBlockedRepair& repair);
nlohmann::ordered_json to_json(const StructuralAutoDiagnostic& diagnostic);
nlohmann::ordered_json to_json(const StructuralAutoResponse& response);

}  // namespace vellicord::protocol
