/*
 * Keeps one diagnostic row per cluster and journals the whole row before and after each change.
 * upsert reads the stored row first, for the before image and the first creation time, then writes
 * and journals row by row; supersede takes its before image from the caller instead.
 * supersede_for_windows picks rows out of active() and hands them to supersede, with the read and
 * the writes in one transaction. One field list drives both reading rows and to_json, so a new
 * field also needs a place in the SELECT, the INSERT and the bound values.
 */
#include "tables/identity_diagnostic.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "store/list_column.h"
#include "store/row_fields.h"
#include "store/vc.h"
#include "text/fields_json.h"

namespace vellicord::tables {

namespace {

using text::field;
using text::field_list;

// The columns of identity_diagnostic (the lists as the JSON text of string
// arrays) and the keys of a row's JSON form.
constexpr auto kDiagnosticRowFields = field_list(
    field("cluster_id", &IdentityDiagnosticRow::cluster_id),
    field("decision_kind", &IdentityDiagnosticRow::decision_kind),
    field("reason", &IdentityDiagnosticRow::reason),
    field("proof_level", &IdentityDiagnosticRow::proof_level),
    field("outcome", &IdentityDiagnosticRow::outcome),
    field("candidate_labels", &IdentityDiagnosticRow::candidate_labels),
    field("normalized_labels", &IdentityDiagnosticRow::normalized_labels),
    field("related_page_ids", &IdentityDiagnosticRow::related_page_ids),
    field("support_window_ids", &IdentityDiagnosticRow::support_window_ids),
    field("evidence_fingerprint", &IdentityDiagnosticRow::evidence_fingerprint),
    field("status", &IdentityDiagnosticRow::status),
    field("created_at", &IdentityDiagnosticRow::created_at),
    field("updated_at", &IdentityDiagnosticRow::updated_at));

}  // namespace

nlohmann::ordered_json to_json(const IdentityDiagnosticRow& row) { return text::tree_of(kDiagnosticRowFields, row); }

namespace identity_diagnostic {

namespace {

// The thirteen columns in the order of the JSON form.
#define VELLICORD_DIAGNOSTIC_SELECT                                                                             \
  "SELECT cluster_id, decision_kind, reason, proof_level, outcome, candidate_labels, normalized_labels, "      \
  "related_page_ids, support_window_ids, evidence_fingerprint, status, created_at, updated_at "                 \
  "FROM identity_diagnostic "

// The literal must stay equal to kDiagnosticStatusActive, which the SQL does not refer to;
// otherwise rows written with that constant would no longer be found.
constexpr std::string_view kActiveSql =
    VELLICORD_DIAGNOSTIC_SELECT "WHERE status = 'active' ORDER BY cluster_id ASC";
// There is no status filter, so upsert also finds a superseded row and journals its return as an
// update, not an insert.
constexpr std::string_view kByClusterSql = VELLICORD_DIAGNOSTIC_SELECT "WHERE cluster_id = ?1";

#undef VELLICORD_DIAGNOSTIC_SELECT

}  // namespace

store::DbResult<std::vector<IdentityDiagnosticRow>> active(store::Connection& conn) {
  auto stmt = conn.prepare(kActiveSql);
  if (!stmt) return std::unexpected(stmt.error());
  return store::all_records(*stmt, kDiagnosticRowFields);
}

store::WriteResult<void> upsert(store::Connection& conn,
                                              std::span<const IdentityDiagnosticRow> rows) {
  // An empty span returns before a transaction is opened or a statement prepared.
  if (rows.empty()) return {};
  return store::write_in_transaction(conn, [&]() -> store::WriteResult<void> {
    auto stored = conn.prepare(kByClusterSql);
    if (!stored) return std::unexpected(store::WriteError::sqlite(stored.error()));
    // created_at is bound for a new row but is absent from the SET list, which is what preserves
    // the stored value on a conflict. A column added to the table has to be added to both lists.
    auto upsert = conn.prepare(
        "INSERT INTO identity_diagnostic(cluster_id, decision_kind, reason, proof_level, outcome, candidate_labels, "
        "normalized_labels, related_page_ids, support_window_ids, evidence_fingerprint, status, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
        "ON CONFLICT(cluster_id) DO UPDATE SET decision_kind = excluded.decision_kind, reason = excluded.reason, "
        "proof_level = excluded.proof_level, outcome = excluded.outcome, "
        "candidate_labels = excluded.candidate_labels, normalized_labels = excluded.normalized_labels, "
        "related_page_ids = excluded.related_page_ids, support_window_ids = excluded.support_window_ids, "
        "evidence_fingerprint = excluded.evidence_fingerprint, status = excluded.status, "
        "updated_at = excluded.updated_at");
    if (!upsert) return std::unexpected(store::WriteError::sqlite(upsert.error()));
    auto journal = store::vc::Appender::prepare(conn);
    if (!journal) return std::unexpected(store::WriteError::sqlite(journal.error()));
    for (const auto& row : rows) {
      // When a cluster_id occurs twice in rows, the second pass reads what the first one wrote:
      // the journal then shows an insert followed by an update whose before is the first entry's
      // after.
      stored->reset();
      stored->bind(1, row.cluster_id);
      auto found = store::next_record(*stored, kDiagnosticRowFields);
      if (!found) return std::unexpected(store::WriteError::sqlite(found.error()));
      const std::optional<IdentityDiagnosticRow> before = std::move(*found);
      // Ends the read before the same table is written.
      stored->reset();

      // The order here fixes the order of the results: (*lists)[0] to (*lists)[3] are bound to ?6
      // to ?9. A list that cannot be turned into JSON stops the batch before this row is written.
      auto lists = store::list_json_texts(
          {&row.candidate_labels, &row.normalized_labels, &row.related_page_ids, &row.support_window_ids});
      if (!lists) return std::unexpected(lists.error());
      upsert->reset();
      upsert->bind_all(row.cluster_id, row.decision_kind, row.reason, row.proof_level, row.outcome, (*lists)[0],
                       (*lists)[1], (*lists)[2], (*lists)[3], row.evidence_fingerprint, row.status, row.created_at,
                       row.updated_at);
      if (auto r = upsert->run(); !r) return std::unexpected(store::WriteError::sqlite(r.error()));

      IdentityDiagnosticRow after = row;
      // Mirrors the SET list, so the journal shows what the table holds. With a stored created_at
      // of 100 and an incoming row with created_at and updated_at 200, the stored and journalled
      // row has created_at 100 and updated_at 200.
      if (before) after.created_at = before->created_at;
      std::optional<nlohmann::ordered_json> before_json;
      if (before) before_json = to_json(*before);
      auto j = journal->append_json("identity_diagnostic", row.cluster_id, before ? store::vc::kUpdate : store::vc::kInsert,
                                    before_json, to_json(after));
      if (!j) return j;
    }
    return {};
  });
}

store::WriteResult<void> supersede(store::Connection& conn,
                                                 std::span<const IdentityDiagnosticRow> rows,
                                                 std::int64_t now) {
  if (rows.empty()) return {};
  return store::write_in_transaction(conn, [&]() -> store::WriteResult<void> {
    // The status is a literal in the SQL while the journal's after image uses
    // kDiagnosticStatusSuperseded; the two must agree, or the journal would differ from the table.
    auto update =
        conn.prepare("UPDATE identity_diagnostic SET status = 'superseded', updated_at = ?2 WHERE cluster_id = ?1");
    if (!update) return std::unexpected(store::WriteError::sqlite(update.error()));
    auto journal = store::vc::Appender::prepare(conn);
    if (!journal) return std::unexpected(store::WriteError::sqlite(journal.error()));
    for (const auto& row : rows) {
      update->reset();
      update->bind_all(row.cluster_id, now);
      if (auto r = update->run(); !r) return std::unexpected(store::WriteError::sqlite(r.error()));
      // Nothing is read back here: before is the row as given and after is a copy with two fields
      // changed. A row that was altered since it was read would put a wrong before image into the
      // journal.
      IdentityDiagnosticRow after = row;
      after.status = kDiagnosticStatusSuperseded;
      after.updated_at = now;
      auto j = journal->append_json("identity_diagnostic", row.cluster_id, store::vc::kUpdate, to_json(row),
                                    to_json(after));
      if (!j) return j;
    }
    return {};
  });
}

store::WriteResult<void> supersede_for_windows(store::Connection& conn,
                                                             std::span<const std::string> window_ids,
                                                             std::int64_t now) {
  if (window_ids.empty()) return {};
  // The set holds views into the strings of window_ids, so these must stay unchanged until the
  // call returns.
  const std::unordered_set<std::string_view> windows(window_ids.begin(), window_ids.end());
  return store::write_in_transaction(conn, [&]() -> store::WriteResult<void> {
    // Reading inside the transaction keeps the rows passed to supersede equal to the stored ones,
    // as its before images require.
    auto stored = active(conn);
    if (!stored) return std::unexpected(store::WriteError::sqlite(stored.error()));
    std::vector<IdentityDiagnosticRow> touched;
    for (auto& row : *stored) {
      // One shared window is enough: a row supported by w1 and w2 is touched when the given ids
      // are w2 and w9. A row without support windows is left alone.
      if (std::ranges::any_of(row.support_window_ids, [&](const std::string& w) { return windows.contains(w); })) {
        touched.push_back(std::move(row));
      }
    }
    // supersede calls write_in_transaction again inside this one, so that helper has to accept
    // nesting. With no row touched, supersede returns success at once.
    return supersede(conn, touched, now);
  });
}

}  // namespace identity_diagnostic
}  // namespace vellicord::tables
