/*
 * Keeps one row per page with the readiness verdict and the counts behind it, and journals each
 * replacement. Nothing here works out the verdict: the caller hands over a finished row. replace
 * fetches the old row, upserts the new one and writes both as JSON text to the journal within one
 * transaction. The field list drives the JSON form and the reading of rows, so it has to stay in
 * step with the SQL.
 */
#include "tables/page_evidence_readiness.h"

#include <nlohmann/json.hpp>

#include "store/row_fields.h"
#include "store/vc.h"
#include "text/fields_json.h"

namespace vellicord::tables {

namespace {

using text::field;
using text::field_list;

// The columns of page_evidence_readiness and the keys of a row's JSON form.
constexpr auto kReadinessRowFields = field_list(
    field("page_id", &PageEvidenceReadinessRow::page_id),
    field("ready", &PageEvidenceReadinessRow::ready),
    field("candidate_count", &PageEvidenceReadinessRow::candidate_count),
    field("citeable_count", &PageEvidenceReadinessRow::citeable_count),
    field("primary_count", &PageEvidenceReadinessRow::primary_count),
    field("shared_primary_count", &PageEvidenceReadinessRow::shared_primary_count),
    field("background_count", &PageEvidenceReadinessRow::background_count),
    field("boundary_count", &PageEvidenceReadinessRow::boundary_count),
    field("weak_count", &PageEvidenceReadinessRow::weak_count),
    field("ambiguous_count", &PageEvidenceReadinessRow::ambiguous_count),
    field("dominant_reason", &PageEvidenceReadinessRow::dominant_reason),
    field("readiness_fingerprint", &PageEvidenceReadinessRow::readiness_fingerprint),
    field("verifier_version", &PageEvidenceReadinessRow::verifier_version),
    field("updated_at", &PageEvidenceReadinessRow::updated_at));

}  // namespace

nlohmann::ordered_json to_json(const PageEvidenceReadinessRow& row) { return text::tree_of(kReadinessRowFields, row); }

// Returns no status: a failure stays in the writer, so the caller has to check out.error() before
// using the text, as replace does.
void write_json(text::JsonWriter& out, const PageEvidenceReadinessRow& row) {
  text::write_object(out, kReadinessRowFields, row);
}

namespace page_evidence_readiness {

store::DbResult<std::optional<PageEvidenceReadinessRow>> fetch(store::Connection& conn, std::string_view page_id) {
  auto stmt = conn.prepare(
      "SELECT page_id, ready, candidate_count, citeable_count, primary_count, shared_primary_count, "
      "background_count, boundary_count, weak_count, ambiguous_count, dominant_reason, readiness_fingerprint, "
      "verifier_version, updated_at FROM page_evidence_readiness WHERE page_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  return store::next_record(*stmt, kReadinessRowFields);
}

// The old row is fetched inside the transaction and before the upsert, which overwrites it; its
// presence decides between insert and update in the journal.
store::WriteResult<void> replace(store::Connection& conn, const PageEvidenceReadinessRow& row) {
  return store::write_in_transaction(conn, [&]() -> store::WriteResult<void> {
    auto old = fetch(conn, row.page_id);
    if (!old) return std::unexpected(store::WriteError::sqlite(old.error()));
    // page_id is left out of the SET list because it is the key that matched. A new column has to
    // be added to the column list, the values, the SET list and the arguments here, and to the
    // field list and the select in fetch; one missing from SET would be stored for new pages but
    // never updated.
    auto written = store::execute(
        conn,
        "INSERT INTO page_evidence_readiness(page_id, ready, candidate_count, citeable_count, primary_count, "
        "shared_primary_count, background_count, boundary_count, weak_count, ambiguous_count, dominant_reason, "
        "readiness_fingerprint, verifier_version, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
        "ON CONFLICT(page_id) DO UPDATE SET ready = excluded.ready, candidate_count = excluded.candidate_count, "
        "citeable_count = excluded.citeable_count, primary_count = excluded.primary_count, "
        "shared_primary_count = excluded.shared_primary_count, background_count = excluded.background_count, "
        "boundary_count = excluded.boundary_count, weak_count = excluded.weak_count, "
        "ambiguous_count = excluded.ambiguous_count, dominant_reason = excluded.dominant_reason, "
        "readiness_fingerprint = excluded.readiness_fingerprint, verifier_version = excluded.verifier_version, "
        "updated_at = excluded.updated_at",
        row.page_id, row.ready, row.candidate_count, row.citeable_count, row.primary_count, row.shared_primary_count,
        row.background_count, row.boundary_count, row.weak_count, row.ambiguous_count, row.dominant_reason,
        row.readiness_fingerprint, row.verifier_version, row.updated_at);
    if (!written) return std::unexpected(store::WriteError::sqlite(written.error()));
    std::string before, after;
    text::JsonWriter before_out(before), after_out(after);
    if (*old) write_json(before_out, **old);
    write_json(after_out, row);
    // Checked before the journal is touched. The row is already written by now, and returning the
    // error makes the transaction take it back.
    for (const auto* out : {&before_out, &after_out}) {
      if (out->error()) return std::unexpected(store::WriteError::json(*out->error()));
    }
    auto journal = store::vc::Appender::prepare(conn);
    if (!journal) return std::unexpected(store::WriteError::sqlite(journal.error()));
    // Without an old row, before is an empty string, so nullopt is passed instead to record that
    // there was no earlier value. The views point into the local strings, which live until this
    // call returns.
    return journal->append_text("page_evidence_readiness", row.page_id, *old ? store::vc::kUpdate : store::vc::kInsert,
                                *old ? std::optional<std::string_view>(before) : std::nullopt, after);
  });
}

// Counts stored verdicts, so a page that has no readiness row is not counted as unready. With
// three rows at ready = 0, one for a hub page and one for a frozen page, the result is 1.
store::DbResult<std::int64_t> count_not_ready(store::Connection& conn) {
  return store::query_int(
      conn,
      "SELECT COUNT(*) FROM page_evidence_readiness per JOIN page_manifest pm ON pm.page_id = per.page_id "
      "WHERE per.ready = 0 AND pm.page_class != 'hub' AND pm.frozen = 0");
}

}  // namespace page_evidence_readiness
}  // namespace vellicord::tables
