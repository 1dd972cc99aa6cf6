/*
 * Decides which log records pass and writes them as JSON lines to standard error. A filter text is
 * split into directives once; log_event asks the filter first and builds the record's text only if
 * it passes, so a suppressed event costs no formatting.
 */
#include "cli/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vellicord::cli {

namespace {

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  std::string lower;
  // Lowers ASCII letters only, independent of the locale, so "Debug" and "DEBUG" both match
  // "debug". Surrounding blanks are not removed here; the parser trims first.
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  for (const auto& [name, level] : names) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

// Removes spaces and tabs only. The result is a view into the caller's text and must not outlive
// it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

// RFC 3339 UTC with microseconds: "2026-12-14T05:47:28.123456Z".
std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  // Zero padding keeps the fraction six digits wide: 1234 microseconds past the second become
  // ".001234Z".
  std::snprintf(frac, sizeof frac, ".%06lldZ", static_cast<long long>(us % 1000000));
  return std::string(buf, n) + frac;
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view filter_text) {
  LogFilter filter;
  while (!filter_text.empty()) {
    const auto comma = filter_text.find(',');
    // With no comma left, substr(0, npos) takes the whole rest. "warn, vellicord_core=trace" gives
    // a target-less warn and a trace for that target.
    const std::string_view item = trim(filter_text.substr(0, comma));
    filter_text = comma == std::string_view::npos ? std::string_view() : filter_text.substr(comma + 1);
    // Empty items are skipped, so "info," parses; a text made up of nothing else fails after the
    // loop.
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      filter.directives_.push_back({"", *level});
    } else {
      const auto target = trim(item.substr(0, eq));
      auto level = parse_level(trim(item.substr(eq + 1)));
      if (target.empty() || !level) return std::nullopt;
      filter.directives_.push_back({std::string(target), *level});
    }
  }
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

LogFilter LogFilter::from_environment() {
  const char* value = std::getenv(kLogFilterVariable);
  if (value) {
    if (auto parsed = parse(value)) return *parsed;
  }
  // Dereferencing is sound because "info" is in the level table.
  return *parse("info");
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  // The directive with the longest matching target prefix decides; a
  // target-less directive matches everything with length 0.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    const bool matches = d.target.empty() || target == d.target ||
                         (target.starts_with(d.target) && target.substr(d.target.size()).starts_with("::"));
    // With equal lengths the later directive wins. The "::" test stops "vellicord" from matching
    // "vellicord_core".
    if (matches && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  // Levels grow with verbosity: under info (3), warn (2) passes and debug (4) does not.
  return best && level != Level::Off && static_cast<int>(level) <= static_cast<int>(best->level);
}

std::string format_record(Level level, std::string_view target, std::string_view event,
                          const nlohmann::ordered_json& fields) {
  nlohmann::ordered_json record;
  record["timestamp"] = utc_timestamp();
  record["level"] = level_name(level);
  nlohmann::ordered_json body;
  body["message"] = event;
  for (const auto& [key, value] : fields.items()) body[key] = value;
  record["fields"] = std::move(body);
  record["target"] = target;
  // Invalid UTF-8 is replaced, since dump would otherwise throw.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void log_event(const LogFilter& filter, Level level, std::string_view event, const nlohmann::ordered_json& fields) {
  if (!filter.enabled(level, kLogTarget)) return;
  const std::string line = format_record(level, kLogTarget, event, fields) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace vellicord::cli
