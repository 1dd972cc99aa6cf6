#pragma once
// The error of every claim coverage module: the planning input, the
// identifiers, the proposal checks and the coverage tables.

#include <expected>
#include <string>

#include "store/sqlite.h"
#include "store/write_error.h"

namespace vellicord::evidence::claim_coverage {

struct ClaimCoverageError {
  enum class Kind {
    Sqlite,        // db
    Write,         // write
    Json,          // detail: the JSON error's text
    PageNotFound,  // detail: the page id
  };
  Kind kind = Kind::Sqlite;
  std::string detail;
  store::WriteError write;
  store::DbError db;

  static ClaimCoverageError sqlite(store::DbError e) { return {Kind::Sqlite, {}, {}, std::move(e)}; }
  // A failed write: a database failure underneath it stays Sqlite, every
  // other rule it broke is Write.
  static ClaimCoverageError from_write(store::WriteError e) {
    if (e.kind == store::WriteError::Kind::Sqlite) return sqlite(std::move(e.db));
    return {Kind::Write, {}, std::move(e), {}};
  }
  static ClaimCoverageError json(std::string text) { return {Kind::Json, std::move(text), {}, {}}; }
  static ClaimCoverageError page_not_found(std::string id) { return {Kind::PageNotFound, std::move(id), {}, {}}; }
};

template <class T>
using CoverageResult = std::expected<T, ClaimCoverageError>;

}  // namespace vellicord::evidence::claim_coverage
