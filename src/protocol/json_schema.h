#pragma once
// A JSON Schema (draft 2020-12) validator for the keywords our request
// schemas use, and no others:
//   assertions:  type (a name or an array of names), properties, required,
//                enum, const, minimum, maximum, items (one schema for every
//                element), $ref (a fragment of this document: "#" or a JSON
//                pointer such as "#/$defs/name"), anyOf, oneOf
//   structure:   $defs, $schema (must name draft 2020-12), $id
//   annotations: title, default, format, description (format asserts nothing)
// `true` and `false` are schemas too. A schema using any other keyword, the
// array form of items, a $ref that leaves the document or points at no
// schema, or a $ref cycle that never moves into the instance fails to
// compile, so a schema can never silently promise a check that is not made.
//
// Violation messages are one line each: "<instance pointer>: <what>", the
// pointer being "(root)" for the whole instance, e.g.
//   /proposals/0/claims: "claim_id" is a required property
//   /limit: -1 is less than the minimum of 0
// Instance values are shown as compact JSON, cut to about 100 bytes; control
// characters in values and property names are escaped, so no message ever
// holds a line break. A failed anyOf or oneOf is one summary line, not the
// errors of its alternatives.
//
// Order: keywords are checked in the order the schema object lists them and
// properties in the order "properties" lists them, depth first. An
// nlohmann::ordered_json schema keeps its document order; nlohmann::json
// sorts keys, so a schema given that way is checked in key order.
//
// Equality (enum, const) is JSON equality: 1 equals 1.0, object key order is
// irrelevant, true does not equal 1. "integer" accepts any number whose
// fractional part is zero.
//
// Evaluation is bounded: past 512 nested schema evaluations a branch fails
// with a "nesting limit" violation instead of exhausting the stack, and
// validate never throws.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellicord::protocol {

class CompiledSchema {
 public:
  // Compiles `schema`; the error names the first unsupported keyword or
  // malformed construct, with its JSON pointer ("/properties/x/pattern:
  // unsupported keyword \"pattern\"").
  static std::expected<CompiledSchema, std::string> compile(const nlohmann::json& schema);
  static std::expected<CompiledSchema, std::string> compile(const nlohmann::ordered_json& schema);

  // Every violation of `instance`, one one-line message each, in a stable
  // order (document order of the schema, depth first). Empty means valid.
  std::vector<std::string> validate(const nlohmann::json& instance) const;
  std::vector<std::string> validate(const nlohmann::ordered_json& instance) const;

  CompiledSchema(CompiledSchema&&) noexcept;
  CompiledSchema& operator=(CompiledSchema&&) noexcept;
  ~CompiledSchema();

 private:
  struct Impl;
  explicit CompiledSchema(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellicord::protocol
