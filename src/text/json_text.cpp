#include "text/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "text/utf8.h"

namespace vellicord::text {

namespace {

// True when none of the eight bytes needs a look of its own: each is ASCII,
// at least 0x20, and neither '"' nor '\\'.
bool plain_chunk(std::uint64_t chunk) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  if (chunk & kHigh) return false;
  // With no high bit set, a byte below 0x20 borrows in chunk - 0x20 per byte.
  if ((chunk - 0x2020202020202020ULL) & kHigh) return false;
  return !has_zero(chunk ^ (kOnes * '"')) && !has_zero(chunk ^ (kOnes * '\\'));
}

}  // namespace

// One pass checks the text and escapes it: runs that need nothing are
// copied whole, and a failure takes back what was appended.
bool append_json_string(std::string& out, std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t start_size = out.size();
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* begin = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto* end = begin + s.size();
  const auto* run = begin;  // start of the pending run of bytes copied as they are
  const auto* p = begin;
  const auto flush = [&](const std::uint8_t* to) {
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(to - run));
  };
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t chunk;
      __builtin_memcpy(&chunk, p, 8);
      if (!plain_chunk(chunk)) break;
      p += 8;
    }
    if (p == end) break;
    const std::uint8_t c = *p;
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(p, end);
      if (len == 0) {
        out.resize(start_size);
        return false;
      }
      p += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    flush(p);
    run = ++p;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0F]);
    }
  }
  flush(end);
  out.push_back('"');
  return true;
}

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The serialiser dump() uses for every finite double (shortest round trip).
  std::array<char, 64> buf{};
  char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), end);
}

void JsonWriter::fail(std::string_view s) {
  if (error_) return;
  // Dumping the bad string again makes the library throw, which yields its own message; the fixed
  // text covers a dump that succeeds.
  try {
    (void)nlohmann::json(std::string(s)).dump();
    error_ = "invalid UTF-8";
  } catch (const nlohmann::json::exception& e) {
    error_ = e.what();
  }
}

void JsonWriter::finish() {
  if (!sink_ || out_.empty()) return;
  sink_(out_);
  out_.clear();
}

void JsonWriter::separate() {
  // key() has already placed any comma, so its value must not add another.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_) out_.push_back(',');
  first_ = false;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  // The closed container is itself an element of its parent, so one flag serves every depth.
  first_ = false;
  spill();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  first_ = false;
  spill();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  if (!append_json_string(out_, name)) fail(name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  separate();
  if (!append_json_string(out_, s)) {
    fail(s);
    // Nothing was appended for the bad string; null keeps the syntax intact while ok() turns
    // false.
    out_ += "null";
  }
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
  separate();
  append_json_number(out_, number);
  return *this;
}

namespace {

template <class Integer>
void append_integer(std::string& out, Integer number) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, number);
  out.append(buf, r.ptr);
}

}  // namespace

JsonWriter& JsonWriter::value(std::int64_t number) {
  separate();
  append_integer(out_, number);
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t number) {
  separate();
  append_integer(out_, number);
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  separate();
  out_ += flag ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  if (sink_ && !whole_pieces_ && json.size() >= kDirect) {
    // A large piece goes to the sink as it is rather than through the buffer.
    finish();
    sink_(json);
    return *this;
  }
  out_.append(json);
  spill();
  return *this;
}

}  // namespace vellicord::text
