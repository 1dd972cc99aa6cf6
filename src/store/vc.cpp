/*
 * Writes and reads rows of the change journal. Single appends and the reusable Appender run the
 * same INSERT, and both JSON entry points first turn their values into text through one shared
 * helper, so a value that cannot be serialised fails before the row is written. Failures come back
 * as values, with serialiser errors kept apart from database errors in the functions that return
 * WriteResult. No transaction is opened here, so the caller's transaction is what ties a journal
 * row to the change it records.
 */
#include "store/vc.h"

#include <nlohmann/json.hpp>

namespace vellicord::store::vc {

namespace {

// The placeholders are numbered, so append() and Appender::append_text() must both pass their six
// values in this order. The time is computed by SQLite, which is why no parameter carries it.
constexpr std::string_view kAppendSql =
    "INSERT INTO vc(target_kind, target_id, op, before, after, at, authorizing_freeze_event_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, strftime('%s','now'), ?6)";

// The JSON texts of before and after, absent ones as nullopt.
WriteResult<std::pair<std::optional<std::string>, std::optional<std::string>>> dump_both(
    const std::optional<nlohmann::ordered_json>& before, const std::optional<nlohmann::ordered_json>& after) {
  std::pair<std::optional<std::string>, std::optional<std::string>> out;
  if (before) {
    // The before value is serialised first, so when both values are bad the error returned is the
    // one for before.
    auto t = dump(*before);
    if (!t) return std::unexpected(WriteError::json(t.error()));
    out.first = std::move(*t);
  }
  if (after) {
    auto t = dump(*after);
    if (!t) return std::unexpected(WriteError::json(t.error()));
    out.second = std::move(*t);
  }
  return out;
}

}  // namespace

DbResult<void> append(Connection& conn, std::string_view target_kind, std::string_view target_id,
                      std::string_view op, const std::optional<std::string>& before,
                      const std::optional<std::string>& after,
                      const std::optional<std::string>& authorizing_freeze_event_id) {
  return execute(conn, kAppendSql, target_kind, target_id, op, before, after, authorizing_freeze_event_id);
}

std::expected<std::string, std::string> dump(const nlohmann::ordered_json& value) {
  try {
    // With its default settings the serialiser throws on invalid UTF-8; the catch turns that into
    // a returned message so that callers need no exception handling.
    return value.dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

WriteResult<void> append_json(Connection& conn, std::string_view target_kind, std::string_view target_id,
                              std::string_view op, const std::optional<nlohmann::ordered_json>& before,
                              const std::optional<nlohmann::ordered_json>& after,
                              const std::optional<std::string>& authorizing_freeze_event_id) {
  auto texts = dump_both(before, after);
  if (!texts) return std::unexpected(texts.error());
  auto r = append(conn, target_kind, target_id, op, texts->first, texts->second, authorizing_freeze_event_id);
  if (!r) return std::unexpected(WriteError::sqlite(r.error()));
  return {};
}

DbResult<Appender> Appender::prepare(Connection& conn) {
  auto stmt = conn.prepare(kAppendSql);
  if (!stmt) return std::unexpected(stmt.error());
  return Appender(std::move(*stmt));
}

WriteResult<void> Appender::append_text(std::string_view target_kind, std::string_view target_id,
                                        std::string_view op, std::optional<std::string_view> before,
                                        std::optional<std::string_view> after,
                                        const std::optional<std::string>& authorizing_freeze_event_id) {
  stmt_.reset();
  // SQLite rejects new bindings on a statement that has been stepped and not reset, hence the
  // reset before binding. The outcome of the run is held in r across the second reset, so the
  // error returned below is the insert's own.
  stmt_.bind_all_borrowed(target_kind, target_id, op, before, after, authorizing_freeze_event_id);
  auto r = stmt_.run();
  stmt_.reset();
  if (!r) return std::unexpected(WriteError::sqlite(r.error()));
  return {};
}

WriteResult<void> Appender::append_json(std::string_view target_kind, std::string_view target_id,
                                        std::string_view op, const std::optional<nlohmann::ordered_json>& before,
                                        const std::optional<nlohmann::ordered_json>& after,
                                        const std::optional<std::string>& authorizing_freeze_event_id) {
  auto texts = dump_both(before, after);
  if (!texts) return std::unexpected(texts.error());
  // The optional strings convert to optional views here; texts owns the characters and outlives
  // the call.
  return append_text(target_kind, target_id, op, texts->first, texts->second, authorizing_freeze_event_id);
}

DbResult<bool> contains(Connection& conn, std::string_view target_kind, std::string_view target_id,
                        std::string_view op) {
  // COUNT(*) yields a row even when nothing matches, so an absent entry reads as 0 and not as a
  // missing result.
  auto count = query_int(conn, "SELECT COUNT(*) FROM vc WHERE target_kind = ?1 AND target_id = ?2 AND op = ?3",
                         target_kind, target_id, op);
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

DbResult<void> for_each_update(Connection& conn, std::string_view target_kind,
                               const std::function<bool(const Update&)>& visit) {
  auto stmt = conn.prepare(
      "SELECT target_id, before, after FROM vc WHERE target_kind = ?1 AND op = 'update' "
      "AND before IS NOT NULL AND after IS NOT NULL ORDER BY vc_id ASC");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, target_kind);
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // The end of the rows is tested before the columns are read, so visit never sees a finished
    // statement. Running out of rows and a visitor answering false both return success; a caller
    // that must tell them apart has to record it in the visitor.
    if (!*row || !visit(Update{stmt->text_view(0), stmt->text_view(1), stmt->text_view(2)})) return {};
  }
}

}  // namespace vellicord::store::vc
