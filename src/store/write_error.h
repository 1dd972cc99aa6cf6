#pragma once
// A writer's error: a rule of a table's owner was violated, or the
// database or a JSON encoding failed underneath it. Its text() is what the
// command front end puts into the message.

#include <string>

#include "store/sqlite.h"

namespace vellicord::store {

struct WriteError {
  enum class Kind {
    ForeignKey,          // "foreign key violation: {}"
    Frozen,              // "frozen: {}"
    UnknownFreezeEvent,  // "unknown freeze event: {}"
    PageNotFound,        // "page not found: {}"
    CoverageContract,    // "coverage contract violation: {}"
    Sqlite,              // the database error's text
    Json,                // the JSON error's text
  };
  Kind kind = Kind::Sqlite;
  std::string detail;  // the description, id or JSON error text
  DbError db;          // set for Kind::Sqlite

  static WriteError foreign_key(std::string d) { return {Kind::ForeignKey, std::move(d), {}}; }
  static WriteError frozen(std::string d) { return {Kind::Frozen, std::move(d), {}}; }
  static WriteError unknown_freeze_event(std::string id) { return {Kind::UnknownFreezeEvent, std::move(id), {}}; }
  static WriteError page_not_found(std::string id) { return {Kind::PageNotFound, std::move(id), {}}; }
  static WriteError coverage_contract(std::string d) { return {Kind::CoverageContract, std::move(d), {}}; }
  static WriteError json(std::string text) { return {Kind::Json, std::move(text), {}}; }
  // A database failure; a violated foreign key becomes ForeignKey.
  static WriteError sqlite(DbError e);

  std::string text() const;
};

template <class T>
using WriteResult = std::expected<T, WriteError>;

// True when `e` is SQLITE_CONSTRAINT with a message mentioning a foreign key.
bool is_fk_violation(const DbError& e);

// Runs `write` inside a transaction of its own (a savepoint inside an open
// one) and commits it; a failure rolls it back.
template <class F>
WriteResult<void> write_in_transaction(Connection& conn, F&& write) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(WriteError::sqlite(tx.error()));
  auto written = write();
  if (!written) return written;  // rolled back when tx goes out of scope
  auto committed = tx->commit();
  if (!committed) return std::unexpected(WriteError::sqlite(committed.error()));
  return {};
}

}  // namespace vellicord::store
