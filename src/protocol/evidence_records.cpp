/*
 * Decodes the evidence requests and builds the response JSON. Small to_json functions for the
 * inner records are nested by the larger ones, so the shape of each record is set in one place.
 * ordered_json keeps insertion order, which makes the order of the assignments the order on the
 * wire.
 */
#include "protocol/evidence_records.h"

namespace vellicord::protocol {

// All four keys are required, since at() throws on a missing one, even for those the command
// doesn't use. A null value throws as well, because get_to won't convert null to a string.
void from_json(const nlohmann::json& j, EvidenceForRequest& request) {
  j.at("page_id").get_to(request.page_id);
  j.at("model_id").get_to(request.model_id);
  j.at("prompt_version").get_to(request.prompt_version);
  j.at("schema_version").get_to(request.schema_version);
}

void from_json(const nlohmann::json& j, EvidenceNeighborhoodRequest& request) {
  j.at("page_id").get_to(request.page_id);
}

nlohmann::ordered_json to_json(const EvidenceItem& item) {
  nlohmann::ordered_json j;
  j["evidence_id"] = item.evidence_id;
  j["window_id"] = item.window_id;
  j["note_id"] = item.note_id;
  j["text"] = item.text;
  j["context"] = item.context;
  j["support_role"] = item.support_role;
  // A NaN or infinite score would be dumped as null, because JSON has no such numbers.
  j["support_score"] = item.support_score;
  j["citeable"] = item.citeable;
  return j;
}

nlohmann::ordered_json to_json(const EvidenceRoleCounts& counts) {
  nlohmann::ordered_json j;
  j["primary"] = counts.primary;
  j["shared_primary"] = counts.shared_primary;
  j["background"] = counts.background;
  j["boundary"] = counts.boundary;
  j["weak"] = counts.weak;
  j["ambiguous"] = counts.ambiguous;
  return j;
}

nlohmann::ordered_json to_json(const EvidenceReadiness& readiness) {
  nlohmann::ordered_json j;
  j["ready"] = readiness.ready;
  j["candidate_count"] = readiness.candidate_count;
  j["citeable_count"] = readiness.citeable_count;
  j["role_counts"] = to_json(readiness.role_counts);
  j["dominant_reason"] = readiness.dominant_reason;
  j["readiness_fingerprint"] = readiness.readiness_fingerprint;
  j["verifier_version"] = readiness.verifier_version;
  return j;
}

nlohmann::ordered_json to_json(const EvidenceForResponse& response) {
  // Starting from array() makes a pack with no items come out as []; a default-constructed value
  // would be written as null.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& item : response.evidence_items) items.push_back(to_json(item));
  nlohmann::ordered_json j;
  j["page_id"] = response.page_id;
  j["evidence_fingerprint"] = response.evidence_fingerprint;
  j["evidence_items"] = std::move(items);
  j["readiness"] = to_json(response.readiness);
  return j;
}

nlohmann::ordered_json to_json(const NeighborPageEntry& entry) {
  nlohmann::ordered_json j;
  j["page_id"] = entry.page_id;
  j["title"] = entry.title;
  return j;
}

nlohmann::ordered_json to_json(const EvidenceNeighborhoodResponse& response) {
  nlohmann::ordered_json neighbors = nlohmann::ordered_json::array();
  for (const auto& entry : response.neighbors) neighbors.push_back(to_json(entry));
  nlohmann::ordered_json j;
  j["neighbors"] = std::move(neighbors);
  return j;
}

}  // namespace vellicord::protocol
