#pragma once
// Strict readers for the fields of a decoded request.
//
// A request has already passed its schema when it is decoded, but a schema
// lets through values a record can't hold: JSON Schema's "integer" admits
// 1e30 and 18446744073709551616, which the JSON reader can only hold as
// floating point. These readers never convert silently: an integer field
// takes an integer token that fits the record's type, or the read fails.
//
// Every failure throws nlohmann::json::exception (a missing key is
// out_of_range 403, a wrong type type_error 302) with the field's name in
// the text, so a request decoder is a plain sequence of reads and the
// command frame turns the one exception it catches into the error message.
//
// read_fields reads a record's field list (text/fields.h) with these
// readers, field by field in list order; a record's from_json is that one
// call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/fields.h"

namespace vellicord::protocol {

// The member itself, for a reader of its own (a nested record).
const nlohmann::json& member_field(const nlohmann::json& object, std::string_view key);

// The member, which must be an array (of records, read by their own
// readers).
const nlohmann::json& array_field(const nlohmann::json& object, std::string_view key);

// Whether an object request lacks the member (with `or_null`, or holds null
// there). Only an object can lack one: anything else is left to the reader,
// which refuses it.
bool lacks_member(const nlohmann::json& object, std::string_view key, bool or_null);

std::string string_field(const nlohmann::json& object, std::string_view key);

// Absent and null both read as nullopt.
std::optional<std::string> optional_string_field(const nlohmann::json& object, std::string_view key);

std::vector<std::string> string_list_field(const nlohmann::json& object, std::string_view key);

// An integer token in [0, 2^64). Floating-point tokens are refused even
// when their value is whole.
std::uint64_t uint_field(const nlohmann::json& object, std::string_view key);

// An integer token in [-2^63, 2^63).
std::int64_t int_field(const nlohmann::json& object, std::string_view key);

// Absent and null both read as nullopt; otherwise as int_field.
std::optional<std::int64_t> optional_int_field(const nlohmann::json& object, std::string_view key);

// Any JSON number; integers are taken as their double value.
double double_field(const nlohmann::json& object, std::string_view key);

// true or false only; 0, 1 and "true" are refused.
bool bool_field(const nlohmann::json& object, std::string_view key);

// Refuses a text that names no value of an enumeration (the schema has
// already limited the values, so this names the field).
[[noreturn]] void refuse_unknown_value(std::string_view key, std::string_view text);

// A string naming a value of an enumeration, as `parse` reads it.
template <class E>
E enum_field(const nlohmann::json& object, std::string_view key, std::optional<E> (*parse)(std::string_view)) {
  const std::string text = string_field(object, key);
  if (auto value = parse(text)) return *value;
  refuse_unknown_value(key, text);
}

namespace request_fields {

template <class T>
T read_value(const nlohmann::json& object, std::string_view key) {
  if constexpr (std::is_same_v<T, std::string>) {
    return string_field(object, key);
  } else if constexpr (std::is_same_v<T, bool>) {
    return bool_field(object, key);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return int_field(object, key);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return uint_field(object, key);
  } else if constexpr (std::is_same_v<T, double>) {
    return double_field(object, key);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return string_list_field(object, key);
  } else if constexpr (text::is_vector_v<T>) {
    static_assert(!std::is_arithmetic_v<typename T::value_type>, "lists hold strings or records");
    const nlohmann::json& items = array_field(object, key);
    T out;
    out.reserve(items.size());
    for (const auto& item : items) {
      typename T::value_type value;
      from_json(item, value);  // the record's own reader
      out.push_back(std::move(value));
    }
    return out;
  } else {
    static_assert(!std::is_arithmetic_v<T>, "numbers are std::int64_t, std::uint64_t or double");
    T out;
    from_json(member_field(object, key), out);  // the record's own reader
    return out;
  }
}

template <class Codec, class T>
T read_member(const nlohmann::json& object, std::string_view key, const Codec& codec) {
  if constexpr (text::is_optional_v<T>) {
    // Absent and null both read as nullopt, as optional_string_field.
    if (lacks_member(object, key, true)) return std::nullopt;
    return read_member<Codec, typename T::value_type>(object, key, codec);
  } else if constexpr (std::is_same_v<Codec, text::ByType>) {
    return read_value<T>(object, key);
  } else {
    static_assert(requires { codec.parse; }, "an enumeration read from a request needs its parser");
    return enum_field(object, key, codec.parse);
  }
}

template <class Field, class R>
void read_field(const nlohmann::json& object, const Field& field, R& record);

template <class List, class R, std::size_t... I>
void read_all(const nlohmann::json& object, const List& list, R& record, std::index_sequence<I...>) {
  (read_field(object, text::field_at<I>(list.items), record), ...);
}

}  // namespace request_fields

// Reads the fields of `list` from the request object into `record`.
template <class R, class... F>
void read_fields(const nlohmann::json& object, const text::FieldList<R, F...>& list, R& record) {
  request_fields::read_all(object, list, record, typename text::FieldList<R, F...>::indices{});
}

template <class Field, class R>
void request_fields::read_field(const nlohmann::json& object, const Field& field, R& record) {
  using Member = typename Field::member_type;
  if constexpr (Field::flags & text::kNotInJson) {
    return;
  } else if constexpr (text::is_inline_v<std::remove_cvref_t<decltype(field.codec)>>) {
    read_fields(object, field.codec.fields, record.*field.member);
  } else {
    if constexpr (Field::flags & text::kDefaultWhenAbsent) {
      if (lacks_member(object, field.name, false)) return;
    }
    record.*field.member = read_member<decltype(field.codec), Member>(object, field.name, field.codec);
  }
}

}  // namespace vellicord::protocol
