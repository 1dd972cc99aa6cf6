#pragma once
// The reports a host shows the user: where one page stands (`page-lookup`),
// which pages are ready for publishing or waiting for it
// (`publish-candidates`), and the vault's counts (`status-report`).
//
// Nothing here writes, to the database or to the vault: no readiness row is
// refreshed, no leftover of an interrupted publication is cleaned up. Each
// report reads inside one deferred read transaction, so every count and
// state comes from one snapshot of the database.
//
// Current-proposal snapshot of a page (load_current_proposal_snapshot):
// what `publish` would conclude for the page's newest synthesis of its
// current evidence, judged by the page check and the stored coverage gate,
// by the first rule that applies:
//   no evidence pack fingerprint, or no synthesis row
//   for it (any contract, any model identity)        -> no snapshot
//   coverage gate errors (coverage_gate_errors with the
//   row's contract fingerprint)                       -> "coverage_blocked"
//   the page check's messages                         -> "validation_failed"
//   the page is frozen                                -> "authority_blocked"
//   otherwise                                         -> "ready"
// validation_errors holds the messages of the rule that decided. A "ready"
// snapshot has a pending change when the page file (or, while an
// interrupted write left it missing, the backup the next writer will move
// back) cannot be read, or when
// the text publishing would write differs from it once trailing white space
// is removed from both.
//
// The gate is the page's stored page_claim_coverage_state row as it stands:
// the reports neither recompute the coverage planning input nor check the
// text's claim references, so `publish` can still refuse a "ready" page for
// an input that changed since its contract was validated or for claim
// references that disagree with the contract.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authority/authority.h"
#include "protocol/report_records.h"
#include "store/sqlite.h"
#include "tables/page_manifest.h"
#include "tables/synthesis_cache.h"

namespace vellicord::reports {

struct ReportError {
  enum class Kind {
    PageNotFound,       // detail: the trimmed selector (empty for a blank one)
    AmbiguousSelector,  // detail: the trimmed selector
    Sqlite,             // db: a failure of a statement run here or in a reader called
    Authority,          // authority: a failure listing the blocked actions
  };
  Kind kind = Kind::Sqlite;
  std::string detail;
  store::DbError db;
  authority::AuthorityError authority;

  static ReportError page_not_found(std::string selector) { return {Kind::PageNotFound, std::move(selector), {}, {}}; }
  static ReportError ambiguous(std::string selector) { return {Kind::AmbiguousSelector, std::move(selector), {}, {}}; }
  static ReportError sqlite(store::DbError e) { return {Kind::Sqlite, {}, std::move(e), {}}; }
  static ReportError from_authority(authority::AuthorityError e) { return {Kind::Authority, {}, {}, std::move(e)}; }
};

template <class T>
using ReportResult = std::expected<T, ReportError>;

// A page's snapshot: its public entry and whether publishing it now would
// change its file (only ever true for a "ready" snapshot).
struct ProposalSnapshot {
  protocol::CurrentProposalEntry entry;
  bool pending_change = false;
};


// The page's newest synthesis_cache row (greatest created_at, then rowid)
// for `evidence_fingerprint`, whatever its contract and model identity.
store::DbResult<std::optional<tables::SynthesisCacheRow>> load_latest_current_synthesis(
    store::Connection& conn, std::string_view page_id, std::string_view evidence_fingerprint);

// Why the page's stored coverage gate would stop publishing, empty when it
// would not; by its page_claim_coverage_state row, first rule that applies:
//   no row                                   -> ["missing_claim_coverage"]
//   gate not "ready"                         -> [reason_code], else [gate state]
//   no contract fingerprint                  -> ["missing_coverage_contract_fingerprint"]
//   a synthesis contract fingerprint given
//   and different from the row's             -> ["stale_coverage_contract"]
ReportResult<std::vector<std::string>> coverage_gate_errors(store::Connection& conn, std::string_view page_id,
                                                        std::optional<std::string_view> synthesis_contract_fingerprint);

// How much of a snapshot to work out: everything; the state and whether a
// change is pending; or the state alone. The entry's assessment fields
// (attention, risk, reasons, metrics) are filled only for Full; CountedState
// reads no page file, and its pending_change is always false.
enum class SnapshotDetail { Full, StateAndPending, CountedState };

// The snapshot described above, or absent.
ReportResult<std::optional<ProposalSnapshot>> load_current_proposal_snapshot(
    store::Connection& conn, const std::filesystem::path& vault_root, const tables::Page& page,
    SnapshotDetail detail = SnapshotDetail::Full);

// The state and reason of a page that has no snapshot, first rule that
// applies:
//   readiness row with ready = 0         -> evidence_not_ready, its dominant_reason
//   no evidence pack fingerprint         -> missing_evidence, "missing_current_evidence"
//   coverage gate errors (no synthesis)  -> coverage_blocked, the errors joined by ", "
//   no synthesis row for the evidence    -> missing_synthesis, "missing_current_synthesis"
//   otherwise                            -> missing_synthesis, "missing_current_proposal"
ReportResult<std::pair<protocol::PublishCandidateState, std::string>> missing_candidate_state(store::Connection& conn,
                                                                                         std::string_view page_id);

// The page a selector names, after trimming its white space: the page with
// that id; else, over every page, the first of these matches that finds any
// page: path equal byte for byte, title equal byte for byte, titles equal
// under normalize_label. A match of two or more pages is AmbiguousSelector
// at once; no match at all (or a blank selector) is PageNotFound.
ReportResult<tables::Page> resolve_selector(store::Connection& conn, std::string_view selector);

// `page-lookup`: the resolved page and its snapshot, when it has one.
ReportResult<protocol::PageLookupResponse> page_lookup(store::Connection& conn, const std::filesystem::path& vault_root,
                                                   std::string_view selector);

// `publish-candidates`: every non-hub page whose status is "candidate" or
// whose snapshot has a pending change, sorted by state rank, then title,
// then page id (bytes). Any failure fails the whole list.
ReportResult<protocol::PublishCandidatesResponse> publish_candidates(store::Connection& conn,
                                                                 const std::filesystem::path& vault_root);

// `status-report`: the counts of protocol::StatusReportResponse. Any
// failure fails the whole report.
ReportResult<protocol::StatusReportResponse> status_report(store::Connection& conn,
                                                       const std::filesystem::path& vault_root);

}  // namespace vellicord::reports
