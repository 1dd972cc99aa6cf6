#pragma once
// Wire records of the authority commands. Keys are written in the order
// the fields are declared.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellicord::protocol {

// One row of blocked_action as hosts see it.
struct BlockedActionEntry {
  std::string action_id;
  std::string action_kind;
  std::string reason;
  std::string fingerprint;
  std::string payload_json;  // the payload as stored text
  std::string status;        // "current", "applied" or "expired"
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> applied_at;
};

struct ListBlockedActionsResponse {
  std::vector<BlockedActionEntry> actions;
};

nlohmann::ordered_json to_json(const BlockedActionEntry& entry);
nlohmann::ordered_json to_json(const ListBlockedActionsResponse& response);

}  // namespace vellicord::protocol
