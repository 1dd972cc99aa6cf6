#pragma once
// The error document every failed command prints, and its codes.
//
// Wire layout (compact JSON, keys in this order):
//   {"error_code": <wire string>, "message": <text>, "details": {...}}
// `details` is left out when empty; its keys are written in ascending byte
// order whatever order they were added in.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/sqlite.h"

namespace vellicord::protocol {

enum class ErrorCode {
  VaultNotFound,
  SchemaValidationFailed,
  NotImplemented,
  DbError,
  ScanError,
  WriteError,
  NotFound,
  Conflict,
  SketchMissing,
};

// "vault_not_found", ... — what the host sees.
std::string_view wire_string(ErrorCode code);
// "VaultNotFound", ... — what the log records carry.
std::string_view member_name(ErrorCode code);

struct CoreError {
  ErrorCode code = ErrorCode::DbError;
  std::string message;
  // Always an object; empty means "no details". nlohmann::json keeps object
  // keys sorted, which is the order the wire wants.
  nlohmann::json details = nlohmann::json::object();

  // Compact JSON text of the document.
  std::string to_json() const;
};

inline constexpr std::string_view kBusyMessage =
    "Another vellicord command is writing to this vault. Wait for it to finish and retry.";

CoreError make_error(ErrorCode code, std::string message);
CoreError vault_not_found(std::string_view working_directory);
CoreError vault_not_initialized(std::string_view obsidian_directory);
CoreError schema_validation_failed(std::vector<std::string> errors);
CoreError sketch_missing(std::string_view window_id);
CoreError db_error(std::string_view text);
// The busy/locked case gets the fixed message and its three details;
// any other database error passes its own text through.
CoreError sqlite_error(const store::DbError& error);

}  // namespace vellicord::protocol
