/*
 * Stores freeze and unfreeze events with one plain INSERT each, and lets other writers check that
 * an event id they were given names a stored row.
 */
#include "tables/freeze_event.h"

namespace vellicord::tables::freeze_event {

store::DbResult<void> insert(store::Connection& conn, std::string_view event_id, std::string_view page_id,
                             std::string_view event_kind, std::int64_t created_at) {
  return store::execute(conn,
                        "INSERT INTO freeze_event(event_id, page_id, event_kind, created_at) VALUES (?1, ?2, ?3, ?4)",
                        event_id, page_id, event_kind, created_at);
}

store::WriteResult<void> verify_exists(store::Connection& conn, std::string_view event_id) {
  auto count = store::query_int(conn, "SELECT COUNT(*) FROM freeze_event WHERE event_id = ?1", event_id);
  // A failed query comes back as a sqlite error, so unknown_freeze_event means the query ran and
  // counted 0 rows.
  if (!count) return std::unexpected(store::WriteError::sqlite(count.error()));
  if (*count == 0) return std::unexpected(store::WriteError::unknown_freeze_event(std::string(event_id)));
  return {};
}

}  // namespace vellicord::tables::freeze_event
