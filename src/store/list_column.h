#pragma once
// List columns: a column that holds a list of strings stores the compact
// JSON text of a string array, elements in the order given.

#include <initializer_list>
#include <string>
#include <vector>

#include "store/sqlite.h"
#include "store/write_error.h"

namespace vellicord::store {

// The column text of `list`.
WriteResult<std::string> list_json_text(const std::vector<std::string>& list);
// The column texts of several lists, in the order given.
WriteResult<std::vector<std::string>> list_json_texts(std::initializer_list<const std::vector<std::string>*> lists);

// Reads column `col` as a JSON array of strings. Non-text is a Type error;
// text that is not JSON, or JSON that is not an array of strings, is a
// Conversion error naming the column.
DbResult<std::vector<std::string>> string_list_from_row(const Statement& row, int col);

}  // namespace vellicord::store
