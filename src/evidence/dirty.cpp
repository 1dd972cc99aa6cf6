#include "evidence/dirty.h"

#include <utility>

#include "evidence/coverage_tables.h"
#include "store/fingerprint.h"
#include "tables/page_evidence.h"
#include "tables/page_evidence_readiness.h"
#include "tables/page_manifest.h"
#include "tables/synthesis_cache.h"

namespace vellicord::evidence::dirty {

namespace {

using store::Connection;
using store::DbResult;
using store::Statement;

// False only for a readiness row that says not ready.
DbResult<bool> evidence_ready(Connection& conn, std::string_view page_id) {
  auto row = tables::page_evidence_readiness::fetch(conn, page_id);
  if (!row) return std::unexpected(row.error());
  return !*row || (*row)->ready;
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
  auto page = tables::page_manifest::fetch_by_id(conn, page_id);
  if (!page) return std::unexpected(DirtyError::sqlite(page.error()));
  if (!*page) return std::unexpected(DirtyError::page_not_found(std::string(page_id)));

  DirtyReport report{
      .page_id = std::string(page_id),
      .title = (*page)->title,
      .page_class = (*page)->page_class,
      .evidence_fingerprint = std::nullopt,
      .dirty = false,
  };
  const bool frozen = (*page)->frozen;

  auto evidence = tables::page_evidence::pack_fingerprint(conn, page_id);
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
  auto record = tables::synthesis_cache::newest_fingerprints(conn, page_id, identity);
  if (!record) return std::unexpected(DirtyError::sqlite(record.error()));

  // optional equality: a null in the record never equals a present value.
  const bool clean = *record && (*record)->evidence_fingerprint == *report.evidence_fingerprint &&
                     (!*coverage || (*record)->coverage_contract_fingerprint == *coverage);
  report.dirty = !clean;
  return report;
}

DirtyResult<DirtyReport> check(Connection& conn, std::string_view page_id) {
  // The page, its fingerprints, readiness and newest synthesis as of one
  // state of the database (and one read lock rather than one per read).
  // Nothing is written; the transaction rolls back when it goes out of scope.
  auto snapshot = store::Transaction::begin(conn, store::Transaction::Mode::Deferred);
  if (!snapshot) return std::unexpected(DirtyError::sqlite(snapshot.error()));
  return check_impl(conn, page_id, std::nullopt);
}

DirtyResult<std::optional<DirtyReport>> check_hub_impl(Connection& conn) {
  auto hub = tables::page_manifest::hub(conn);
  if (!hub) return std::unexpected(DirtyError::sqlite(hub.error()));
  if (!*hub) return std::nullopt;

  DirtyReport report{
      .page_id = (*hub)->page_id,
      .title = (*hub)->title,
      .page_class = (*hub)->page_class,
      .evidence_fingerprint = std::nullopt,
      .dirty = false,
  };
  if ((*hub)->frozen) return report;

  // The hub lists exactly these pages, so their ids, titles and statuses
  // are its evidence (the fingerprint sorts them).
  auto pages = tables::page_manifest::hub_listing(conn);
  if (!pages) return std::unexpected(DirtyError::sqlite(pages.error()));
  std::vector<store::fingerprint::ManifestEntry> entries;
  entries.reserve(pages->size());
  for (auto& page : *pages) entries.emplace_back(std::move(page.page_id), std::move(page.title), std::move(page.status));
  const std::string manifest = store::fingerprint::manifest_fingerprint(entries);
  report.evidence_fingerprint = manifest;

  // The hub's newest record of any identity decides; of records written in
  // the same second, the one written last.
  auto newest = tables::synthesis_cache::newest_fingerprints(conn, report.page_id, std::nullopt);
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

  auto page_ids = tables::page_manifest::synthesis_page_ids(conn);
  if (!page_ids) return std::unexpected(DirtyError::sqlite(page_ids.error()));

  std::vector<DirtyReport> reports;
  for (const auto& page_id : *page_ids) {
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
