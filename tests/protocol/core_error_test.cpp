/*
 * Checks the JSON text that errors turn into. Each error is built by make_error or a more specific
 * helper and then compared as a whole string, so key order and the absence of empty details count
 * as much as the values. Database failures are sorted by their SQLite code: busy and locked get a
 * retry message with the raw facts in details, while the constraint failure keeps its own message.
 */
#include "protocol/core_error.h"

#include <gtest/gtest.h>

namespace vellicord::protocol {
namespace {

store::DbError sqlite_failure(int extended, std::string message) {
  return store::DbError{store::DbError::Kind::Sqlite, extended, std::move(message)};
}

TEST(CoreError, SerialisesKeysInWireOrder) {
  struct Case {
    CoreError error;
    std::string json;
  };
  // SQLite keeps the primary code in the low byte of an extended code. 6 | (1 << 8) is 262, whose
  // low byte 6 means locked, so it is treated like busy (5) while details still report 262. 2067
  // is 8 * 256 + 19, a constraint failure, and gets no details. The errors list keeps its given
  // order, b before a.
  const std::vector<Case> cases = {
      {make_error(ErrorCode::NotFound, "page not found: p1"),
       R"({"error_code":"not_found","message":"page not found: p1"})"},
      {schema_validation_failed({"b", "a"}),
       R"({"error_code":"schema_validation_failed","message":"request failed schema validation","details":{"errors":["b","a"]}})"},
      {sketch_missing("w1"),
       R"({"error_code":"sketch_missing","message":"sketch missing for window w1","details":{"window_id":"w1"}})"},
      {sqlite_error(sqlite_failure(5, "database is locked")),
       R"({"error_code":"db_error","message":"Another vellicord command is writing to this vault. Wait for it to finish and retry.","details":{"extended_code":5,"raw_message":"database is locked","sqlite_code":"DatabaseBusy"}})"},
      {sqlite_error(sqlite_failure(6 | (1 << 8), "database table is locked")),
       R"({"error_code":"db_error","message":"Another vellicord command is writing to this vault. Wait for it to finish and retry.","details":{"extended_code":262,"raw_message":"database table is locked","sqlite_code":"DatabaseLocked"}})"},
      {sqlite_error(sqlite_failure(2067, "UNIQUE constraint failed: t.x")),
       R"({"error_code":"db_error","message":"UNIQUE constraint failed: t.x"})"},
      {vault_not_initialized("/v"),
       R"({"error_code":"vault_not_found","message":"found Obsidian vault at /v but it is not initialized; run `vellicord init`"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_json(), c.json);
}

TEST(CoreError, DetailsKeysAreSortedWhateverTheInsertionOrder) {
  CoreError e = make_error(ErrorCode::Conflict, "x");
  // Inserted out of order and with mixed case. Sorting is by byte value, so the capital M of "Mid"
  // comes before the lower-case a of "alpha".
  e.details["zeta"] = 1;
  e.details["alpha"] = 2;
  e.details["Mid"] = 3;
  EXPECT_EQ(e.to_json(), R"({"error_code":"conflict","message":"x","details":{"Mid":3,"alpha":2,"zeta":1}})");
}

TEST(CoreError, EveryCodeHasDistinctWireAndMemberNames) {
  // The three arrays are matched by index, so a new code needs its entry at the same position in
  // each. The loop takes its length from this one, and the two name arrays must be at least as
  // long.
  const ErrorCode all[] = {ErrorCode::VaultNotFound, ErrorCode::SchemaValidationFailed, ErrorCode::NotImplemented,
                           ErrorCode::DbError,       ErrorCode::ScanError,              ErrorCode::WriteError,
                           ErrorCode::NotFound,      ErrorCode::Conflict,               ErrorCode::SketchMissing};
  const char* wire[] = {"vault_not_found", "schema_validation_failed", "not_implemented", "db_error", "scan_error",
                        "write_error", "not_found", "conflict", "sketch_missing"};
  const char* member[] = {"VaultNotFound", "SchemaValidationFailed", "NotImplemented", "DbError", "ScanError",
                          "WriteError", "NotFound", "Conflict", "SketchMissing"};
  for (std::size_t i = 0; i < std::size(all); ++i) {
    EXPECT_EQ(wire_string(all[i]), wire[i]);
    EXPECT_EQ(member_name(all[i]), member[i]);
  }
}

}  // namespace
}  // namespace vellicord::protocol
