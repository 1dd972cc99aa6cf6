#include "protocol/authority_records.h"

namespace vellicord::protocol {

nlohmann::ordered_json to_json(const BlockedActionEntry& entry) {
  nlohmann::ordered_json j;
  j["action_id"] = entry.action_id;
  j["action_kind"] = entry.action_kind;
  j["reason"] = entry.reason;
  j["fingerprint"] = entry.fingerprint;
  j["payload_json"] = entry.payload_json;
  j["status"] = entry.status;
  j["created_at"] = entry.created_at;
  j["updated_at"] = entry.updated_at;
  j["applied_at"] = entry.applied_at ? nlohmann::ordered_json(*entry.applied_at) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const ListBlockedActionsResponse& response) {
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();
  for (const auto& entry : response.actions) actions.push_back(to_json(entry));
  nlohmann::ordered_json j;
  j["actions"] = std::move(actions);
  return j;
}

}  // namespace vellicord::protocol
