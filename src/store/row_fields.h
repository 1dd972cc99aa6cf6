#pragma once
// Reading a record's field list (text/fields.h) from a statement row: one
// column per field, in list order from a given column on, an inline
// record's fields in turn. By member type:
//   std::string               a text column; any other storage type (NULL
//                             included) is a Type error, as
//                             Statement::checked_text gives it; with
//                             null_as_empty, the column as Statement::text
//                             gives it (NULL as the empty text)
//   std::int64_t, double      the column's value; bool is a non-zero integer
//   std::vector<std::string>  the JSON text of a string array, as
//                             store/list_column.h reads it
//   an enumeration            a text column holding its wire string, read
//                             through its parser; a text naming no value is a
//                             Conversion error
//   std::optional<T>          NULL is absent; anything else is read as T
// Records and lists of records have no column form. Fields that are not in
// the JSON forms (not_in_json) are columns too.
//
// Include this only in the .cpp that reads the rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/list_column.h"
#include "store/sqlite.h"
#include "text/fields.h"

namespace vellicord::store {

// The Conversion error for column `col`, whose text names no value of the
// enumeration it holds.
DbError unknown_value_error(int col, std::string_view text);

namespace row_fields {

template <class Codec, class T>
DbResult<T> column_value(const Statement& row, int col, const Codec& codec) {
  if constexpr (text::is_optional_v<T>) {
    if (row.is_null(col)) return T();
    auto value = column_value<Codec, typename T::value_type>(row, col, codec);
    if (!value) return std::unexpected(std::move(value.error()));
    return T(std::move(*value));
  } else if constexpr (!std::is_same_v<Codec, text::ByType>) {
    static_assert(requires { codec.parse; }, "an enumeration read from a row needs its parser");
    auto name = row.checked_text(col);
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto value = codec.parse(*name)) return *value;
    return std::unexpected(unknown_value_error(col, *name));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return row.checked_text(col);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return row.int64(col);
  } else if constexpr (std::is_same_v<T, bool>) {
    return row.int64(col) != 0;
  } else if constexpr (std::is_same_v<T, double>) {
    return row.real(col);
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>,
                  "a column holds text, an integer, a boolean, a double or a list of strings");
    return string_list_from_row(row, col);
  }
}

template <class Field, class R>
bool read_field(const Statement& row, int& col, const Field& field, R& record, std::optional<DbError>& error);

template <class List, class R, std::size_t... I>
void read_all(const Statement& row, int& col, const List& list, R& record, std::optional<DbError>& error,
              std::index_sequence<I...>) {
  (void)(read_field(row, col, text::field_at<I>(list.items), record, error) && ...);
}

}  // namespace row_fields

// Reads the fields of `list` into `record` from column `col` on, and moves
// `col` past them; stops at the first column that cannot be read.
template <class R, class... F>
DbResult<void> read_row_fields(const Statement& row, int& col, const text::FieldList<R, F...>& list, R& record) {
  std::optional<DbError> error;
  row_fields::read_all(row, col, list, record, error, typename text::FieldList<R, F...>::indices{});
  if (error) return std::unexpected(std::move(*error));
  return {};
}

template <class Field, class R>
bool row_fields::read_field(const Statement& row, int& col, const Field& field, R& record,
                            std::optional<DbError>& error) {
  if constexpr (text::is_inline_v<std::remove_cvref_t<decltype(field.codec)>>) {
    auto inner = read_row_fields(row, col, field.codec.fields, record.*field.member);
    if (!inner) error = std::move(inner.error());
    return inner.has_value();
  } else if constexpr (Field::flags & text::kNullAsEmpty) {
    (record.*field.member).assign(row.text_view(col++));
    return true;
  } else if constexpr (std::is_same_v<typename Field::member_type, std::string> &&
                       std::is_same_v<std::remove_cvref_t<decltype(field.codec)>, text::ByType>) {
    // Copied from the row straight into the member: the hot rows are read by
    // the hundred thousand.
    if (auto checked = row.require_text(col); !checked) {
      error = std::move(checked.error());
      return false;
    }
    (record.*field.member).assign(row.text_view(col++));
    return true;
  } else {
    auto value = column_value<decltype(field.codec), typename Field::member_type>(row, col++, field.codec);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    record.*field.member = std::move(*value);
    return true;
  }
}

// The record held by the columns of `row` from `first` on.
template <class R, class... F>
DbResult<R> record_from_row(const Statement& row, const text::FieldList<R, F...>& list, int first = 0) {
  R record;
  auto read = read_row_fields(row, first, list, record);
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

// Steps `stmt` to its end: the records its rows hold, in row order.
template <class R, class... F>
DbResult<std::vector<R>> all_records(Statement& stmt, const text::FieldList<R, F...>& list) {
  std::vector<R> records;
  auto read = stmt.for_each([&](const Statement& row) -> DbResult<void> {
    auto record = record_from_row(row, list);
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return records;
}

// Steps `stmt` once: the record its next row holds, or absent when it has
// no more rows. Serves the lookups of one row by key.
template <class R, class... F>
DbResult<std::optional<R>> next_record(Statement& stmt, const text::FieldList<R, F...>& list) {
  auto row = stmt.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<R>();
  auto record = record_from_row(stmt, list);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<R>(std::move(*record));
}

}  // namespace vellicord::store
