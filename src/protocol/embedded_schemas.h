#pragma once
// The request schemas compiled into the binary from schemas/*.json.
// Each schema's file stem is its request type's name (its "title").

#include <span>
#include <string_view>

namespace vellicord::protocol {

struct EmbeddedSchema {
  std::string_view name;  // e.g. "ScanRequest"
  std::string_view text;  // the JSON text of the schema
};

// Every embedded schema, ordered by name.
std::span<const EmbeddedSchema> embedded_schemas();

// The schema text for a request type, or an empty view when there is none.
inline std::string_view embedded_schema(std::string_view name) {
  for (const auto& s : embedded_schemas()) {
    if (s.name == name) return s.text;
  }
  return {};
}

}  // namespace vellicord::protocol
