#pragma once
// The member names of a JSON object, in its order: what tests compare a
// response's shape with.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellicord::testing {

inline std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

}  // namespace vellicord::testing
