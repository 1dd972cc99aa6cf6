#include "protocol/coverage_records.h"

#include <array>

#include "protocol/request_fields.h"

namespace vellicord::protocol {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kClaimRoles{"primary", "supporting", "background", "boundary"};
constexpr std::array<std::string_view, 6> kCoverageRoles{"required", "supporting", "background",
                                                         "boundary", "duplicate",  "irrelevant"};
constexpr std::array<std::string_view, 2> kSectionKinds{"claim_cluster", "source_shaped"};
constexpr std::array<std::string_view, 3> kGateStates{"ready", "coverage_blocked", "coverage_invalid"};

template <class E, std::size_t N>
std::optional<E> parse(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Reads an enumeration member; the schema has already limited the values,
// so an unknown one is a decoding error naming the field.
template <class E, std::size_t N>
E enum_field(const json& object, std::string_view key, const std::array<std::string_view, N>& names) {
  const std::string text = string_field(object, key);
  if (auto value = parse<E>(names, text)) return *value;
  throw json::type_error::create(302, std::string(key) + ": unknown value \"" + text + "\"", nullptr);
}

std::vector<std::string> optional_list(const json& object, std::string_view key) {
  return object.contains(std::string(key)) ? string_list_field(object, key) : std::vector<std::string>{};
}

template <class T>
std::vector<T> optional_records(const json& object, std::string_view key) {
  std::vector<T> out;
  const auto it = object.find(std::string(key));
  if (it == object.end()) return out;
  if (!it->is_array()) {
    throw json::type_error::create(302, std::string(key) + ": expected an array, got " + it->dump(), nullptr);
  }
  out.reserve(it->size());
  for (const auto& item : *it) out.push_back(item.get<T>());
  return out;
}

ordered_json string_array(const std::vector<std::string>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

template <class T>
ordered_json record_array(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

void put_if(ordered_json& j, const char* key, const std::optional<std::string>& value) {
  if (value) j[key] = *value;
}

}  // namespace

std::string_view wire_name(CoverageClaimRole role) { return kClaimRoles[static_cast<std::size_t>(role)]; }
std::string_view wire_name(CoverageRole role) { return kCoverageRoles[static_cast<std::size_t>(role)]; }
std::string_view wire_name(CoverageSectionKind kind) { return kSectionKinds[static_cast<std::size_t>(kind)]; }
std::string_view wire_name(CoverageGateState state) { return kGateStates[static_cast<std::size_t>(state)]; }

std::optional<CoverageClaimRole> parse_claim_role(std::string_view text) {
  return parse<CoverageClaimRole>(kClaimRoles, text);
}
std::optional<CoverageRole> parse_coverage_role(std::string_view text) {
  return parse<CoverageRole>(kCoverageRoles, text);
}
std::optional<CoverageSectionKind> parse_section_kind(std::string_view text) {
  return parse<CoverageSectionKind>(kSectionKinds, text);
}
std::optional<CoverageGateState> parse_gate_state(std::string_view text) {
  return parse<CoverageGateState>(kGateStates, text);
}

void from_json(const json& j, ReadCoveragePlanningInputRequest& request) {
  request.page_id = string_field(j, "page_id");
  request.planner_version = string_field(j, "planner_version");
  request.schema_version = string_field(j, "schema_version");
}

void from_json(const json& j, ClaimCoverageProposalClaim& claim) {
  claim.provider_claim_id = string_field(j, "provider_claim_id");
  claim.normalized_claim_key = string_field(j, "normalized_claim_key");
  claim.claim_role = enum_field<CoverageClaimRole>(j, "claim_role", kClaimRoles);
  claim.source_text = string_field(j, "source_text");
  claim.owner_page_id = optional_string_field(j, "owner_page_id");
  if (j.contains("responsibility_namespace")) {
    claim.responsibility_namespace = string_field(j, "responsibility_namespace");
  }
}

void from_json(const json& j, ClaimCoverageProposalSource& source) {
  source.evidence_id = string_field(j, "evidence_id");
  source.coverage_role = enum_field<CoverageRole>(j, "coverage_role", kCoverageRoles);
  source.claim_ids = optional_list(j, "claim_ids");
  if (j.contains("reason")) source.reason = string_field(j, "reason");
}

void from_json(const json& j, ClaimCoverageProposalSection& section) {
  section.provider_section_id = string_field(j, "provider_section_id");
  section.ordinal = int_field(j, "ordinal");
  section.title = string_field(j, "title");
  section.purpose = string_field(j, "purpose");
  section.section_kind = enum_field<CoverageSectionKind>(j, "section_kind", kSectionKinds);
  section.claim_ids = optional_list(j, "claim_ids");
  section.evidence_ids = optional_list(j, "evidence_ids");
  section.do_not_cover = optional_list(j, "do_not_cover");
}

void from_json(const json& j, ClaimCoverageProposal& proposal) {
  proposal.page_id = string_field(j, "page_id");
  proposal.coverage_input_fingerprint = string_field(j, "coverage_input_fingerprint");
  proposal.claims = optional_records<ClaimCoverageProposalClaim>(j, "claims");
  proposal.source_coverage = optional_records<ClaimCoverageProposalSource>(j, "source_coverage");
  proposal.sections = optional_records<ClaimCoverageProposalSection>(j, "sections");
  proposal.invalid_reason = optional_string_field(j, "invalid_reason");
}

void from_json(const json& j, ValidateClaimCoverageRequest& request) {
  request.planner_version = string_field(j, "planner_version");
  request.schema_version = string_field(j, "schema_version");
  if (!j.at("proposals").is_array()) {
    throw json::type_error::create(302, "proposals: expected an array", nullptr);
  }
  request.proposals = optional_records<ClaimCoverageProposal>(j, "proposals");
}

ordered_json to_json(const CoveragePlanningEvidenceItem& item) {
  ordered_json j;
  j["evidence_id"] = item.evidence_id;
  j["window_id"] = item.window_id;
  j["note_path"] = item.note_path;
  put_if(j, "heading", item.heading);
  j["text"] = item.text;
  j["context"] = item.context;
  j["support_role"] = item.support_role;
  j["support_reason"] = item.support_reason;
  j["support_score"] = item.support_score;
  j["evidence_fingerprint"] = item.evidence_fingerprint;
  j["window_fingerprint"] = item.window_fingerprint;
  return j;
}

ordered_json to_json(const CurrentClaimCoverageState& state) {
  ordered_json j;
  j["gate_state"] = wire_name(state.gate_state);
  put_if(j, "current_contract_id", state.current_contract_id);
  j["coverage_input_fingerprint"] = state.coverage_input_fingerprint;
  put_if(j, "coverage_contract_fingerprint", state.coverage_contract_fingerprint);
  j["draft_eligible"] = state.draft_eligible;
  put_if(j, "reason_code", state.reason_code);
  put_if(j, "expired_contract_id", state.expired_contract_id);
  j["planner_version"] = state.planner_version;
  j["schema_version"] = state.schema_version;
  j["updated_at"] = state.updated_at;
  return j;
}

ordered_json to_json(const ReadCoveragePlanningInputResponse& response) {
  ordered_json j;
  j["page_id"] = response.page_id;
  j["coverage_input_fingerprint"] = response.coverage_input_fingerprint;
  j["readiness"] = to_json(response.readiness);
  j["ownership_constraints"] =
      response.ownership_constraints ? to_json(*response.ownership_constraints) : ordered_json(nullptr);
  j["evidence_items"] = record_array(response.evidence_items);
  if (response.current_coverage) j["current_coverage"] = to_json(*response.current_coverage);
  return j;
}

ordered_json to_json(const CoverageClaim& claim) {
  ordered_json j;
  j["claim_id"] = claim.claim_id;
  j["normalized_claim_key"] = claim.normalized_claim_key;
  j["claim_role"] = wire_name(claim.claim_role);
  j["responsibility_namespace"] = claim.responsibility_namespace;
  j["owner_page_id"] = claim.owner_page_id;
  j["source_text"] = claim.source_text;
  return j;
}

ordered_json to_json(const CoverageSource& source) {
  ordered_json j;
  j["evidence_id"] = source.evidence_id;
  j["coverage_role"] = wire_name(source.coverage_role);
  j["publication_blocking"] = source.publication_blocking;
  j["reason"] = source.reason;
  j["claim_ids"] = string_array(source.claim_ids);
  return j;
}

ordered_json to_json(const CoverageSectionContract& section) {
  ordered_json j;
  j["section_id"] = section.section_id;
  j["ordinal"] = section.ordinal;
  j["title"] = section.title;
  j["purpose"] = section.purpose;
  j["section_kind"] = wire_name(section.section_kind);
  j["claim_ids"] = string_array(section.claim_ids);
  j["evidence_ids"] = string_array(section.evidence_ids);
  j["do_not_cover"] = string_array(section.do_not_cover);
  j["section_contract_fingerprint"] = section.section_contract_fingerprint;
  return j;
}

ordered_json to_json(const CoverageFinding& finding) {
  ordered_json j;
  j["finding_id"] = finding.finding_id;
  j["severity"] = finding.severity;
  j["reason_code"] = finding.reason_code;
  j["message"] = finding.message;
  put_if(j, "evidence_id", finding.evidence_id);
  put_if(j, "claim_id", finding.claim_id);
  put_if(j, "section_id", finding.section_id);
  return j;
}

ordered_json to_json(const ClaimCoverageContract& contract) {
  ordered_json j;
  j["contract_id"] = contract.contract_id;
  j["page_id"] = contract.page_id;
  j["coverage_input_fingerprint"] = contract.coverage_input_fingerprint;
  j["coverage_contract_fingerprint"] = contract.coverage_contract_fingerprint;
  j["gate_state"] = wire_name(contract.gate_state);
  j["draft_eligible"] = contract.draft_eligible;
  j["planner_version"] = contract.planner_version;
  j["schema_version"] = contract.schema_version;
  j["claims"] = record_array(contract.claims);
  j["source_coverage"] = record_array(contract.source_coverage);
  j["sections"] = record_array(contract.sections);
  j["findings"] = record_array(contract.findings);
  return j;
}

ordered_json to_json(const ClaimCoverageValidationResult& result) {
  ordered_json j;
  j["page_id"] = result.page_id;
  j["gate_state"] = wire_name(result.gate_state);
  j["draft_eligible"] = result.draft_eligible;
  j["coverage_input_fingerprint"] = result.coverage_input_fingerprint;
  put_if(j, "coverage_contract_fingerprint", result.coverage_contract_fingerprint);
  if (result.contract) j["contract"] = to_json(*result.contract);
  j["findings"] = record_array(result.findings);
  return j;
}

ordered_json to_json(const ValidateClaimCoverageResponse& response) {
  ordered_json j;
  j["coverage_impacted_page_ids"] = string_array(response.coverage_impacted_page_ids);
  j["results"] = record_array(response.results);
  return j;
}

}  // namespace vellicord::protocol
