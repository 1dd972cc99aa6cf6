#include "evidence/dirty.h"

#include <utility>

#include "evidence/coverage_tables.h"
#include "store/fingerprint.h"
#include "store/page_evidence.h"

namespace vellicord::evidence::dirty {

namespace {

using store::Connection;
using store::DbResult;
using store::Statement;

// The row that judges a page: the newest synthesis record, under the
// identity when one is given.
struct SynthesisRecord {
  std::string evidence_fingerprint;
  std::optional<std::string> coverage_contract_fingerprint;
};

// False only for a readiness row that says not ready.
DbResult<bool> evidence_ready(Connection& conn, std::string_view page_id) {
  auto stmt = conn.prepare("SELECT ready FROM page_evidence_readiness WHERE page_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return !*row || stmt->int64(0) != 0;
}

// The newest record; of records written in the same second, the one
// written last (a rewritten record gets a new row id).
DbResult<std::optional<SynthesisRecord>> newest_synthesis(Connection& conn, std::string_view page_id,
                                                          const std::optional<SynthesisIdentity>& identity) {
  auto stmt = identity
                  ? conn.prepare(
                        "SELECT evidence_fingerprint, coverage_contract_fingerprint FROM synthesis_cache "
                        "WHERE page_id = ?1 AND model_id = ?2 AND provider_id = ?3 AND prompt_version = ?4 "
                        "AND schema_version = ?5 AND template_version = ?6 "
                        "ORDER BY created_at DESC, rowid DESC LIMIT 1")
                  : conn.prepare(
                        "SELECT evidence_fingerprint, coverage_contract_fingerprint FROM synthesis_cache "
                        "WHERE page_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, page_id);
  if (identity) {
    stmt->bind(2, identity->model_id)
        .bind(3, identity->provider_id)
        .bind(4, identity->prompt_version)
        .bind(5, identity->schema_version)
        .bind(6, identity->template_version);
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return SynthesisRecord{stmt->text(0), stmt->optional_text(1)};
}

}  // namespace

DbResult<std::optional<std::string>> current_synthesis_coverage_fingerprint(Connection& conn,
                                                                            std::string_view page_id) {
  auto state = claim_coverage::current_state(conn, page_id);
  if (!state) return std::unexpected(state.error());
  if (!*state) return std::nullopt;
  using protocol::CoverageGateState;
  const CoverageGateState gate = (*state)->gate_state;
  // Only a formed contract ("ready" or "coverage_blocked", draft-eligible)
  // binds synthesis; a rejected proposal leaves nothing to match.
  if (!(*state)->draft_eligible || (gate != CoverageGateState::Ready && gate != CoverageGateState::CoverageBlocked)) {
    return std::nullopt;
  }
  return std::move((*state)->coverage_contract_fingerprint);
}

DirtyResult<DirtyReport> check_impl(Connection& conn, std::string_view page_id,
                                    const std::optional<SynthesisIdentity>& identity) {
  auto stmt = conn.prepare("SELECT title, page_class, frozen FROM page_manifest WHERE page_id = ?1");
  if (!stmt) return std::unexpected(DirtyError::sqlite(stmt.error()));
  stmt->bind(1, page_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(DirtyError::sqlite(row.error()));
  if (!*row) return std::unexpected(DirtyError::page_not_found(std::string(page_id)));

  DirtyReport report{
      .page_id = std::string(page_id),
      .title = stmt->text(0),
      .page_class = stmt->text(1),
      .evidence_fingerprint = std::nullopt,
      .dirty = false,
  };
  const bool frozen = stmt->int64(2) != 0;

  auto evidence = store::evidence_fingerprint_by_page_id(conn, page_id);
  if (!evidence) return std::unexpected(DirtyError::sqlite(evidence.error()));
  report.evidence_fingerprint = *evidence;

  // A frozen page is never rewritten, so it never needs synthesis.
  if (frozen) return report;

  // Evidence that is not ready can't be synthesized from; asking for it
  // would only produce a page that publishing refuses.
  auto ready = evidence_ready(conn, page_id);
  if (!ready) return std::unexpected(DirtyError::sqlite(ready.error()));
  if (!*ready) return report;

  if (!report.evidence_fingerprint) {
    report.dirty = true;
    return report;
  }

  auto coverage = current_synthesis_coverage_fingerprint(conn, page_id);
  if (!coverage) return std::unexpected(DirtyError::sqlite(coverage.error()));
  auto record = newest_synthesis(conn, page_id, identity);
  if (!record) return std::unexpected(DirtyError::sqlite(record.error()));

  // optional equality: a null in the record never equals a present value.
  const bool clean = *record && (*record)->evidence_fingerprint == *report.evidence_fingerprint &&
                     (!*coverage || (*record)->coverage_contract_fingerprint == *coverage);
  report.dirty = !clean;
  return report;
}

DirtyResult<DirtyReport> check(Connection& conn, std::string_view page_id) {
  return check_impl(conn, page_id, std::nullopt);
}

DirtyResult<std::optional<DirtyReport>> check_hub_impl(Connection& conn) {
  auto hub =
      conn.prepare("SELECT page_id, title, page_class, frozen FROM page_manifest WHERE page_class = 'hub' LIMIT 1");
  if (!hub) return std::unexpected(DirtyError::sqlite(hub.error()));
  auto row = hub->step();
  if (!row) return std::unexpected(DirtyError::sqlite(row.error()));
  if (!*row) return std::nullopt;

  DirtyReport report{
      .page_id = hub->text(0),
      .title = hub->text(1),
      .page_class = hub->text(2),
      .evidence_fingerprint = std::nullopt,
      .dirty = false,
  };
  if (hub->int64(3) != 0) return report;

  // The hub lists exactly these pages, so their ids, titles and statuses
  // are its evidence.
  auto pages = conn.prepare(
      "SELECT page_id, title, status FROM page_manifest WHERE frozen = 0 AND status != 'candidate' AND "
      "page_class != 'hub'");
  if (!pages) return std::unexpected(DirtyError::sqlite(pages.error()));
  std::vector<store::fingerprint::ManifestEntry> entries;
  auto listed = pages->for_each([&](const Statement& s) { entries.emplace_back(s.text(0), s.text(1), s.text(2)); });
  if (!listed) return std::unexpected(DirtyError::sqlite(listed.error()));
  const std::string manifest = store::fingerprint::manifest_fingerprint(entries);
  report.evidence_fingerprint = manifest;

  // The hub's newest record of any identity decides.
  auto newest = newest_synthesis(conn, report.page_id, std::nullopt);
  if (!newest) return std::unexpected(DirtyError::sqlite(newest.error()));
  report.dirty = !*newest || (*newest)->evidence_fingerprint != manifest;
  return report;
}

DirtyResult<std::vector<DirtyReport>> dirty_pages(Connection& conn, const SynthesisIdentity& identity) {
  // One read transaction, so a concurrent writer can't make the list mix
  // states from before and after its commit. Nothing is written; the
  // transaction ends by rolling back when it goes out of scope.
  auto snapshot = store::Transaction::begin(conn, store::Transaction::Mode::Deferred);
  if (!snapshot) return std::unexpected(DirtyError::sqlite(snapshot.error()));

  auto stmt = conn.prepare("SELECT page_id FROM page_manifest WHERE page_class != 'hub' AND frozen = 0");
  if (!stmt) return std::unexpected(DirtyError::sqlite(stmt.error()));
  std::vector<std::string> page_ids;
  auto listed = stmt->for_each([&](const Statement& s) { page_ids.push_back(s.text(0)); });
  if (!listed) return std::unexpected(DirtyError::sqlite(listed.error()));

  std::vector<DirtyReport> reports;
  for (const auto& page_id : page_ids) {
    auto report = check_impl(conn, page_id, identity);
    if (!report) return std::unexpected(report.error());
    if (report->dirty) reports.push_back(std::move(*report));
  }
  auto hub = check_hub_impl(conn);
  if (!hub) return std::unexpected(hub.error());
  if (*hub && (*hub)->dirty) reports.push_back(std::move(**hub));
  return reports;
}

protocol::DirtyResponse to_response(const DirtyReport& report) {
  return {.page_id = report.page_id, .is_dirty = report.dirty, .evidence_fingerprint = report.evidence_fingerprint};
}

protocol::DirtyPageEntry to_entry(const DirtyReport& report) {
  return {
      .page_id = report.page_id,
      .title = report.title,
      .page_class = report.page_class,
      .evidence_fingerprint = report.evidence_fingerprint.value_or(""),
  };
}

}  // namespace vellicord::evidence::dirty
