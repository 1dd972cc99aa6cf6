/*
 * Decodes the structural requests and encodes their results. Decoding reads the required fields
 * first, then the optional members, and throws on the first value that does not fit. Proof levels
 * pass through a single name table in both directions, so what to_string writes,
 * proof_level_from_string reads back. Encoding builds ordered_json objects whose key order is the
 * order of the assignments, and the auto response assembles its lists from the encoders of the
 * individual repairs and diagnostics.
 */
#include "protocol/structural_records.h"

#include <array>

#include "protocol/request_fields.h"

namespace vellicord::protocol {

namespace {

// Indexed by the enum's numeric value, so the entries must stay in the order P0, P1, P2. A new
// level needs an enumerator and a name at the same position.
constexpr std::array<std::string_view, 3> kProofLevels = {"p0", "p1", "p2"};

// Fails in two ways: a missing or non-string value throws from string_field, and a string outside
// the table throws here. "p3", for instance, gives `proof_level: unknown value "p3"`.
StructuralExecuteProofLevel proof_level_field(const nlohmann::json& object, std::string_view key) {
  const std::string text = string_field(object, key);
  if (auto level = proof_level_from_string(text)) return *level;
  throw nlohmann::json::type_error::create(302, std::string(key) + ": unknown value \"" + text + "\"", nullptr);
}

// Begins as an array so that no items give [] rather than null.
nlohmann::ordered_json string_array(const std::vector<std::string>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

// The level is used as an index without a range check, so it must be one of the declared
// enumerators. The view points at a string literal and stays valid for the whole program.
std::string_view to_string(StructuralExecuteProofLevel level) {
  return kProofLevels[static_cast<std::size_t>(level)];
}

std::optional<StructuralExecuteProofLevel> proof_level_from_string(std::string_view text) {
  for (std::size_t i = 0; i < kProofLevels.size(); ++i) {
    // The comparison is exact and case-sensitive: "p1" matches at index 1 and gives P1, while "P1"
    // matches nothing.
    if (kProofLevels[i] == text) return static_cast<StructuralExecuteProofLevel>(i);
  }
  return std::nullopt;
}

void from_json(const nlohmann::json& j, StructuralExecuteRequest& request) {
  request.canonical_page_id = string_field(j, "canonical_page_id");
  request.loser_page_id = string_field(j, "loser_page_id");
  request.proof_level = proof_level_field(j, "proof_level");
  request.proof_fingerprint = string_field(j, "proof_fingerprint");
  request.reason = string_field(j, "reason");
  request.created_at = int_field(j, "created_at");
  request.repair_plan_fingerprint = string_field(j, "repair_plan_fingerprint");
  // Cleared first because the key may be absent: decoding into a request that was used before must
  // not keep its old patches.
  request.link_patches.clear();
  // Only absence is tolerated. A null is found, is not an array and is refused with "got null".
  // The string reads above have already thrown if j is not an object.
  if (const auto it = j.find("link_patches"); it != j.end()) {
    if (!it->is_array()) {
      throw nlohmann::json::type_error::create(302, "link_patches: expected an array, got " + it->dump(), nullptr);
    }
    request.link_patches.reserve(it->size());
    for (const auto& item : *it) request.link_patches.push_back(patch_from_json(item));
  }
}

void from_json(const nlohmann::json& j, StructuralAutoRequest& request) {
  request.created_at = int_field(j, "created_at");
  request.impacted_page_ids = optional_string_list_field(j, "impacted_page_ids");
  request.changed_note_ids = optional_string_list_field(j, "changed_note_ids");
  // Reset for the same reason as a reused request's patches. Here null counts as absent, unlike in
  // the two id lists above, where null is refused.
  request.authority_policy.reset();
  if (const auto it = j.find("authority_policy"); it != j.end() && !it->is_null()) {
    request.authority_policy = it->get<AuthorityPolicy>();
  }
}

nlohmann::ordered_json to_json(const StructuralExecuteRequest& request) {
  // Built before the object and moved in below, which avoids copying the whole patch list.
  nlohmann::ordered_json patches = nlohmann::ordered_json::array();
  for (const auto& patch : request.link_patches) patches.push_back(to_json(patch));
  nlohmann::ordered_json j;
  j["canonical_page_id"] = request.canonical_page_id;
  j["loser_page_id"] = request.loser_page_id;
  j["proof_level"] = to_string(request.proof_level);
  j["proof_fingerprint"] = request.proof_fingerprint;
  j["reason"] = request.reason;
  j["created_at"] = request.created_at;
  j["repair_plan_fingerprint"] = request.repair_plan_fingerprint;
  j["link_patches"] = std::move(patches);
  return j;
}

nlohmann::ordered_json to_json(const StructuralExecuteResponse& response) {
  nlohmann::ordered_json j;
  j["canonical_page_id"] = response.canonical_page_id;
  j["deleted_page_id"] = response.deleted_page_id;
  j["tombstones_written"] = response.tombstones_written;
  j["evidence_transferred"] = response.evidence_transferred;
  j["ownership_transferred"] = response.ownership_transferred;
  j["markdown_deleted"] = response.markdown_deleted;
  j["links_repaired"] = response.links_repaired;
  return j;
}

nlohmann::ordered_json to_json(const StructuralAutoExecutedRepair& repair) {
  nlohmann::ordered_json j;
  j["canonical_page_id"] = repair.canonical_page_id;
  j["deleted_page_id"] = repair.deleted_page_id;
  j["proof_level"] = to_string(repair.proof_level);
  j["proof_fingerprint"] = repair.proof_fingerprint;
  j["repair_plan_fingerprint"] = repair.repair_plan_fingerprint;
  j["tombstones_written"] = repair.tombstones_written;
  j["evidence_transferred"] = repair.evidence_transferred;
  j["ownership_transferred"] = repair.ownership_transferred;
  j["markdown_deleted"] = repair.markdown_deleted;
  j["links_repaired"] = repair.links_repaired;
  return j;
}

nlohmann::ordered_json to_json(const StructuralAutoBlockedRepair& repair) {
  nlohmann::ordered_json j;
  j["action_id"] = repair.action_id;
  j["canonical_page_id"] = repair.canonical_page_id;
  j["loser_page_id"] = repair.loser_page_id;
  j["proof_level"] = to_string(repair.proof_level);
  j["proof_fingerprint"] = repair.proof_fingerprint;
  j["repair_plan_fingerprint"] = repair.repair_plan_fingerprint;
  j["block_reasons"] = string_array(repair.block_reasons);
  return j;
}

nlohmann::ordered_json to_json(const StructuralAutoDiagnostic& diagnostic) {
  nlohmann::ordered_json j;
  j["cluster_id"] = diagnostic.cluster_id;
  j["reason"] = diagnostic.reason;
  // These two keys are left out rather than written as null, so a consumer has to test for their
  // presence. The level is plain text here, not the enum, so it can carry names that kProofLevels
  // lacks.
  if (diagnostic.proof_level) j["proof_level"] = *diagnostic.proof_level;
  if (diagnostic.outcome) j["outcome"] = *diagnostic.outcome;
  j["page_ids"] = string_array(diagnostic.page_ids);
  j["evidence_fingerprint"] = diagnostic.evidence_fingerprint;
  return j;
}

nlohmann::ordered_json to_json(const StructuralAutoResponse& response) {
  // The generic lambda serves all three record types; the element type selects the to_json
  // overload. Order is kept, and an empty vector gives [].
  const auto records = [](const auto& items) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
  };
  nlohmann::ordered_json j;
  j["executed"] = records(response.executed);
  j["blocked"] = records(response.blocked);
  j["diagnostics"] = records(response.diagnostics);
  j["impacted_page_ids"] = string_array(response.impacted_page_ids);
  j["deleted_page_ids"] = string_array(response.deleted_page_ids);
  return j;
}

}  // namespace vellicord::protocol
