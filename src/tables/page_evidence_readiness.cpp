#include "tables/page_evidence_readiness.h"

#include "store/vc.h"

namespace vellicord::tables {

nlohmann::ordered_json to_json(const PageEvidenceReadinessRow& row) {
  nlohmann::ordered_json j;
  j["page_id"] = row.page_id;
  j["ready"] = row.ready;
  j["candidate_count"] = row.candidate_count;
  j["citeable_count"] = row.citeable_count;
  j["primary_count"] = row.primary_count;
  j["shared_primary_count"] = row.shared_primary_count;
  j["background_count"] = row.background_count;
  j["boundary_count"] = row.boundary_count;
  j["weak_count"] = row.weak_count;
  j["ambiguous_count"] = row.ambiguous_count;
  j["dominant_reason"] = row.dominant_reason;
  j["readiness_fingerprint"] = row.readiness_fingerprint;
  j["verifier_version"] = row.verifier_version;
  j["updated_at"] = row.updated_at;
  return j;
}

void write_json(text::JsonWriter& out, const PageEvidenceReadinessRow& row) {
  out.begin_object();
  out.key("page_id").value(row.page_id);
  out.key("ready").value(row.ready);
  out.key("candidate_count").value(row.candidate_count);
  out.key("citeable_count").value(row.citeable_count);
  out.key("primary_count").value(row.primary_count);
  out.key("shared_primary_count").value(row.shared_primary_count);
  out.key("background_count").value(row.background_count);
  out.key("boundary_count").value(row.boundary_count);
  out.key("weak_count").value(row.weak_count);
  out.key("ambiguous_count").value(row.ambiguous_count);
  out.key("dominant_reason").value(row.dominant_reason);
  out.key("readiness_fingerprint").value(row.readiness_fingerprint);
  out.key("verifier_version").value(row.verifier_version);
  out.key("updated_at").value(row.updated_at);
  out.end_object();
}

namespace page_evidence_readiness {

namespace {

// Reads the text columns `cols` into `targets`, stopping at the first
// column that does not hold text.
template <std::size_t N>
store::DbResult<void> read_texts(const store::Statement& row, const int (&cols)[N], std::string* const (&targets)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    auto value = row.checked_text(cols[i]);
    if (!value) return std::unexpected(value.error());
    *targets[i] = std::move(*value);
  }
  return {};
}

}  // namespace

store::DbResult<PageEvidenceReadinessRow> from_row(const store::Statement& row) {
  PageEvidenceReadinessRow out;
  auto texts = read_texts(row, {0, 10, 11}, {&out.page_id, &out.dominant_reason, &out.readiness_fingerprint});
  if (!texts) return std::unexpected(texts.error());
  out.ready = row.int64(1) != 0;
  out.candidate_count = row.int64(2);
  out.citeable_count = row.int64(3);
  out.primary_count = row.int64(4);
  out.shared_primary_count = row.int64(5);
  out.background_count = row.int64(6);
  out.boundary_count = row.int64(7);
  out.weak_count = row.int64(8);
  out.ambiguous_count = row.int64(9);
  out.verifier_version = row.int64(12);
  out.updated_at = row.int64(13);
  return out;
}

store::DbResult<std::optional<PageEvidenceReadinessRow>> fetch(store::Connection& conn, std::string_view page_id) {
  auto stmt = conn.prepare(
      "SELECT page_id, ready, candidate_count, citeable_count, primary_count, shared_primary_count, "
      "background_count, boundary_count, weak_count, ambiguous_count, dominant_reason, readiness_fingerprint, "
      "verifier_version, updated_at FROM page_evidence_readiness WHERE page_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  auto found = stmt->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<PageEvidenceReadinessRow>();
  auto row = from_row(*stmt);
  if (!row) return std::unexpected(row.error());
  return std::optional<PageEvidenceReadinessRow>(std::move(*row));
}

store::WriteResult<void> replace(store::Connection& conn, const PageEvidenceReadinessRow& row) {
  return store::write_in_transaction(conn, [&]() -> store::WriteResult<void> {
    auto old = fetch(conn, row.page_id);
    if (!old) return std::unexpected(store::WriteError::sqlite(old.error()));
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
    for (const auto* out : {&before_out, &after_out}) {
      if (out->error()) return std::unexpected(store::WriteError::json(*out->error()));
    }
    auto journal = store::vc::Appender::prepare(conn);
    if (!journal) return std::unexpected(store::WriteError::sqlite(journal.error()));
    return journal->append_text("page_evidence_readiness", row.page_id, *old ? store::vc::kUpdate : store::vc::kInsert,
                                *old ? std::optional<std::string_view>(before) : std::nullopt, after);
  });
}

store::DbResult<std::int64_t> count_not_ready(store::Connection& conn) {
  return store::query_int(
      conn,
      "SELECT COUNT(*) FROM page_evidence_readiness per JOIN page_manifest pm ON pm.page_id = per.page_id "
      "WHERE per.ready = 0 AND pm.page_class != 'hub' AND pm.frozen = 0");
}

}  // namespace page_evidence_readiness
}  // namespace vellicord::tables
