#include "store/vc.h"

namespace vellicord::store::vc {

DbResult<void> append(Connection& conn, std::string_view target_kind, std::string_view target_id,
                      std::string_view op, const std::optional<std::string>& before,
                      const std::optional<std::string>& after,
                      const std::optional<std::string>& authorizing_freeze_event_id) {
  return execute(conn,
                 "INSERT INTO vc(target_kind, target_id, op, before, after, at, authorizing_freeze_event_id) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, strftime('%s','now'), ?6)",
                 target_kind, target_id, op, before, after, authorizing_freeze_event_id);
}

std::expected<std::string, std::string> dump(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

WriteResult<void> append_json(Connection& conn, std::string_view target_kind, std::string_view target_id,
                              std::string_view op, const std::optional<nlohmann::ordered_json>& before,
                              const std::optional<nlohmann::ordered_json>& after,
                              const std::optional<std::string>& authorizing_freeze_event_id) {
  std::optional<std::string> before_text;
  std::optional<std::string> after_text;
  if (before) {
    auto t = dump(*before);
    if (!t) return std::unexpected(WriteError::json(t.error()));
    before_text = std::move(*t);
  }
  if (after) {
    auto t = dump(*after);
    if (!t) return std::unexpected(WriteError::json(t.error()));
    after_text = std::move(*t);
  }
  auto r = append(conn, target_kind, target_id, op, before_text, after_text, authorizing_freeze_event_id);
  if (!r) return std::unexpected(WriteError::sqlite(r.error()));
  return {};
}

}  // namespace vellicord::store::vc
