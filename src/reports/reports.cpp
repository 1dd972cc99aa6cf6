/*
 * Works out, from the database and the page files in the vault, how each page stands towards being
 * published, and answers three queries: one page by selector, the list of publish candidates, and
 * status counts. Each query runs inside one read transaction, so the database calls it makes agree
 * with one another; page files lie outside that transaction. The core step pairs a page's current
 * evidence fingerprint with its newest synthesis, runs the page check and the coverage gate on it,
 * and turns the outcome into one state. Where that pairing finds nothing, a second function names
 * the first missing prerequisite instead. Database failures travel up as error results and end the
 * whole query, while a blocked page is ordinary data.
 */
#include "reports/reports.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "evidence/coverage_tables.h"
#include "publishing/publish.h"
#include "publishing/validate.h"
#include "tables/identity_diagnostic.h"
#include "tables/page_evidence.h"
#include "tables/page_evidence_readiness.h"
#include "tables/page_manifest.h"
#include "tables/synthesis_cache.h"
#include "text/unicode.h"

namespace vellicord::reports {

namespace fs = std::filesystem;
namespace publish = publishing::publish;
using protocol::PublishCandidateState;

namespace {

// The page file as publishing would compare against it: publishing first
// puts right what an interrupted write left beside the page, so while the
// file is missing the backup that recovery would move back is the current
// text. Nothing is moved here.
std::optional<std::string> current_page_text(const fs::path& vault_root, const tables::Page& page) {
  return publish::read_current_markdown(vault_root, page.path);
}

// The separator goes in only once some text has been written, so {"a", "b"} with ", " gives "a,
// b", an empty list gives "", and leading empty parts leave no separator behind.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// Runs `read` inside one deferred transaction that only reads, so every
// statement of a report sees the same database. Nothing is written, so
// the transaction is rolled back when it ends.
template <class F>
auto in_read_snapshot(store::Connection& conn, F&& read) -> decltype(read()) {
  // In SQLite a deferred transaction fixes what it sees at its first read, not at its start, so
  // the first statement inside `read` settles the state that the later ones share.
  auto tx = store::Transaction::begin(conn, store::Transaction::Mode::Deferred);
  if (!tx) return std::unexpected(ReportError::sqlite(tx.error()));
  // The result is held by value across the rollback, and an error result takes the same path as a
  // success. What `read` returns should own its data and not lean on a statement still open in the
  // transaction.
  auto result = read();
  tx->rollback();
  return result;
}

}  // namespace

// Returns at most one reason, from the first test that fails; an empty list means the gate is
// open. Callers rely on that emptiness to tell open from blocked, so each new blocking case must
// add a reason. Without a synthesis fingerprint the comparison of contracts is skipped, but the
// other tests still apply.
ReportResult<std::vector<std::string>> coverage_gate_errors(store::Connection& conn, std::string_view page_id,
                                                        std::optional<std::string_view> synthesis_contract_fingerprint) {
  using Reasons = std::vector<std::string>;
  auto state = evidence::claim_coverage::current_state(conn, page_id);
  if (!state) return std::unexpected(ReportError::sqlite(std::move(state.error())));
  // A page with no coverage state counts as blocked, not as open.
  if (!*state) return Reasons{"missing_claim_coverage"};
  const protocol::CurrentClaimCoverageState& gate = **state;
  if (gate.gate_state != protocol::CoverageGateState::Ready) {
    // The stored reason code is preferred; a state without one is reported by its own wire name,
    // so the list is not empty for a gate that is not ready.
    return Reasons{gate.reason_code.value_or(std::string(protocol::wire_name(gate.gate_state)))};
  }
  if (!gate.coverage_contract_fingerprint) return Reasons{"missing_coverage_contract_fingerprint"};
  // Coverage may be ready and yet belong to another contract than the synthesis was made under:
  // "c1" on the synthesis against "c2" on the gate gives the stale reason.
  if (synthesis_contract_fingerprint && *synthesis_contract_fingerprint != *gate.coverage_contract_fingerprint) {
    return Reasons{"stale_coverage_contract"};
  }
  return Reasons();
}

// An empty optional means there is no current proposal, either because the page has no evidence
// fingerprint or because no synthesis exists for that fingerprint; only failed database calls give
// an error. `detail` decides how much work is done: CountedState neither reads the page file nor
// assesses, StateAndPending reads the file without assessing, and Full does both.
ReportResult<std::optional<ProposalSnapshot>> load_current_proposal_snapshot(store::Connection& conn,
                                                                        const fs::path& vault_root,
                                                                        const tables::Page& page,
                                                                        SnapshotDetail detail) {
  using Result = std::optional<ProposalSnapshot>;
  auto evidence_fingerprint = tables::page_evidence::pack_fingerprint(conn, page.page_id);
  if (!evidence_fingerprint) return std::unexpected(ReportError::sqlite(evidence_fingerprint.error()));
  if (!*evidence_fingerprint) return Result();
  // The lookup uses the fingerprint of the evidence as it stands now, so a synthesis stored under
  // a different fingerprint is not taken as the current proposal.
  auto loaded = tables::synthesis_cache::newest_for_evidence(conn, page.page_id, **evidence_fingerprint);
  if (!loaded) return std::unexpected(ReportError::sqlite(loaded.error()));
  if (!*loaded) return Result();
  const tables::SynthesisCacheRow& synthesis = **loaded;

  // The page file matters to the assessment and the pending change only.
  const auto current =
      detail == SnapshotDetail::CountedState ? std::optional<std::string>() : current_page_text(vault_root, page);
  using publishing::validate::Assess;
  // With Assess::No the assessment comes back empty, so the attention, risk, reason, signal and
  // metric fields copied below carry information only for SnapshotDetail::Full.
  auto checked = publishing::validate::validate_page_publish_with_current(
      conn, page, synthesis.generated_markdown, synthesis.citations_json, current,
      detail == SnapshotDetail::Full ? Assess::Yes : Assess::No);
  if (!checked) return std::unexpected(ReportError::sqlite(checked.error()));
  auto gate = coverage_gate_errors(conn, page.page_id, synthesis.coverage_contract_fingerprint);
  if (!gate) return std::unexpected(gate.error());

  ProposalSnapshot snapshot;
  protocol::CurrentProposalEntry& entry = snapshot.entry;
  const protocol::PublicationAssessment& assessment = checked->assessment;
  entry.proposal_kind = checked->proposal.proposal_kind;
  entry.merge_page_ids = checked->proposal.merge_page_ids;
  entry.synthesis_cache_rowid = synthesis.rowid;
  entry.attention_required = assessment.attention_required;
  entry.risk_class = assessment.risk_class;
  entry.primary_reason = assessment.primary_reason;
  entry.secondary_signals = assessment.secondary_signals;
  entry.evidence_fingerprint = **evidence_fingerprint;
  entry.generated_at = synthesis.created_at;
  entry.metrics = assessment.metrics;

  // The order sets which obstacle is shown when several apply: coverage, then validation, then the
  // freeze. A frozen page with a failed citation is therefore ValidationFailed, and its messages
  // are kept; it becomes AuthorityBlocked only once the first two are clear.
  if (!gate->empty()) {
    entry.state = PublishCandidateState::CoverageBlocked;
    entry.validation_errors = std::move(*gate);
  } else if (!checked->messages.empty()) {
    entry.state = PublishCandidateState::ValidationFailed;
    entry.validation_errors = std::move(checked->messages);
  } else if (page.frozen) {
    entry.state = PublishCandidateState::AuthorityBlocked;
  } else {
    entry.state = PublishCandidateState::Ready;
    // The detail test has to come first: for CountedState the file was not read, and the empty
    // `current` would otherwise pass for a missing file and count as a change. For the other
    // details a missing file is a pending change. Only the file's text is trimmed here, so a file
    // "A\n" equals a rendered "A". The other branches do not assign this flag.
    snapshot.pending_change =
        detail != SnapshotDetail::CountedState &&
        (!current || publish::render_published_markdown(vault_root, synthesis.generated_markdown,
                                                         checked->citations) != text::trim_end_white_space(*current));
  }
  return Result(std::move(snapshot));
}

// Explains why a page has no current proposal, testing prerequisites in the order they are needed:
// evidence readiness, evidence pack, coverage, synthesis. The first one lacking gives both the
// state and the reason text.
ReportResult<std::pair<PublishCandidateState, std::string>> missing_candidate_state(store::Connection& conn,
                                                                               std::string_view page_id) {
  using Result = std::pair<PublishCandidateState, std::string>;
  auto readiness = tables::page_evidence_readiness::fetch(conn, page_id);
  if (!readiness) return std::unexpected(ReportError::sqlite(readiness.error()));
  // A page without a readiness record is not held back here; it goes on to the fingerprint test.
  if (*readiness && !(*readiness)->ready) {
    return Result(PublishCandidateState::EvidenceNotReady, (*readiness)->dominant_reason);
  }
  auto evidence_fingerprint = tables::page_evidence::pack_fingerprint(conn, page_id);
  if (!evidence_fingerprint) return std::unexpected(ReportError::sqlite(evidence_fingerprint.error()));
  if (!*evidence_fingerprint) return Result(PublishCandidateState::MissingEvidence, "missing_current_evidence");
  // There is no synthesis whose contract could be compared at this point, so the gate is asked
  // about the coverage state alone.
  auto gate = coverage_gate_errors(conn, page_id, std::nullopt);
  if (!gate) return std::unexpected(gate.error());
  if (!gate->empty()) return Result(PublishCandidateState::CoverageBlocked, join(*gate, ", "));
  auto synthesis = tables::synthesis_cache::newest_for_evidence(conn, page_id, **evidence_fingerprint);
  if (!synthesis) return std::unexpected(ReportError::sqlite(synthesis.error()));
  if (!*synthesis) return Result(PublishCandidateState::MissingSynthesis, "missing_current_synthesis");
  // Reached only when a synthesis does exist for the current evidence. A caller that has just got
  // an empty snapshot in the same transaction returns earlier, because both functions make the
  // same two lookups.
  return Result(PublishCandidateState::MissingSynthesis, "missing_current_proposal");
}

// Tries the trimmed selector as a page id, then as a path, an exact title and a normalized title.
// An id match returns at once, even if the same text is also another page's title.
ReportResult<tables::Page> resolve_selector(store::Connection& conn, std::string_view selector) {
  const std::string trimmed(text::trim_white_space(selector));
  if (trimmed.empty()) return std::unexpected(ReportError::page_not_found(""));

  auto by_id = tables::page_manifest::fetch_by_id(conn, trimmed);
  if (!by_id) return std::unexpected(ReportError::sqlite(by_id.error()));
  if (*by_id) return std::move(**by_id);

  // Each stage collects the pages it matches (two are enough to be
  // ambiguous); the first stage that matches anything decides, and a stage
  // that matches several pages is an ambiguity even when a later stage
  // would match one. The title stages share one pass over the titles.
  std::vector<std::string> by_path, by_title, by_label;
  const auto collect = [](std::vector<std::string>& ids, std::string_view page_id) {
    if (ids.size() < 2) ids.emplace_back(page_id);
  };
  auto at_path = tables::page_manifest::fetch_by_path(conn, trimmed);
  if (!at_path) return std::unexpected(ReportError::sqlite(at_path.error()));
  if (*at_path) collect(by_path, (*at_path)->page_id);
  // A path match makes the walk over all titles needless, since the path stage is decided before
  // the title stages.
  if (by_path.empty()) {
    const std::string normalized = text::normalize_label(trimmed);
    auto walked = tables::page_manifest::for_each_title(conn, [&](std::string_view page_id, std::string_view title) {
      if (title == trimmed) collect(by_title, page_id);
      // Once an exact title is found, normalized matches can no longer decide, so normalizing
      // further titles is skipped. Label matches collected before that point stay in by_label but
      // lose, because the loop below looks at by_title first.
      if (by_title.empty() && text::normalize_label(title) == normalized) collect(by_label, page_id);
    });
    if (!walked) return std::unexpected(ReportError::sqlite(walked.error()));
  }
  for (const auto* ids : {&by_path, &by_title, &by_label}) {
    if (ids->empty()) continue;
    if (ids->size() > 1) return std::unexpected(ReportError::ambiguous(trimmed));
    auto page = tables::page_manifest::fetch_by_id(conn, ids->front());
    if (!page) return std::unexpected(ReportError::sqlite(page.error()));
    // The deciding stage stays decisive even if its page cannot be fetched: the answer is then
    // "not found", not a match from a later stage.
    if (!*page) break;
    return std::move(**page);
  }
  return std::unexpected(ReportError::page_not_found(trimmed));
}

ReportResult<protocol::PageLookupResponse> page_lookup(store::Connection& conn, const fs::path& vault_root,
                                                   std::string_view selector) {
  // The selector is resolved inside the same transaction as the proposal, so the page row and its
  // proposal describe one database state.
  return in_read_snapshot(conn, [&]() -> ReportResult<protocol::PageLookupResponse> {
    auto page = resolve_selector(conn, selector);
    if (!page) return std::unexpected(page.error());
    auto snapshot = load_current_proposal_snapshot(conn, vault_root, *page);
    if (!snapshot) return std::unexpected(snapshot.error());
    protocol::PageLookupResponse response;
    response.page = protocol::page_lookup_entry_from_page(*page);
    // A page without a current proposal is still a successful lookup; the field is simply left
    // unset.
    if (*snapshot) response.current_proposal = std::move((*snapshot)->entry);
    return response;
  });
}

ReportResult<protocol::PublishCandidatesResponse> publish_candidates(store::Connection& conn, const fs::path& vault_root) {
  return in_read_snapshot(conn, [&]() -> ReportResult<protocol::PublishCandidatesResponse> {
    auto pages = tables::page_manifest::all(conn, tables::page_manifest::PageOrder::Stored);
    if (!pages) return std::unexpected(ReportError::sqlite(pages.error()));
    protocol::PublishCandidatesResponse response;
    for (const auto& page : *pages) {
      if (page.page_class == "hub") continue;
      // A page that is not a candidate is listed only with a pending change;
      // the assessment is worked out for listed pages alone.
      const bool candidate = page.status == "candidate";
      // Candidates are listed whatever their state, so they are loaded in full at once. Other
      // pages get the cheaper load first, which is enough to decide whether they are listed.
      auto snapshot = load_current_proposal_snapshot(conn, vault_root, page,
                                                     candidate ? SnapshotDetail::Full : SnapshotDetail::StateAndPending);
      if (!snapshot) return std::unexpected(snapshot.error());
      const bool pending = *snapshot && (*snapshot)->pending_change;
      if (!candidate && !pending) continue;
      if (!candidate) {
        // Loads the page again to fill in the assessment the first load left out. The database
        // side is unchanged within the transaction, but the page file is read from disk a second
        // time; listing was already decided by the first load.
        snapshot = load_current_proposal_snapshot(conn, vault_root, page, SnapshotDetail::Full);
        if (!snapshot) return std::unexpected(snapshot.error());
      }

      protocol::PublishCandidateEntry entry;
      entry.page = protocol::page_lookup_entry_from_page(page);
      // Only candidates can arrive here without a snapshot, since another page needs a snapshot
      // with a pending change to get this far.
      if (!*snapshot) {
        auto missing = missing_candidate_state(conn, page.page_id);
        if (!missing) return std::unexpected(missing.error());
        entry.state = missing->first;
        entry.reason = std::move(missing->second);
      } else {
        entry.state = (*snapshot)->entry.state;
        // Ready entries keep an empty reason. A frozen page shows the assessment's primary reason
        // when it has one, which is available because each listed page was loaded with Full
        // detail.
        switch (entry.state) {
          case PublishCandidateState::CoverageBlocked: entry.reason = "coverage_blocked"; break;
          case PublishCandidateState::ValidationFailed: entry.reason = "validation_failed"; break;
          case PublishCandidateState::AuthorityBlocked:
            entry.reason = (*snapshot)->entry.primary_reason.value_or("authority_blocked");
            break;
          default: break;
        }
        // This move empties the snapshot's entry, so the state and reason must be taken from it
        // beforehand.
        entry.current_proposal = std::move((*snapshot)->entry);
      }
      response.candidates.push_back(std::move(entry));
    }
    std::stable_sort(response.candidates.begin(), response.candidates.end(),
                     [](const protocol::PublishCandidateEntry& a, const protocol::PublishCandidateEntry& b) {
                       // Orders by state rank, then title, then page id, so two pages of equal
                       // rank and title "A" with ids "p2" and "p1" come out as "p1", "p2". The
                       // tuples hold references, and a temporary rank lives only until the end of
                       // this return expression, so the tuples must not be stored in variables
                       // first.
                       return std::forward_as_tuple(protocol::publish_candidate_rank(a.state), a.page.title,
                                                    a.page.page_id) <
                              std::forward_as_tuple(protocol::publish_candidate_rank(b.state), b.page.title,
                                                    b.page.page_id);
                     });
    return response;
  });
}

namespace {

// Counts of counted pages (neither hubs nor frozen) by their evidence
// readiness and coverage gate.
store::DbResult<void> count_evidence_and_coverage(store::Connection& conn, protocol::StatusReportResponse& report) {
  // Figures are written into the report as they are read, so a later failure leaves it partly
  // filled; the caller then returns the error and drops the report.
  auto not_ready = tables::page_evidence_readiness::count_not_ready(conn);
  if (!not_ready) return std::unexpected(not_ready.error());
  report.evidence_not_ready_count = *not_ready;

  auto gates = evidence::claim_coverage::gate_state_counts(conn);
  if (!gates) return std::unexpected(gates.error());
  report.coverage_ready_count = gates->ready;
  report.coverage_blocked_count = gates->coverage_blocked;
  report.coverage_invalid_count = gates->coverage_invalid;

  auto reasons = evidence::claim_coverage::top_unready_reasons(conn);
  if (!reasons) return std::unexpected(reasons.error());
  report.coverage_blocked_reasons = std::move(*reasons);
  return {};
}

}  // namespace

// The counts overlap and do not add up to the number of pages. A frozen candidate that passes
// coverage and validation, and is not a hub, adds one each to the frozen, publication-blocked and
// authority-blocked counts.
ReportResult<protocol::StatusReportResponse> status_report(store::Connection& conn, const fs::path& vault_root) {
  return in_read_snapshot(conn, [&]() -> ReportResult<protocol::StatusReportResponse> {
    auto pages = tables::page_manifest::all(conn, tables::page_manifest::PageOrder::Stored);
    if (!pages) return std::unexpected(ReportError::sqlite(pages.error()));
    protocol::StatusReportResponse report;
    if (auto counted = count_evidence_and_coverage(conn, report); !counted) {
      return std::unexpected(ReportError::sqlite(counted.error()));
    }

    for (const auto& page : *pages) {
      if (page.frozen) ++report.frozen_count;
      // CountedState is enough because only the state is used below; it spares a file read and an
      // assessment for each page.
      auto snapshot = load_current_proposal_snapshot(conn, vault_root, page, SnapshotDetail::CountedState);
      if (!snapshot) return std::unexpected(snapshot.error());
      // The ready and blocked totals cover candidates that are not hubs, the same pages
      // publish_candidates lists regardless of pending changes.
      if (page.status == "candidate" && page.page_class != "hub") {
        PublishCandidateState state;
        if (*snapshot) {
          state = (*snapshot)->entry.state;
        } else {
          auto missing = missing_candidate_state(conn, page.page_id);
          if (!missing) return std::unexpected(missing.error());
          state = missing->first;
        }
        // Everything other than Ready counts as blocked, including the states for missing evidence
        // or a missing synthesis.
        ++(state == PublishCandidateState::Ready ? report.ready_to_publish_count : report.publication_blocked_count);
      }
      // These two counts stand outside the candidate test, so hubs and pages of any status
      // contribute when they have a current proposal.
      if (*snapshot) {
        if ((*snapshot)->entry.state == PublishCandidateState::AuthorityBlocked) ++report.authority_blocked_count;
        if ((*snapshot)->entry.state == PublishCandidateState::ValidationFailed) ++report.validation_failure_count;
      }
    }

    // Blocked actions and identity diagnostics are counted by the size of their lists, still
    // inside the transaction, so they match the page counts above.
    auto actions = authority::list_current_blocked_actions(conn);
    if (!actions) return std::unexpected(ReportError::from_authority(std::move(actions.error())));
    report.current_blocked_action_count = static_cast<std::int64_t>(actions->size());
    auto diagnostics = tables::identity_diagnostic::active(conn);
    if (!diagnostics) return std::unexpected(ReportError::sqlite(diagnostics.error()));
    report.active_identity_diagnostic_count = static_cast<std::int64_t>(diagnostics->size());
    return report;
  });
}

}  // namespace vellicord::reports
