#pragma once
// Compact JSON text written straight into a string, for the records a
// writer journals by the thousand (support rows, windows, evidence rows).
//
// The text is byte for byte what nlohmann's dump() gives for the same
// record built as an ordered_json with the same keys in the same order:
//   - strings: '"', '\\', \b \f \n \r \t escaped by name, every other code
//     point below U+0020 as \u00xx (lower-case hex), everything else,
//     non-ASCII included, copied as is;
//   - integers in decimal; doubles in nlohmann's shortest round-trip form
//     (1.0, 0.8, 1e-07), and null when not finite;
//   - true, false, null.
// Text that is not valid UTF-8 cannot be written; the writer then keeps the
// message nlohmann's dump() gives for that string, so a caller reports the
// same Json error either way. Keys are our own constants.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellicord::store::json_text {

class Writer {
 public:
  // Appends to `out`, which is left as it is otherwise.
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The key of the next member; `name` is written as it is (no escaping).
  Writer& key(std::string_view name);

  Writer& string(std::string_view value);
  Writer& number(std::int64_t value);
  Writer& number(double value);
  Writer& boolean(bool value);
  Writer& null();
  // A value already written as compact JSON text, copied as it is.
  Writer& raw(std::string_view json);
  template <class T>
  Writer& optional(const std::optional<T>& value) {
    if (!value) return null();
    if constexpr (std::is_same_v<T, std::string>) {
      return string(*value);
    } else {
      return number(*value);
    }
  }

  // The message for the first string that was not valid UTF-8, if any.
  const std::optional<std::string>& error() const { return error_; }

 private:
  void separate();

  std::string& out_;
  bool first_ = true;  // no member or element yet at the current level
  std::optional<std::string> error_;
};

}  // namespace vellicord::store::json_text
