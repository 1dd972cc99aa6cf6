/*
 * Builds the error value a failed command reports and turns it into JSON text. The named builders
 * all go through make_error, which fixes the code and message and starts with empty details; some
 * then add keys to details. sqlite_error sorts database errors into busy or locked ones, which get
 * a fixed message, and the rest, which go through db_error.
 */
#include "protocol/core_error.h"

#include <sqlite3.h>

namespace vellicord::protocol {

// Has no default case, so a compiler that warns about unhandled enumerators points here when a
// code is added. The return after the switch covers only values outside the enum.
std::string_view wire_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::VaultNotFound: return "vault_not_found";
    case ErrorCode::SchemaValidationFailed: return "schema_validation_failed";
    case ErrorCode::NotImplemented: return "not_implemented";
    case ErrorCode::DbError: return "db_error";
    case ErrorCode::ScanError: return "scan_error";
    case ErrorCode::WriteError: return "write_error";
    case ErrorCode::NotFound: return "not_found";
    case ErrorCode::Conflict: return "conflict";
    case ErrorCode::SketchMissing: return "sketch_missing";
  }
  return "db_error";
}

std::string_view member_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::VaultNotFound: return "VaultNotFound";
    case ErrorCode::SchemaValidationFailed: return "SchemaValidationFailed";
    case ErrorCode::NotImplemented: return "NotImplemented";
    case ErrorCode::DbError: return "DbError";
    case ErrorCode::ScanError: return "ScanError";
    case ErrorCode::WriteError: return "WriteError";
    case ErrorCode::NotFound: return "NotFound";
    case ErrorCode::Conflict: return "Conflict";
    case ErrorCode::SketchMissing: return "SketchMissing";
  }
  return "DbError";
}

// Hand-written: details is a free-form object, and text that is not UTF-8 is
// replaced rather than refused, so an error can always be reported.
std::string CoreError::to_json() const {
  // An ordered_json keeps the three keys in the order they are added; a plain json would sort
  // "details" first.
  nlohmann::ordered_json out;
  out["error_code"] = wire_string(code);
  out["message"] = message;
  if (details.is_object() && !details.empty()) out["details"] = details;
  // Indent -1 gives one compact line, false leaves non-ASCII text unescaped, and replace writes
  // U+FFFD for invalid UTF-8 where the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CoreError make_error(ErrorCode code, std::string message) {
  return CoreError{code, std::move(message), nlohmann::json::object()};
}

CoreError vault_not_found(std::string_view working_directory) {
  return make_error(ErrorCode::VaultNotFound,
                    "no vault found walking up from " + std::string(working_directory));
}

CoreError vault_not_initialized(std::string_view obsidian_directory) {
  return make_error(ErrorCode::VaultNotFound, "found Obsidian vault at " + std::string(obsidian_directory) +
                                                  " but it is not initialized; run `vellicord init`");
}

CoreError schema_validation_failed(std::vector<std::string> errors) {
  CoreError e = make_error(ErrorCode::SchemaValidationFailed, "request failed schema validation");
  e.details["errors"] = std::move(errors);
  return e;
}

CoreError sketch_missing(std::string_view window_id) {
  CoreError e = make_error(ErrorCode::SketchMissing, "sketch missing for window " + std::string(window_id));
  e.details["window_id"] = window_id;
  return e;
}

CoreError db_error(std::string_view text) { return make_error(ErrorCode::DbError, std::string(text)); }

CoreError sqlite_error(const store::DbError& error) {
  if (!error.is_busy_or_locked()) return db_error(error.text());
  // The fixed message takes the place of the database's own text, so that text is kept in
  // raw_message.
  CoreError e = make_error(ErrorCode::DbError, std::string(kBusyMessage));
  e.details["extended_code"] = error.code;
  e.details["raw_message"] = error.message;
  // Compares the primary code because SQLite refines it in extended codes: 517,
  // SQLITE_BUSY_SNAPSHOT, has 5, SQLITE_BUSY, in its low byte. Whatever is not busy here is
  // locked, as the first test let only those two through.
  e.details["sqlite_code"] = error.primary_code() == SQLITE_BUSY ? "DatabaseBusy" : "DatabaseLocked";
  return e;
}

}  // namespace vellicord::protocol
