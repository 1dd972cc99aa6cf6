#pragma once
// Compact JSON text written straight into a string, for the responses and
// fingerprint payloads too large to build as a JSON tree first (a page's
// citeable evidence, each item with its window's text, runs to tens of
// megabytes).
//
// The bytes are those nlohmann's dump() writes for the same values, so a
// value written here hashes and reads back exactly as one dumped there:
//   - strings: '"' and '\\' escaped with a backslash; the control
//     characters below 0x20 as \b \t \n \f \r or else \u00XX (lowercase
//     hex); every other character, non-ASCII included, as its UTF-8 bytes;
//   - numbers as dump() writes them (shortest round trip for doubles);
//   - no white space anywhere.
// Text that is not valid UTF-8 cannot be written: append_json_string
// reports it and JsonWriter remembers the first failure, with the message
// dump() gives for that string, so a caller reports the same error either
// way.
//
// Journal rows written by the thousand (support and evidence rows, windows,
// annotations) are written here too, instead of building a tree per row.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vellicord::text {

// Appends `s` as a JSON string literal; false (and nothing appended) when it
// is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view s);

// Appends `value` as dump() writes a JSON number.
void append_json_number(std::string& out, double value);

// Writes objects and arrays with their commas; keys and values in the order
// they are given. Either into a string, or through a sink that receives the
// text in pieces of some 64 KB (then finish() hands over the rest), so a
// large value never has to be held whole.
class JsonWriter {
 public:
  using Sink = std::function<void(std::string_view)>;

  explicit JsonWriter(std::string& out) : out_(out) {}
  // `whole_pieces` keeps even large values in the buffer, so the sink only
  // ever gets pieces of about 64 KB (a hash digests those fastest).
  explicit JsonWriter(Sink sink, bool whole_pieces = false)
      : out_(buffer_), sink_(std::move(sink)), whole_pieces_(whole_pieces) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(double number);
  JsonWriter& value(std::int64_t number);
  JsonWriter& value(std::uint64_t number);
  JsonWriter& value(bool flag);
  JsonWriter& null();
  // A value that is JSON text already (written by another writer or dumped).
  JsonWriter& raw(std::string_view json);
  // An absent value is null.
  template <class T>
  JsonWriter& optional(const std::optional<T>& v) {
    if (!v) return null();
    if constexpr (std::is_same_v<T, std::string>) {
      return value(std::string_view(*v));
    } else {
      return value(static_cast<std::int64_t>(*v));
    }
  }

  // False once any string was not valid UTF-8.
  bool ok() const { return !error_; }
  // dump()'s message for the first string that was not valid UTF-8, if any.
  const std::optional<std::string>& error() const { return error_; }
  // Hands what is left to the sink (nothing to do when writing to a string).
  void finish();

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  static constexpr std::size_t kDirect = 1024;
  void separate();
  void fail(std::string_view s);
  void spill() {
    if (sink_ && out_.size() >= kPiece) finish();
  }

  std::string buffer_;
  std::string& out_;
  Sink sink_;
  bool whole_pieces_ = false;
  bool first_ = true;  // no member or element written yet at this level
  bool after_key_ = false;
  std::optional<std::string> error_;
};

}  // namespace vellicord::text
