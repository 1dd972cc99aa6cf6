#pragma once
// The per-command frame: validate the request against the command's
// embedded schema, decode it, run the one operation the command names,
// map its error, and serialise the response as one compact JSON text.
// dispatch opens no transaction; each operation manages its own.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "cli/vault_discovery.h"
#include "protocol/core_error.h"
#include "store/sqlite.h"

namespace vellicord::cli {

// Parses `input_text` as JSON and validates it against `schema_text`.
// Not JSON: one error "invalid JSON: {}". Violations: every message.
// An embedded schema that does not parse or compile is a program defect
// and aborts.
std::expected<nlohmann::json, protocol::CoreError> validate_and_parse(std::string_view input_text,
                                                                      std::string_view schema_text);

// Compact JSON of a response record, or "serialization error: {}".
std::expected<std::string, protocol::CoreError> respond(const nlohmann::ordered_json& response);

std::expected<std::string, protocol::CoreError> dispatch(Command command, store::Connection& conn,
                                                         const Vault& vault, std::string_view input_text);

}  // namespace vellicord::cli
