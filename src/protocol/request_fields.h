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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellicord::protocol {

std::string string_field(const nlohmann::json& object, std::string_view key);

// Absent and null both read as nullopt.
std::optional<std::string> optional_string_field(const nlohmann::json& object, std::string_view key);

std::vector<std::string> string_list_field(const nlohmann::json& object, std::string_view key);

// An absent member reads as an empty list; otherwise as string_list_field.
std::vector<std::string> optional_string_list_field(const nlohmann::json& object, std::string_view key);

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

}  // namespace vellicord::protocol
