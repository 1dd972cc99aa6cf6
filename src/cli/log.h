#pragma once
// Structured log records: one JSON object per line on standard error,
//   {"timestamp":"2026-12-14T05:47:28.123456Z","level":"DEBUG",
//    "fields":{"message":<event>,...},"target":"vellicord_core"}
// filtered by the VELLICORD_LOG environment variable. Its syntax is a
// comma-separated list of directives, each a level ("debug") or a target
// and a level ("vellicord_core=trace"); the most specific matching target
// wins. Levels: off, error, warn, info, debug, trace. Unset or unparsable
// means "info".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellicord::cli {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kLogTarget = "vellicord_core";
inline constexpr const char* kLogFilterVariable = "VELLICORD_LOG";

class LogFilter {
 public:
  // nullopt when `filter_text` does not parse.
  static std::optional<LogFilter> parse(std::string_view filter_text);
  static LogFilter from_environment();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;
};

// Writes one record to standard error when the filter lets it through.
// `fields` are written after "message" in the order given; a field named
// "message" replaces the event name in place.
void log_event(const LogFilter& filter, Level level, std::string_view event, const nlohmann::ordered_json& fields);

// The record's text, without the trailing newline (for tests).
std::string format_record(Level level, std::string_view target, std::string_view event,
                          const nlohmann::ordered_json& fields);

}  // namespace vellicord::cli
