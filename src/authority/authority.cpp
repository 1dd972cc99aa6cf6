/*
 * Records when pages are frozen or unfrozen, and keeps the blocked_action rows that wait to be
 * applied. A freeze change writes an event row and the page row in one transaction. A blocked
 * action starts as current, then becomes applied through mark_action_applied or expired when
 * another action of its kind and scope is upserted; upserting it again makes it current once more.
 * Action ids are digests of kind and fingerprint, so a repeated report finds its old row. Failures
 * come back as AuthorityError values, and writes count only once the commit at the end of each
 * function succeeds.
 */
#include "authority/authority.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <utility>

#include "store/blake3.h"
#include "store/clock.h"
#include "store/fingerprint.h"
#include "tables/freeze_event.h"
#include "tables/page_manifest.h"

namespace vellicord::authority {

namespace {

// Rows of this query and of the one in list_current_blocked_actions both go to
// blocked_action_from_row, so the two column lists must stay the same.
constexpr std::string_view kSelectAction =
    "SELECT action_id, action_kind, reason, fingerprint, payload_json, status, created_at, updated_at, applied_at "
    "FROM blocked_action WHERE action_id = ?1";

// Nanoseconds since the Unix epoch; a clock set before the epoch gives 0.
std::int64_t now_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<std::int64_t>(nanos);
}

// blake3_hex of the parts joined by NUL characters.
std::string nul_joined_digest(std::initializer_list<std::string_view> parts) {
  // The separator keeps part boundaries in the digest: "ab","c" and "a","bc" hash differently.
  std::string text;
  // A flag, not a test for empty text, decides on the separator, so an empty first part still
  // counts: "" and "a" give NUL followed by "a", not plain "a".
  bool first = true;
  for (const auto part : parts) {
    if (!first) text.push_back('\0');
    first = false;
    text.append(part);
  }
  return store::blake3_hex(text);
}

}  // namespace

// --- Freezing ------------------------------------------------------------------

std::string freeze_event_id(std::string_view page_id, std::string_view event_kind, std::int64_t unix_secs,
                            std::int64_t unix_nanos) {
  const std::string secs = std::to_string(unix_secs);
  const std::string nanos = std::to_string(unix_nanos);
  // The time is part of the id, so freezing the same page again later gives a new event id, while
  // equal arguments give the same one.
  return "freeze-" + nul_joined_digest({page_id, event_kind, secs, nanos});
}

// The present state is not looked at: freezing a frozen page still adds an event and moves
// updated_at. event_kind and frozen are not checked against each other; freeze_page and
// unfreeze_page pass the matching pairs.
AuthorityResult<FreezeChange> set_frozen(store::Connection& conn, std::string_view page_id,
                                         std::string_view event_kind, bool frozen) {
  // Begun before the read because the whole page row is written back below; a change made by
  // another writer between read and write would otherwise be overwritten.
  auto tx = store::Transaction::begin(conn);
  if (!tx) return std::unexpected(AuthorityError::sqlite(tx.error()));
  auto stored = tables::page_manifest::fetch_by_id(conn, page_id);
  if (!stored) return std::unexpected(AuthorityError::sqlite(stored.error()));
  if (!*stored) return std::unexpected(AuthorityError::page_not_found(std::string(page_id)));

  // Read once, so the event id, the event row and the page's updated_at all carry the same second.
  const std::int64_t secs = store::now_secs();
  const std::int64_t nanos = now_nanos();
  FreezeChange change{freeze_event_id(page_id, event_kind, secs, nanos), std::string(event_kind),
                      std::move(**stored)};
  auto inserted = tables::freeze_event::insert(conn, change.event_id, page_id, event_kind, secs);
  if (!inserted) return std::unexpected(AuthorityError::sqlite(inserted.error()));

  change.page.frozen = frozen;
  change.page.updated_at = secs;
  // The write is given the id of the event inserted just above, and both rows are committed
  // together.
  auto written = tables::page_manifest::upsert_in_tx(conn, change.page, change.event_id);
  if (!written) return std::unexpected(AuthorityError::from_write(written.error()));
  auto committed = tx->commit();
  if (!committed) return std::unexpected(AuthorityError::sqlite(committed.error()));
  return change;
}

AuthorityResult<FreezeChange> freeze_page(store::Connection& conn, std::string_view page_id) {
  return set_frozen(conn, page_id, kFreeze, true);
}

AuthorityResult<FreezeChange> unfreeze_page(store::Connection& conn, std::string_view page_id) {
  return set_frozen(conn, page_id, kUnfreeze, false);
}

// --- Blocked actions -----------------------------------------------------------

std::string action_id(std::string_view action_kind, std::string_view fingerprint) {
  // Reason and payload stay out of the id, so a report that differs only in those updates the
  // existing row in upsert_current_blocked_action.
  return "act-" + nul_joined_digest({action_kind, fingerprint});
}

// Names what an action is about, so that a newer action can replace an older one on the same
// subject. The first form that fits wins: page_id, then the canonical and loser pair, then the
// merge list. A payload with page_id "p1" and a merge list gives "page:p1". With no usable member
// there is no scope.
std::optional<std::string> action_payload_scope(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto string_member = [&](const char* key) -> const nlohmann::json* {
    const auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? &*it : nullptr;
  };
  if (const auto* page_id = string_member("page_id")) return "page:" + page_id->get<std::string>();
  const auto* canonical = string_member("canonical_page_id");
  const auto* loser = string_member("loser_page_id");
  // Both ids are needed; with just one, the merge list is tried next. Order counts: swapping
  // canonical and loser gives another scope.
  if (canonical && loser) {
    return "structural-repair:" + canonical->get<std::string>() + ":" + loser->get<std::string>();
  }
  const auto merge = payload.find("merge_page_ids");
  if (merge != payload.end() && merge->is_array()) {
    std::vector<std::string> ids;
    for (const auto& id : *merge) {
      if (id.is_string()) ids.push_back(id.get<std::string>());
    }
    // Sorted first because unique drops only neighbouring duplicates. The list ["b", "a", "b", 3]
    // loses its number above and ends as "merge:a,b", whatever order the ids came in.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (!ids.empty()) {
      std::string scope = "merge:";
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) scope.push_back(',');
        scope += ids[i];
      }
      return scope;
    }
  }
  return std::nullopt;
}

AuthorityResult<std::optional<protocol::BlockedActionEntry>> blocked_action_by_id(store::Connection& conn,
                                                                                  std::string_view action_id) {
  auto stmt = conn.prepare(kSelectAction);
  if (!stmt) return std::unexpected(AuthorityError::sqlite(stmt.error()));
  stmt->bind(1, action_id);
  auto found = stmt->step();
  if (!found) return std::unexpected(AuthorityError::sqlite(found.error()));
  // No such row is an empty optional, not an error; callers decide whether that is a failure. Rows
  // of any status are found.
  if (!*found) return std::optional<protocol::BlockedActionEntry>();
  auto action = protocol::blocked_action_from_row(*stmt);
  if (!action) return std::unexpected(AuthorityError::sqlite(std::move(action.error())));
  return std::optional<protocol::BlockedActionEntry>(std::move(*action));
}

namespace {

// Reads back an action this module has just written; its absence can only
// mean another writer removed it, and is reported as not found.
AuthorityResult<protocol::BlockedActionEntry> read_back(store::Connection& conn, std::string_view id) {
  auto action = blocked_action_by_id(conn, id);
  if (!action) return std::unexpected(action.error());
  if (!*action) return std::unexpected(AuthorityError::action_not_found(std::string(id)));
  return std::move(**action);
}

// Expires every other current action of `action_kind` whose stored payload
// has `scope`. Inside the caller's transaction.
AuthorityResult<void> expire_same_scope_in_tx(store::Connection& conn, std::string_view action_kind,
                                              std::string_view keep_id, std::string_view scope, std::int64_t now) {
  // The scope is not a column but is worked out from each payload, so the query narrows by kind
  // and status and the callback compares scopes. Excluding keep_id stops the action just written
  // from expiring itself.
  auto stmt = conn.prepare(
      "SELECT action_id, payload_json FROM blocked_action WHERE action_kind = ?1 AND status = 'current' "
      "AND action_id != ?2");
  if (!stmt) return std::unexpected(AuthorityError::sqlite(stmt.error()));
  stmt->bind_all(action_kind, keep_id);
  // Ids are gathered first and updated after the loop, so the query is not walking rows while they
  // change.
  std::vector<std::string> superseded;
  auto read = stmt->for_each([&](const store::Statement& row) {
    // Parsing without exceptions: a payload that is not valid JSON is passed over and its row
    // stays current.
    const auto payload = nlohmann::json::parse(row.text(1), nullptr, false);
    if (payload.is_discarded()) return;
    if (action_payload_scope(payload) == scope) superseded.push_back(row.text(0));
  });
  if (!read) return std::unexpected(AuthorityError::sqlite(read.error()));
  for (const auto& id : superseded) {
    auto expired = store::execute(
        conn, "UPDATE blocked_action SET status = 'expired', updated_at = ?2 WHERE action_id = ?1 AND status = 'current'",
        id, now);
    if (!expired) return std::unexpected(AuthorityError::sqlite(expired.error()));
  }
  return {};
}

}  // namespace

// Makes the action current and expires its rivals. For one kind, page "p1" reported with
// fingerprint f1 and then f2 gives two ids with scope "page:p1"; the second call expires the first
// row.
AuthorityResult<protocol::BlockedActionEntry> upsert_current_blocked_action(store::Connection& conn,
                                                                            const BlockedActionInput& input) {
  // Done before the transaction begins, so a payload that cannot be serialized changes nothing.
  auto payload_json = store::fingerprint::canonical_json(input.payload);
  if (!payload_json) return std::unexpected(AuthorityError::json(payload_json.error().message));
  const std::string id = action_id(input.action_kind, input.fingerprint);
  const std::int64_t now = store::now_secs();

  auto tx = store::Transaction::begin(conn);
  if (!tx) return std::unexpected(AuthorityError::sqlite(tx.error()));
  // On a conflict created_at keeps its first value. An action created at 100, applied at 150 and
  // reported again at 200 becomes current with created_at 100, updated_at 200 and no applied_at.
  auto upserted = store::execute(
      conn,
      "INSERT INTO blocked_action( action_id, action_kind, reason, fingerprint, payload_json, status, created_at, "
      "updated_at, applied_at ) VALUES (?1, ?2, ?3, ?4, ?5, 'current', ?6, ?6, NULL) ON CONFLICT(action_id) DO "
      "UPDATE SET reason = excluded.reason, payload_json = excluded.payload_json, status = 'current', updated_at = "
      "excluded.updated_at, applied_at = NULL",
      id, input.action_kind, input.reason, input.fingerprint, *payload_json, now);
  if (!upserted) return std::unexpected(AuthorityError::sqlite(upserted.error()));
  // An action without a scope expires nothing.
  if (const auto scope = action_payload_scope(input.payload)) {
    auto expired = expire_same_scope_in_tx(conn, input.action_kind, id, *scope, now);
    if (!expired) return std::unexpected(expired.error());
  }
  auto committed = tx->commit();
  if (!committed) return std::unexpected(AuthorityError::sqlite(committed.error()));
  return read_back(conn, id);
}

// Newest update first; action_id settles ties, so the order is the same on each call. A row that
// cannot be decoded returns its error rather than being left out.
AuthorityResult<std::vector<protocol::BlockedActionEntry>> list_current_blocked_actions(store::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT action_id, action_kind, reason, fingerprint, payload_json, status, created_at, updated_at, applied_at "
      "FROM blocked_action WHERE status = 'current' ORDER BY updated_at DESC, action_id ASC");
  if (!stmt) return std::unexpected(AuthorityError::sqlite(stmt.error()));
  std::vector<protocol::BlockedActionEntry> actions;
  auto done = stmt->for_each([&](const store::Statement& row) -> store::DbResult<void> {
    auto action = protocol::blocked_action_from_row(row);
    if (!action) return std::unexpected(std::move(action.error()));
    actions.push_back(std::move(*action));
    return {};
  });
  if (!done) return std::unexpected(AuthorityError::sqlite(done.error()));
  return actions;
}

// A missing action gives false, not an error. So does one that was applied and then reported
// again, since the upsert made it current.
AuthorityResult<bool> applied_action_matches(store::Connection& conn, std::string_view action_id,
                                             std::string_view fingerprint) {
  auto action = blocked_action_by_id(conn, action_id);
  if (!action) return std::unexpected(action.error());
  return *action && (*action)->status == kStatusApplied && (*action)->fingerprint == fingerprint;
}

AuthorityResult<protocol::BlockedActionEntry> mark_action_applied(store::Connection& conn, std::string_view action_id,
                                                                  std::string_view expected_fingerprint) {
  // The check and the update share a transaction, so the row judged current is the row that gets
  // marked.
  auto tx = store::Transaction::begin(conn);
  if (!tx) return std::unexpected(AuthorityError::sqlite(tx.error()));
  auto action = blocked_action_by_id(conn, action_id);
  if (!action) return std::unexpected(action.error());
  if (!*action) return std::unexpected(AuthorityError::action_not_found(std::string(action_id)));
  // A second call for the same action ends here as stale, because the first left it applied.
  if ((*action)->status != kStatusCurrent || (*action)->fingerprint != expected_fingerprint) {
    return std::unexpected(AuthorityError::stale_action(std::string(action_id)));
  }
  auto applied = store::execute(
      conn, "UPDATE blocked_action SET status = 'applied', applied_at = ?2, updated_at = ?2 WHERE action_id = ?1",
      action_id, store::now_secs());
  if (!applied) return std::unexpected(AuthorityError::sqlite(applied.error()));
  auto committed = tx->commit();
  if (!committed) return std::unexpected(AuthorityError::sqlite(committed.error()));
  return read_back(conn, action_id);
}

// Applies an action whose fingerprint the caller does not hold, taking it from the stored row.
// Status is left to mark_action_applied, which reads the row again, so an expired or applied
// action comes back as stale.
AuthorityResult<protocol::BlockedActionEntry> apply_current_action(store::Connection& conn,
                                                                   std::string_view action_id) {
  auto action = blocked_action_by_id(conn, action_id);
  if (!action) return std::unexpected(action.error());
  if (!*action) return std::unexpected(AuthorityError::action_not_found(std::string(action_id)));
  return mark_action_applied(conn, action_id, (*action)->fingerprint);
}

}  // namespace vellicord::authority
