/*
 * Names and ranks the publication states and writes the answers of the three report commands as
 * JSON. The larger records are nested by calling the overloads for their parts: a response writes
 * its entries, an entry its page and proposal, a proposal its metrics. Keys appear in the order
 * they are assigned, and optional parts are left out instead of being written as null. Sorting,
 * counting and limiting are not done here, so the records must arrive already in their final
 * order.
 */
#include "protocol/report_records.h"

#include "protocol/request_fields.h"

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
  return "ready";
}

// The enum's own values can't serve as ranks, because the last two states are swapped:
// MissingEvidence has the value 5 but rank 6, and MissingSynthesis the value 6 but rank 5. A new
// state needs a case both here and in to_string.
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
  return 6;
}

void from_json(const nlohmann::json& j, PageLookupRequest& request) { request.selector = string_field(j, "selector"); }

// Lists are dropped when empty and optionals when absent, so a reader must take a missing list as
// empty. This differs from the PublicationAssessment form, which writes the same two fields,
// primary_reason and secondary_signals, as null and [].
nlohmann::ordered_json to_json(const CurrentProposalEntry& entry) {
  nlohmann::ordered_json j;
  j["proposal_kind"] = entry.proposal_kind;
  if (!entry.merge_page_ids.empty()) j["merge_page_ids"] = entry.merge_page_ids;
  j["synthesis_cache_rowid"] = entry.synthesis_cache_rowid;
  j["state"] = to_string(entry.state);
  j["attention_required"] = entry.attention_required;
  j["risk_class"] = to_string(entry.risk_class);
  if (entry.primary_reason) j["primary_reason"] = *entry.primary_reason;
  if (!entry.secondary_signals.empty()) j["secondary_signals"] = entry.secondary_signals;
  if (!entry.validation_errors.empty()) j["validation_errors"] = entry.validation_errors;
  if (entry.blocking_action_id) j["blocking_action_id"] = *entry.blocking_action_id;
  j["evidence_fingerprint"] = entry.evidence_fingerprint;
  j["generated_at"] = entry.generated_at;
  j["metrics"] = to_json(entry.metrics);
  return j;
}

nlohmann::ordered_json to_json(const PublishCandidateEntry& entry) {
  nlohmann::ordered_json j;
  j["page"] = to_json(entry.page);
  // Taken from the entry itself, not from its proposal, which writes a state of its own. The two
  // are not compared here, so whoever fills the entry has to keep them in agreement.
  j["state"] = to_string(entry.state);
  if (entry.current_proposal) j["current_proposal"] = to_json(*entry.current_proposal);
  if (entry.reason) j["reason"] = *entry.reason;
  return j;
}

nlohmann::ordered_json to_json(const PublishCandidatesResponse& response) {
  // Starting from an explicit array gives {"candidates":[]} when there are no candidates, so the
  // key is present in either case.
  nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
  for (const auto& entry : response.candidates) candidates.push_back(to_json(entry));
  nlohmann::ordered_json j;
  j["candidates"] = std::move(candidates);
  return j;
}

nlohmann::ordered_json to_json(const PageLookupResponse& response) {
  nlohmann::ordered_json j;
  j["page"] = to_json(response.page);
  if (response.current_proposal) j["current_proposal"] = to_json(*response.current_proposal);
  return j;
}

nlohmann::ordered_json to_json(const CoverageReasonCount& count) {
  nlohmann::ordered_json j;
  j["reason_code"] = count.reason_code;
  j["count"] = count.count;
  return j;
}

nlohmann::ordered_json to_json(const StatusReportResponse& response) {
  nlohmann::ordered_json reasons = nlohmann::ordered_json::array();
  // Copies the reasons in the order received, with no cut here; the limit of five has to be
  // applied before the response gets this far.
  for (const auto& reason : response.coverage_blocked_reasons) reasons.push_back(to_json(reason));
  nlohmann::ordered_json j;
  j["authority_blocked_count"] = response.authority_blocked_count;
  j["current_blocked_action_count"] = response.current_blocked_action_count;
  j["validation_failure_count"] = response.validation_failure_count;
  j["evidence_not_ready_count"] = response.evidence_not_ready_count;
  j["coverage_ready_count"] = response.coverage_ready_count;
  j["coverage_blocked_count"] = response.coverage_blocked_count;
  j["coverage_invalid_count"] = response.coverage_invalid_count;
  // The key's place in the output is set by this assignment, not by when the array was built, so
  // it has to stay between the coverage counts and the publication counts.
  j["coverage_blocked_reasons"] = std::move(reasons);
  j["ready_to_publish_count"] = response.ready_to_publish_count;
  j["publication_blocked_count"] = response.publication_blocked_count;
  j["frozen_count"] = response.frozen_count;
  j["active_identity_diagnostic_count"] = response.active_identity_diagnostic_count;
  return j;
}

}  // namespace vellicord::protocol
