#pragma once
// Page freezing and the blocked actions kept for the user's review.
//
// blocked_action: action_id, action_kind, reason, fingerprint, payload_json,
// status ("current" | "applied" | "expired"), created_at, updated_at,
// applied_at. At most one "current" row per (action_kind, fingerprint).

#include <expected>
#include <string>
#include <vector>

#include "protocol/authority_records.h"
#include "store/sqlite.h"
#include "store/write_error.h"

namespace vellicord::authority {

struct AuthorityError {
  enum class Kind { PageNotFound, ActionNotFound, StaleAction, Write, Sqlite, Json };
  Kind kind = Kind::Sqlite;
  std::string detail;  // page id, action id or JSON error text
  store::WriteError write;
  store::DbError db;

  static AuthorityError sqlite(store::DbError e) { return {Kind::Sqlite, {}, {}, std::move(e)}; }
};

template <class T>
using AuthorityResult = std::expected<T, AuthorityError>;

// Every current action, most recently updated first, then by action id.
AuthorityResult<std::vector<protocol::BlockedActionEntry>> list_current_blocked_actions(store::Connection& conn);

// Reads a row selected as "action_id, action_kind, reason, fingerprint,
// payload_json, status, created_at, updated_at, applied_at".
protocol::BlockedActionEntry blocked_action_from_row(const store::Statement& row);

}  // namespace vellicord::authority
