/*
 * Builds the Conversion error for a column text that names no enumeration value, quoting index and
 * text.
 */
#include "store/row_fields.h"

namespace vellicord::store {

DbError unknown_value_error(int col, std::string_view text) {
  return DbError{DbError::Kind::Conversion, 0,
                 "Conversion error from type Text at index: " + std::to_string(col) + ", unknown value \"" +
                     std::string(text) + "\""};
}

}  // namespace vellicord::store
