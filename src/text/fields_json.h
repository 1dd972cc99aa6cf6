#pragma once
// The two JSON forms of a field list (text/fields.h): the tree, an
// nlohmann ordered_json object with the keys in list order, and the same
// object written straight into a JsonWriter. For text that is valid UTF-8
// the written bytes are those of the tree's dump(); otherwise dump() throws
// and the writer reports the failure (JsonWriter::ok, or false from a
// nested record's write_json).
//
// A list of records is written through the record type's
// write_json(JsonWriter&, std::span<const T>) when its header declares one
// (a form that shares work between the elements, such as escaping a window
// text once for all its items), otherwise element by element.
//
// Include this only in the .cpp that defines a record's serialisers.

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "text/fields.h"
#include "text/json_text.h"

namespace vellicord::text {

namespace fields_json {

template <class T>
inline constexpr bool is_scalar_v = std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                                    std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                                    std::is_same_v<T, double>;

template <class T>
bool is_empty(const T& value) {
  if constexpr (is_optional_v<T>) {
    return !value.has_value();
  } else {
    return value.empty();
  }
}

template <class T>
nlohmann::ordered_json tree_value(const T& value) {
  static_assert(!std::is_arithmetic_v<T> || is_scalar_v<T>, "numbers are std::int64_t, std::uint64_t or double");
  if constexpr (is_scalar_v<T> || std::is_same_v<T, std::vector<std::string>>) {
    return nlohmann::ordered_json(value);
  } else if constexpr (is_vector_v<T>) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(tree_value(item));
    return out;
  } else {
    return to_json(value);  // the record's own form
  }
}

template <class Codec, class T>
nlohmann::ordered_json member_tree(const Codec& codec, const T& value) {
  if constexpr (is_optional_v<T>) {
    return value ? member_tree(codec, *value) : nlohmann::ordered_json(nullptr);
  } else if constexpr (std::is_same_v<Codec, ByType>) {
    return tree_value(value);
  } else {
    return nlohmann::ordered_json(codec.wire(value));
  }
}

// Sets one member; kept out of line, so each record's to_json is a short
// run of calls and a type's conversion is compiled once per file.
template <class Codec, class T>
[[gnu::noinline]] void set_member(nlohmann::ordered_json& j, std::string_view name, const Codec& codec,
                                  const T& value) {
  j[std::string(name)] = member_tree(codec, value);
}

template <class T>
bool write_value(JsonWriter& w, const T& value) {
  static_assert(!std::is_arithmetic_v<T> || is_scalar_v<T>, "numbers are std::int64_t, std::uint64_t or double");
  if constexpr (is_scalar_v<T>) {
    w.value(value);
    return true;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    w.begin_array();
    for (const auto& item : value) w.value(item);
    w.end_array();
    return true;
  } else if constexpr (is_vector_v<T>) {
    using Item = typename T::value_type;
    if constexpr (requires { write_json(w, std::span<const Item>(value)); }) {
      return write_json(w, std::span<const Item>(value));
    } else {
      w.begin_array();
      for (const auto& item : value) {
        if (!write_value(w, item)) return false;
      }
      w.end_array();
      return true;
    }
  } else if constexpr (std::is_void_v<decltype(write_json(w, value))>) {
    write_json(w, value);  // the record's own form
    return true;
  } else {
    return write_json(w, value);
  }
}

template <class Codec, class T>
bool write_member_value(JsonWriter& w, const Codec& codec, const T& value) {
  if constexpr (is_optional_v<T>) {
    if (!value) {
      w.null();
      return true;
    }
    return write_member_value(w, codec, *value);
  } else if constexpr (std::is_same_v<Codec, ByType>) {
    return write_value(w, value);
  } else {
    w.value(codec.wire(value));
    return true;
  }
}

}  // namespace fields_json

// Adds the fields of `list` to the object `j`, in list order.
template <class R, class... F>
void add_members(nlohmann::ordered_json& j, const FieldList<R, F...>& list, const R& record);

// Writes the fields of `list` as members of the object being written, in
// list order; false as soon as a nested record's write_json fails.
template <class R, class... F>
bool write_members(JsonWriter& w, const FieldList<R, F...>& list, const R& record);

namespace fields_json {

template <class Field, class R>
void add_field(nlohmann::ordered_json& j, const Field& field, const R& record) {
  if constexpr (Field::flags & kNotInJson) {
    return;
  } else if constexpr (is_inline_v<std::remove_cvref_t<decltype(field.codec)>>) {
    add_members(j, field.codec.fields, record.*field.member);
  } else {
    const auto& value = record.*field.member;
    if constexpr (Field::flags & kOmittedWhenEmpty) {
      if (is_empty(value)) return;
    }
    set_member(j, field.name, field.codec, value);
  }
}

template <class List, class R, std::size_t... I>
void add_fields(nlohmann::ordered_json& j, const List& list, const R& record, std::index_sequence<I...>) {
  (add_field(j, field_at<I>(list.items), record), ...);
}

template <class Field, class R>
bool write_field(JsonWriter& w, const Field& field, const R& record) {
  if constexpr (Field::flags & kNotInJson) {
    return true;
  } else if constexpr (is_inline_v<std::remove_cvref_t<decltype(field.codec)>>) {
    return write_members(w, field.codec.fields, record.*field.member);
  } else {
    const auto& value = record.*field.member;
    if constexpr (Field::flags & kOmittedWhenEmpty) {
      if (is_empty(value)) return true;
    }
    w.key(field.name);
    return write_member_value(w, field.codec, value);
  }
}

template <class List, class R, std::size_t... I>
bool write_fields(JsonWriter& w, const List& list, const R& record, std::index_sequence<I...>) {
  return (write_field(w, field_at<I>(list.items), record) && ...);
}

}  // namespace fields_json

template <class R, class... F>
void add_members(nlohmann::ordered_json& j, const FieldList<R, F...>& list, const R& record) {
  fields_json::add_fields(j, list, record, typename FieldList<R, F...>::indices{});
}

// The tree of `record`: an object, even when no field is written.
template <class R, class... F>
nlohmann::ordered_json tree_of(const FieldList<R, F...>& list, const R& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  add_members(j, list, record);
  return j;
}

template <class R, class... F>
bool write_members(JsonWriter& w, const FieldList<R, F...>& list, const R& record) {
  return fields_json::write_fields(w, list, record, typename FieldList<R, F...>::indices{});
}

// Writes `record` as one object; false when a text was not valid UTF-8.
template <class R, class... F>
bool write_object(JsonWriter& w, const FieldList<R, F...>& list, const R& record) {
  w.begin_object();
  if (!write_members(w, list, record)) return false;
  w.end_object();
  return w.ok();
}

}  // namespace vellicord::text
