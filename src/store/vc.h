#pragma once
// The change journal, table `vc`: one appended row per durable change.
//
//   vc_id                        autoincrement; the journal's order
//   target_kind, target_id, op   what changed and how ("insert", "update",
//                                "delete")
//   before, after                compact JSON text of the record's JSON form
//                                before/after the change, or NULL
//   at                           strftime('%s','now') when the row is written
//   authorizing_freeze_event_id  the freeze event that allowed a change to a
//                                frozen page, or NULL
//   authorizing_action_id        never written
//
// Journal rule: a writer appends exactly one row per changed row of a
// journalled kind, in the same transaction as the change, so a failed append
// fails the whole change.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "store/sqlite.h"
#include "store/write_error.h"

namespace vellicord::store::vc {

inline constexpr std::string_view kInsert = "insert";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kDelete = "delete";

// Appends one journal row; `before`, `after` and the event id are bound as
// text, or NULL when absent.
DbResult<void> append(Connection& conn, std::string_view target_kind, std::string_view target_id,
                      std::string_view op, const std::optional<std::string>& before,
                      const std::optional<std::string>& after,
                      const std::optional<std::string>& authorizing_freeze_event_id);

// Compact JSON text of `value` (keys in the value's own order). Text that is
// not valid UTF-8 cannot be serialised; the serialiser's message is returned.
std::expected<std::string, std::string> dump(const nlohmann::ordered_json& value);

// append() with the JSON forms serialised by dump(). A serialisation failure
// is WriteError Json, a database failure WriteError Sqlite (or ForeignKey).
WriteResult<void> append_json(Connection& conn, std::string_view target_kind, std::string_view target_id,
                              std::string_view op, const std::optional<nlohmann::ordered_json>& before,
                              const std::optional<nlohmann::ordered_json>& after,
                              const std::optional<std::string>& authorizing_freeze_event_id = std::nullopt);

// Whether the journal holds a row of this kind, target and operation.
DbResult<bool> contains(Connection& conn, std::string_view target_kind, std::string_view target_id,
                        std::string_view op);

// One "update" row of the journal with both images present.
struct Update {
  std::string_view target_id;
  std::string_view before;
  std::string_view after;
};

// Visits every "update" row of `target_kind` whose before and after are both
// present, oldest first, until `visit` answers false. The texts are views of
// the current row, valid during the visit.
DbResult<void> for_each_update(Connection& conn, std::string_view target_kind,
                               const std::function<bool(const Update&)>& visit);

// The journal insert prepared once, for writers that append many rows in
// one call; each append behaves as append_json.
class Appender {
 public:
  static DbResult<Appender> prepare(Connection& conn);

  WriteResult<void> append_json(std::string_view target_kind, std::string_view target_id, std::string_view op,
                                const std::optional<nlohmann::ordered_json>& before,
                                const std::optional<nlohmann::ordered_json>& after,
                                const std::optional<std::string>& authorizing_freeze_event_id = std::nullopt);

  // Appends a row whose before and after are JSON texts already written
  // (text/json_text.h); absent ones are NULL. A database failure is
  // WriteError Sqlite.
  WriteResult<void> append_text(std::string_view target_kind, std::string_view target_id, std::string_view op,
                                std::optional<std::string_view> before, std::optional<std::string_view> after,
                                const std::optional<std::string>& authorizing_freeze_event_id = std::nullopt);

 private:
  explicit Appender(Statement stmt) : stmt_(std::move(stmt)) {}
  Statement stmt_;
};

}  // namespace vellicord::store::vc
