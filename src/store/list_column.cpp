/*
 * Converts lists of strings to and from the JSON text kept in one column. Writing dumps each list
 * on its own and stops at the first failure, so a caller gets every text or an error. Reading
 * parses the column, then checks the shape before handing out the list.
 */
#include "store/list_column.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "store/store.h"
#include "store/vc.h"

namespace vellicord::store {

WriteResult<std::string> list_json_text(const std::vector<std::string>& list) {
  auto text = vc::dump(nlohmann::ordered_json(list));
  if (!text) return std::unexpected(WriteError::json(text.error()));
  return std::move(*text);
}

WriteResult<std::vector<std::string>> list_json_texts(std::initializer_list<const std::vector<std::string>*> lists) {
  std::vector<std::string> texts;
  texts.reserve(lists.size());
  for (const auto* list : lists) {
    auto text = list_json_text(*list);
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

DbResult<std::vector<std::string>> string_list_from_row(const Statement& row, int col) {
  auto value = json_from_row(row, col);
  if (!value) return std::unexpected(value.error());
  std::vector<std::string> out;
  bool ok = value->is_array();
  if (ok) {
    out.reserve(value->size());
    for (const auto& item : *value) {
      // One element of another type rejects the whole list: ["a", 1] fails at the second element
      // and the partial result is dropped, while [] succeeds as an empty list.
      if (!item.is_string()) {
        ok = false;
        break;
      }
      out.push_back(item.get<std::string>());
    }
  }
  if (!ok) {
    DbError e;
    e.kind = DbError::Kind::Conversion;
    e.message = "Conversion error from type Text at index: " + std::to_string(col) + ", " +
                "expected a JSON array of strings";
    return std::unexpected(std::move(e));
  }
  return out;
}

}  // namespace vellicord::store
