#pragma once
// A JSON Schema (draft 2020-12) validator for the keywords our request
// schemas use, and no others:
//   assertions:  type (a name or an array of names), properties, required,
//                enum, const, minimum, maximum, items, $ref ("#/$defs/..."),
//                anyOf, oneOf
//   structure:   $defs, $schema, $id
//   annotations: title, default, format, description
// A schema using any other keyword fails to compile, so a schema can never
// silently promise a check that is not made.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellicord::protocol {

class CompiledSchema {
 public:
  // Compiles `schema`; the error names the first unsupported keyword or
  // malformed construct, with its JSON pointer.
  static std::expected<CompiledSchema, std::string> compile(const nlohmann::json& schema);

  // Every violation of `instance`, one one-line message each, in a stable
  // order (document order of the schema, depth first). Empty means valid.
  std::vector<std::string> validate(const nlohmann::json& instance) const;

  CompiledSchema(CompiledSchema&&) noexcept;
  CompiledSchema& operator=(CompiledSchema&&) noexcept;
  ~CompiledSchema();

 private:
  struct Impl;
  explicit CompiledSchema(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellicord::protocol
