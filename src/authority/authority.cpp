#include "authority/authority.h"

namespace vellicord::authority {

protocol::BlockedActionEntry blocked_action_from_row(const store::Statement& row) {
  return protocol::BlockedActionEntry{
      .action_id = row.text(0),
      .action_kind = row.text(1),
      .reason = row.text(2),
      .fingerprint = row.text(3),
      .payload_json = row.text(4),
      .status = row.text(5),
      .created_at = row.int64(6),
      .updated_at = row.int64(7),
      .applied_at = row.optional_int64(8),
  };
}

AuthorityResult<std::vector<protocol::BlockedActionEntry>> list_current_blocked_actions(store::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT action_id, action_kind, reason, fingerprint, payload_json, status, created_at, updated_at, applied_at "
      "FROM blocked_action WHERE status = 'current' ORDER BY updated_at DESC, action_id ASC");
  if (!stmt) return std::unexpected(AuthorityError::sqlite(stmt.error()));
  std::vector<protocol::BlockedActionEntry> actions;
  auto done = stmt->for_each([&](const store::Statement& row) { actions.push_back(blocked_action_from_row(row)); });
  if (!done) return std::unexpected(AuthorityError::sqlite(done.error()));
  return actions;
}

}  // namespace vellicord::authority
