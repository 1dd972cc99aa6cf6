/*
 * Reads single members of a JSON request and throws, naming the key, when a value has the wrong
 * type. Each typed reader fetches the member through member_field, tests the kind of token and
 * only then converts it, because nlohmann's own get would convert between number types without
 * complaint. The optional readers ask lacks_member first and otherwise pass on to the strict
 * reader.
 */
#include "protocol/request_fields.h"

#include <limits>

namespace vellicord::protocol {

namespace {

using nlohmann::json;

// Puts the offending value itself in the message: a page_id of 7 gives "page_id: expected a
// string, got 7" after the library's tag.
[[noreturn]] void refuse(std::string_view key, std::string_view expected, const json& value) {
  throw json::type_error::create(302,
                                 std::string(key) + ": expected " + std::string(expected) + ", got " + value.dump(),
                                 nullptr);
}

}  // namespace

// The result refers into the request object, so the object must outlive it.
const json& member_field(const json& object, std::string_view key) {
  if (!object.is_object()) {
    throw json::type_error::create(302, "request must be an object, got " + std::string(object.type_name()),
                                   nullptr);
  }
  return object.at(std::string(key));  // out_of_range 403 names the key
}

const json& array_field(const json& object, std::string_view key) {
  const json& value = member_field(object, key);
  if (!value.is_array()) refuse(key, "an array", value);
  return value;
}

void refuse_unknown_value(std::string_view key, std::string_view text) {
  throw json::type_error::create(302, std::string(key) + ": unknown value \"" + std::string(text) + "\"", nullptr);
}

bool lacks_member(const json& object, std::string_view key, bool or_null) {
  // Answering true here would let an optional field of a request such as [] read as absent; false
  // sends the caller on to member_field, which throws.
  if (!object.is_object()) return false;
  const auto it = object.find(std::string(key));
  // For {"k":null} the answer is true with or_null and false without it.
  return it == object.end() || (or_null && it->is_null());
}

std::string string_field(const json& object, std::string_view key) {
  const json& value = member_field(object, key);
  if (!value.is_string()) refuse(key, "a string", value);
  return value.get<std::string>();
}

std::optional<std::string> optional_string_field(const json& object, std::string_view key) {
  if (lacks_member(object, key, true)) return std::nullopt;
  return string_field(object, key);
}

std::vector<std::string> string_list_field(const json& object, std::string_view key) {
  const json& value = member_field(object, key);
  if (!value.is_array()) refuse(key, "an array of strings", value);
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // The message names the list's key and the bad item, not its position.
    if (!item.is_string()) refuse(key, "string elements", item);
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::uint64_t uint_field(const json& object, std::string_view key) {
  const json& value = member_field(object, key);
  // The reader keeps non-negative integer tokens up to 2^64 - 1 as
  // number_unsigned; anything larger becomes a float and is refused here.
  // "-0" is the one non-negative integer token it keeps as signed.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() == 0) return 0;
  if (!value.is_number_unsigned()) refuse(key, "an unsigned 64-bit integer", value);
  return value.get<std::uint64_t>();
}

std::int64_t int_field(const json& object, std::string_view key) {
  const json& value = member_field(object, key);
  // This test must come first, because is_number_integer is true for unsigned values as well.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Compared before the cast, which would otherwise turn 9223372036854775808 into a negative
    // number; 9223372036854775807 still passes.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      refuse(key, "a signed 64-bit integer", value);
    }
    return static_cast<std::int64_t>(u);
  }
  if (!value.is_number_integer()) refuse(key, "a signed 64-bit integer", value);
  return value.get<std::int64_t>();
}

std::optional<std::int64_t> optional_int_field(const json& object, std::string_view key) {
  if (lacks_member(object, key, true)) return std::nullopt;
  return int_field(object, key);
}

double double_field(const json& object, std::string_view key) {
  const json& value = member_field(object, key);
  if (!value.is_number()) refuse(key, "a number", value);
  // Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
  return value.get<double>();
}

bool bool_field(const json& object, std::string_view key) {
  const json& value = member_field(object, key);
  if (!value.is_boolean()) refuse(key, "a boolean", value);
  return value.get<bool>();
}

}  // namespace vellicord::protocol
