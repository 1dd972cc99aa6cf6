#pragma once
// A two-value enumeration with its wire names, for tests of the readers and
// writers of enumeration fields.

#include <optional>
#include <string_view>

namespace vellicord::testing {

enum class Level { Low, High };

inline std::string_view level_name(Level level) { return level == Level::Low ? "low" : "high"; }

inline std::optional<Level> parse_level(std::string_view text) {
  if (text == "low") return Level::Low;
  if (text == "high") return Level::High;
  return std::nullopt;
}

}  // namespace vellicord::testing
