#pragma once
// Page freezing and the blocked actions kept for the user's review.
//
// freeze_event: event_id, page_id, event_kind ("freeze" | "unfreeze"),
// created_at. A page's frozen flag changes only together with a new event,
// and the page's journal row names it (tables/page_manifest enforces the rule).
//
// Event id: "freeze-" + BLAKE3 hex of the plain text
//   "{page_id}\0{event_kind}\0{unix seconds}\0{unix nanoseconds}"
// (numbers in decimal). The nanosecond reading makes two events of one page
// and kind within the same second distinct.
//
// blocked_action: action_id, action_kind, reason, fingerprint, payload_json,
// status ("current" | "applied" | "expired"), created_at, updated_at,
// applied_at.
//
// Action id: "act-" + BLAKE3 hex of "{action_kind}\0{fingerprint}". It
// depends on nothing else, so recording the same decision again updates the
// same row (and makes it current again).
//
// Scope: a payload names the thing it is about (see action_payload_scope).
// At most one action per (action_kind, scope) is current: recording a new
// one expires the others. Nothing deletes blocked actions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/authority_records.h"
#include "store/sqlite.h"
#include "store/write_error.h"
#include "tables/page_manifest.h"

namespace vellicord::authority {

inline constexpr std::string_view kFreeze = "freeze";
inline constexpr std::string_view kUnfreeze = "unfreeze";

inline constexpr std::string_view kStatusCurrent = "current";
inline constexpr std::string_view kStatusApplied = "applied";
inline constexpr std::string_view kStatusExpired = "expired";

struct AuthorityError {
  enum class Kind { PageNotFound, ActionNotFound, StaleAction, Write, Sqlite, Json };
  Kind kind = Kind::Sqlite;
  std::string detail;  // page id, action id or JSON error text
  store::WriteError write;
  store::DbError db;

  static AuthorityError page_not_found(std::string page_id) { return {Kind::PageNotFound, std::move(page_id), {}, {}}; }
  static AuthorityError action_not_found(std::string id) { return {Kind::ActionNotFound, std::move(id), {}, {}}; }
  static AuthorityError stale_action(std::string id) { return {Kind::StaleAction, std::move(id), {}, {}}; }
  static AuthorityError from_write(store::WriteError e) { return {Kind::Write, {}, std::move(e), {}}; }
  static AuthorityError sqlite(store::DbError e) { return {Kind::Sqlite, {}, {}, std::move(e)}; }
  static AuthorityError json(std::string text) { return {Kind::Json, std::move(text), {}, {}}; }
};

template <class T>
using AuthorityResult = std::expected<T, AuthorityError>;

// --- Freezing ------------------------------------------------------------------

// What a freeze command did: the new event and the page as written.
struct FreezeChange {
  std::string event_id;
  std::string event_kind;
  tables::Page page;
};

// The event id for the given readings of the clock.
std::string freeze_event_id(std::string_view page_id, std::string_view event_kind, std::int64_t unix_secs,
                            std::int64_t unix_nanos);

// One transaction: reads the page (PageNotFound, nothing written, when it is
// missing), records a freeze_event of `event_kind` and rewrites the page with
// `frozen` and updated_at = the event's time through the page upsert, naming
// the event, so the page's journal row carries it. Setting the flag it
// already has is allowed and records an event all the same.
AuthorityResult<FreezeChange> set_frozen(store::Connection& conn, std::string_view page_id,
                                         std::string_view event_kind, bool frozen);

// set_frozen with "freeze" and the flag set.
AuthorityResult<FreezeChange> freeze_page(store::Connection& conn, std::string_view page_id);
// set_frozen with "unfreeze" and the flag clear.
AuthorityResult<FreezeChange> unfreeze_page(store::Connection& conn, std::string_view page_id);

// --- Blocked actions -----------------------------------------------------------

// A change the authority policy refused, as a caller records it.
struct BlockedActionInput {
  std::string action_kind;  // e.g. the policy reason "page_update"
  std::string reason;       // the category, e.g. "policy"
  std::string fingerprint;  // the decision fingerprint, computed by the caller
  nlohmann::json payload;   // describes the blocked change; stored as canonical JSON
};

std::string action_id(std::string_view action_kind, std::string_view fingerprint);

// The first rule that applies:
//   "page_id" is a string                                  -> "page:{page_id}"
//   "canonical_page_id" and "loser_page_id" are strings    -> "structural-repair:{canonical}:{loser}"
//   "merge_page_ids" is an array with a string element     -> "merge:{ids}", its string elements
//                                                             sorted byte-wise, deduplicated, joined by ","
// otherwise (a non-object payload included) no scope.
std::optional<std::string> action_payload_scope(const nlohmann::json& payload);

// One transaction: inserts the action as current, or, when its id exists,
// makes it current again with the new reason, payload and updated_at
// (created_at and fingerprint are kept, applied_at is cleared). When the
// payload has a scope, every other current action of the same kind whose
// stored payload has the same scope is expired; a stored payload that does
// not parse is left alone. Returns the action as stored. A payload that is
// not representable as canonical JSON is a Json error, nothing written.
AuthorityResult<protocol::BlockedActionEntry> upsert_current_blocked_action(store::Connection& conn,
                                                                            const BlockedActionInput& input);

// Every current action, most recently updated first, then by action id.
AuthorityResult<std::vector<protocol::BlockedActionEntry>> list_current_blocked_actions(store::Connection& conn);

AuthorityResult<std::optional<protocol::BlockedActionEntry>> blocked_action_by_id(store::Connection& conn,
                                                                                  std::string_view action_id);

// True when the action exists, is "applied", and has this fingerprint.
AuthorityResult<bool> applied_action_matches(store::Connection& conn, std::string_view action_id,
                                             std::string_view fingerprint);

// One transaction: the action must exist (ActionNotFound) and be current
// with `expected_fingerprint` (StaleAction otherwise, row unchanged); it is
// then marked applied with applied_at = updated_at = now. The check and the
// update share the transaction, so an action is never applied twice.
AuthorityResult<protocol::BlockedActionEntry> mark_action_applied(store::Connection& conn, std::string_view action_id,
                                                                  std::string_view expected_fingerprint);

// Applies the action with its own stored fingerprint (ActionNotFound when
// there is none) and returns it as applied.
AuthorityResult<protocol::BlockedActionEntry> apply_current_action(store::Connection& conn,
                                                                   std::string_view action_id);

}  // namespace vellicord::authority
