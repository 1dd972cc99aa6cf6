#pragma once
// Wire records of the three report commands: `page-lookup`,
// `publish-candidates` and `status-report`. to_json writes keys in the
// order below; "omitted" keys are left out, never written as null.
//
//   CurrentProposalEntry   proposal_kind, merge_page_ids (omitted when
//                          empty), synthesis_cache_rowid, state,
//                          attention_required, risk_class, primary_reason
//                          (omitted when absent), secondary_signals
//                          (omitted when empty), validation_errors (omitted
//                          when empty), blocking_action_id (omitted when
//                          absent), evidence_fingerprint, generated_at,
//                          metrics
//   PublishCandidateEntry  page, state, current_proposal (omitted when
//                          absent), reason (omitted when absent)
//   PublishCandidatesResponse  candidates
//   PageLookupResponse     page, current_proposal (omitted when absent)
//   CoverageReasonCount    reason_code, count
//   StatusReportResponse   the counts in the order of the struct
//
// PageLookupRequest is decoded by from_json with the strict readers of
// protocol/request_fields.h; the other two requests carry no fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/page_lookup_entry.h"
#include "protocol/publish_records.h"

namespace vellicord::protocol {

// Where a page stands on its way to publication. Declared in wire order;
// the candidate list is sorted by publish_candidate_rank, which puts
// "missing_synthesis" before "missing_evidence".
enum class PublishCandidateState {
  Ready,
  AuthorityBlocked,
  CoverageBlocked,
  ValidationFailed,
  EvidenceNotReady,
  MissingEvidence,
  MissingSynthesis,
};

// "ready", "authority_blocked", "coverage_blocked", "validation_failed",
// "evidence_not_ready", "missing_evidence", "missing_synthesis".
std::string_view to_string(PublishCandidateState state);

// 0 ready, 1 authority_blocked, 2 coverage_blocked, 3 validation_failed,
// 4 evidence_not_ready, 5 missing_synthesis, 6 missing_evidence.
int publish_candidate_rank(PublishCandidateState state);

// What publishing a page's newest stored synthesis would do now.
struct CurrentProposalEntry {
  std::string proposal_kind;                    // "page-create" or "page-update"
  std::vector<std::string> merge_page_ids;      // always empty for a page's own proposal
  std::int64_t synthesis_cache_rowid = 0;
  PublishCandidateState state = PublishCandidateState::Ready;
  bool attention_required = false;
  RiskClass risk_class = RiskClass::Low;
  std::optional<std::string> primary_reason;
  std::vector<std::string> secondary_signals;
  std::vector<std::string> validation_errors;   // the coverage reasons, else the check's messages
  std::optional<std::string> blocking_action_id;  // never set by the reports
  std::string evidence_fingerprint;
  std::int64_t generated_at = 0;                // created_at of the synthesis row
  PublicationAssessmentMetrics metrics;

  bool operator==(const CurrentProposalEntry&) const = default;
};

struct PublishCandidateEntry {
  PageLookupEntry page;
  PublishCandidateState state = PublishCandidateState::Ready;
  std::optional<CurrentProposalEntry> current_proposal;
  std::optional<std::string> reason;

  bool operator==(const PublishCandidateEntry&) const = default;
};

struct PublishCandidatesResponse {
  std::vector<PublishCandidateEntry> candidates;  // by rank, then title, then page id

  bool operator==(const PublishCandidatesResponse&) const = default;
};

struct PageLookupRequest {
  std::string selector;  // a page id, path or title
};

struct PageLookupResponse {
  PageLookupEntry page;
  std::optional<CurrentProposalEntry> current_proposal;

  bool operator==(const PageLookupResponse&) const = default;
};

struct CoverageReasonCount {
  std::string reason_code;
  std::int64_t count = 0;

  bool operator==(const CoverageReasonCount&) const = default;
};

// "Counted pages" are pages that are neither hubs nor frozen.
struct StatusReportResponse {
  std::int64_t authority_blocked_count = 0;       // any class, snapshot "authority_blocked"
  std::int64_t current_blocked_action_count = 0;
  std::int64_t validation_failure_count = 0;      // any class, snapshot "validation_failed"
  std::int64_t evidence_not_ready_count = 0;      // counted pages, readiness row not ready
  std::int64_t coverage_ready_count = 0;          // counted pages by gate state
  std::int64_t coverage_blocked_count = 0;
  std::int64_t coverage_invalid_count = 0;
  std::vector<CoverageReasonCount> coverage_blocked_reasons;  // at most five, most frequent first
  std::int64_t ready_to_publish_count = 0;        // candidate non-hub pages in state "ready"
  std::int64_t publication_blocked_count = 0;     // candidate non-hub pages in any other state
  std::int64_t frozen_count = 0;                  // any class
  std::int64_t active_identity_diagnostic_count = 0;

  bool operator==(const StatusReportResponse&) const = default;
};

void from_json(const nlohmann::json& j, PageLookupRequest& request);

nlohmann::ordered_json to_json(const CurrentProposalEntry& entry);
nlohmann::ordered_json to_json(const PublishCandidateEntry& entry);
nlohmann::ordered_json to_json(const PublishCandidatesResponse& response);
nlohmann::ordered_json to_json(const PageLookupResponse& response);
nlohmann::ordered_json to_json(const CoverageReasonCount& count);
nlohmann::ordered_json to_json(const StatusReportResponse& response);

}  // namespace vellicord::protocol
