/*
 * Gives publish candidate states their wire names and sort ranks, and maps the report records to
 * and from JSON. The field lists fix which keys exist, their order and which may be left out;
 * from_json hands its list to read_fields, and each to_json hands its list to text::tree_of.
 * Nothing is counted, sorted or checked for consistency between members here, so the records must
 * be complete before they are written.
 */
#include "protocol/report_records.h"

#include "protocol/request_fields.h"
#include "text/fields_json.h"

namespace vellicord::protocol {

std::string_view to_string(PublishCandidateState state) {
  switch (state) {
    case PublishCandidateState::Ready: return "ready";
    case PublishCandidateState::AuthorityBlocked: return "authority_blocked";
    case PublishCandidateState::CoverageBlocked: return "coverage_blocked";
    case PublishCandidateState::ValidationFailed: return "validation_failed";
    case PublishCandidateState::EvidenceNotReady: return "evidence_not_ready";
    case PublishCandidateState::MissingEvidence: return "missing_evidence";
    case PublishCandidateState::MissingSynthesis: return "missing_synthesis";
  }
  // Reached only by a value outside the enumerators, since each of them returns from its own case.
  return "ready";
}

// The ranks are spelled out because they differ from the declaration order. Casting the enum would
// give MissingEvidence 5 and MissingSynthesis 6, while the ranks are 6 and 5, so a cast would swap
// those two groups in a sorted list.
int publish_candidate_rank(PublishCandidateState state) {
  switch (state) {
    case PublishCandidateState::Ready: return 0;
    case PublishCandidateState::AuthorityBlocked: return 1;
    case PublishCandidateState::CoverageBlocked: return 2;
    case PublishCandidateState::ValidationFailed: return 3;
    case PublishCandidateState::EvidenceNotReady: return 4;
    case PublishCandidateState::MissingSynthesis: return 5;
    case PublishCandidateState::MissingEvidence: return 6;
  }
  // A value outside the enumerators shares the highest rank and so sorts with the last group.
  return 6;
}

namespace {

using text::enum_field;
using text::field;
using text::field_list;

// The name to_string stands for two overloads here, one for the candidate state and one for the
// risk class; the type of the member picks the right one. An absent primary_reason drops its key,
// unlike in PublicationAssessment, where it is written as null, so readers of the two forms must
// handle absence differently.
constexpr auto kCurrentProposalEntry = field_list(
    field("proposal_kind", &CurrentProposalEntry::proposal_kind),
    field("merge_page_ids", &CurrentProposalEntry::merge_page_ids).omitted_when_empty(),
    field("synthesis_cache_rowid", &CurrentProposalEntry::synthesis_cache_rowid),
    enum_field("state", &CurrentProposalEntry::state, to_string),
    field("attention_required", &CurrentProposalEntry::attention_required),
    enum_field("risk_class", &CurrentProposalEntry::risk_class, to_string),
    field("primary_reason", &CurrentProposalEntry::primary_reason).omitted_when_empty(),
    field("secondary_signals", &CurrentProposalEntry::secondary_signals).omitted_when_empty(),
    field("validation_errors", &CurrentProposalEntry::validation_errors).omitted_when_empty(),
    field("blocking_action_id", &CurrentProposalEntry::blocking_action_id).omitted_when_empty(),
    field("evidence_fingerprint", &CurrentProposalEntry::evidence_fingerprint),
    field("generated_at", &CurrentProposalEntry::generated_at),
    field("metrics", &CurrentProposalEntry::metrics));

// The page and its state are written for every candidate. A missing key for current_proposal or
// reason means the optional was empty, so consumers must test for the key and not for null.
constexpr auto kPublishCandidateEntry = field_list(
    field("page", &PublishCandidateEntry::page),
    enum_field("state", &PublishCandidateEntry::state, to_string),
    field("current_proposal", &PublishCandidateEntry::current_proposal).omitted_when_empty(),
    field("reason", &PublishCandidateEntry::reason).omitted_when_empty());

// Ordering the candidates is the work of whoever fills the vector; this list only names the
// member.
constexpr auto kPublishCandidatesResponse = field_list(field("candidates", &PublishCandidatesResponse::candidates));

// The selector is a plain string, so a missing key, null or a number makes the read throw. An
// empty string is a string and passes, which leaves its meaning to the code that looks the page
// up.
constexpr auto kPageLookupRequest = field_list(field("selector", &PageLookupRequest::selector));

constexpr auto kPageLookupResponse = field_list(
    field("page", &PageLookupResponse::page),
    field("current_proposal", &PageLookupResponse::current_proposal).omitted_when_empty());

constexpr auto kCoverageReasonCount = field_list(
    field("reason_code", &CoverageReasonCount::reason_code),
    field("count", &CoverageReasonCount::count));

// No entry is marked as omittable, so a count of 0 and an empty list of reasons still have their
// keys, and consumers can rely on a fixed set of them.
constexpr auto kStatusReportResponse = field_list(
    field("authority_blocked_count", &StatusReportResponse::authority_blocked_count),
    field("current_blocked_action_count", &StatusReportResponse::current_blocked_action_count),
    field("validation_failure_count", &StatusReportResponse::validation_failure_count),
    field("evidence_not_ready_count", &StatusReportResponse::evidence_not_ready_count),
    field("coverage_ready_count", &StatusReportResponse::coverage_ready_count),
    field("coverage_blocked_count", &StatusReportResponse::coverage_blocked_count),
    field("coverage_invalid_count", &StatusReportResponse::coverage_invalid_count),
    field("coverage_blocked_reasons", &StatusReportResponse::coverage_blocked_reasons),
    field("ready_to_publish_count", &StatusReportResponse::ready_to_publish_count),
    field("publication_blocked_count", &StatusReportResponse::publication_blocked_count),
    field("frozen_count", &StatusReportResponse::frozen_count),
    field("active_identity_diagnostic_count", &StatusReportResponse::active_identity_diagnostic_count));

}  // namespace

// Throws nlohmann's exception when the selector can't be read, as the strict readers do.
void from_json(const nlohmann::json& j, PageLookupRequest& request) { read_fields(j, kPageLookupRequest, request); }

nlohmann::ordered_json to_json(const CurrentProposalEntry& entry) {
  return text::tree_of(kCurrentProposalEntry, entry);
}
nlohmann::ordered_json to_json(const PublishCandidateEntry& entry) {
  return text::tree_of(kPublishCandidateEntry, entry);
}
nlohmann::ordered_json to_json(const PublishCandidatesResponse& response) {
  return text::tree_of(kPublishCandidatesResponse, response);
}
nlohmann::ordered_json to_json(const PageLookupResponse& response) {
  return text::tree_of(kPageLookupResponse, response);
}
nlohmann::ordered_json to_json(const CoverageReasonCount& count) { return text::tree_of(kCoverageReasonCount, count); }
nlohmann::ordered_json to_json(const StatusReportResponse& response) {
  return text::tree_of(kStatusReportResponse, response);
}

}  // namespace vellicord::protocol
