/*
 * Appends JSON to the caller's string, with one flag, first_, deciding where commas go. Keys and
 * values call separate() first; an opening bracket sets the flag again and a closing one clears
 * it, so a finished container counts as an element of its parent. Nesting is not tracked, so the
 * caller must balance the brackets and follow each key with one value.
 */
#include "store/json_text.h"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "text/utf8.h"

namespace vellicord::store::json_text {

namespace {

// The escape of each byte below 0x80 that needs one; empty for bytes copied
// as they are.
constexpr std::array<std::string_view, 128> kEscapes = [] {
  std::array<std::string_view, 128> e{};
  constexpr std::string_view controls[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (std::size_t i = 0; i < 32; ++i) e[i] = controls[i];
  e['"'] = "\\\"";
  e['\\'] = "\\\\";
  return e;
}();

// nlohmann's message for a string it cannot dump.
std::string dump_error(std::string_view value) {
  // dump() throws on bytes that are not UTF-8; the last return covers a value it accepts.
  try {
    (void)nlohmann::json(std::string(value)).dump();
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  return "invalid UTF-8";
}

}  // namespace

void Writer::separate() {
  if (!first_) out_.push_back(',');
  first_ = false;
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_ = true;
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  first_ = false;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_ = true;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  first_ = false;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  out_.push_back('"');
  out_.append(name);
  out_.append("\":");
  first_ = true;  // the value that follows takes no separator
  return *this;
}

Writer& Writer::string(std::string_view value) {
  separate();
  if (!text::is_valid_utf8(value)) {
    if (!error_) error_ = dump_error(value);
    // The null keeps the text well formed, and separate() has already cleared first_, so returning
    // here leaves the comma state right for the next value. Callers learn of the failure through
    // error().
    out_.append("null");
    return *this;
  }
  out_.push_back('"');
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    // The range test comes first because the table has 128 entries.
    if (byte >= 0x80 || kEscapes[byte].empty()) continue;
    // Runs are copied whole: for a"b the quote at i = 1 copies a, appends the escape and sets
    // plain to 2, and the append after the loop copies b.
    out_.append(value.substr(plain, i - plain));
    out_.append(kEscapes[byte]);
    plain = i + 1;
  }
  out_.append(value.substr(plain));
  out_.push_back('"');
  first_ = false;
  return *this;
}

Writer& Writer::number(std::int64_t value) {
  separate();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  first_ = false;
  return *this;
}

Writer& Writer::number(double value) {
  separate();
  if (!std::isfinite(value)) {
    out_.append("null");
  } else {
    // The serialiser nlohmann's dump() uses for every finite double.
    std::array<char, 64> buf{};
    char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), value);
    out_.append(buf.data(), end);
  }
  first_ = false;
  return *this;
}

Writer& Writer::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  first_ = false;
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  first_ = false;
  return *this;
}

Writer& Writer::null() {
  separate();
  out_.append("null");
  first_ = false;
  return *this;
}

}  // namespace vellicord::store::json_text
