#pragma once
// The record of every freeze and unfreeze of a page, table `freeze_event`:
// the only way a page's frozen flag changes.
//
//   event_id (key), page_id, event_kind ("freeze" | "unfreeze"), created_at
//
// Events are never journalled themselves: the page row they authorise is,
// naming the event.

#include <cstdint>
#include <string_view>

#include "store/sqlite.h"
#include "store/write_error.h"

namespace vellicord::tables::freeze_event {

// Inside the caller's transaction: records one event.
store::DbResult<void> insert(store::Connection& conn, std::string_view event_id, std::string_view page_id,
                             std::string_view event_kind, std::int64_t created_at);

// UnknownFreezeEvent carrying the id when no freeze_event row has it.
store::WriteResult<void> verify_exists(store::Connection& conn, std::string_view event_id);

}  // namespace vellicord::tables::freeze_event
