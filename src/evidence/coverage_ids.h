#pragma once
// Claim coverage identifiers and fingerprints. Each names its content: the
// same content always gets the same id, so a contract re-submitted under
// the same id is the same contract.
//
// Every id and fingerprint is
//   claim_coverage_fingerprint(kind, payload)
// where payload is the canonical JSON (compact, keys in ascending byte
// order) of an object with these members:
//   "claim:"    + coverage_claim    claim_role, normalized_claim_key,
//                                   page_id, responsibility_namespace,
//                                   source_text
//   "section:"  + coverage_section  claim_ids, do_not_cover, evidence_ids,
//                                   ordinal, page_id, purpose,
//                                   section_kind, title
//   (bare)        section_contract  claim_ids, do_not_cover, evidence_ids,
//                                   section_id
//   "finding:"  + coverage_finding  claim_id, evidence_id, reason_code,
//                                   section_id, severity, and page_id
//                                   (no contract) or contract_id
//   "contract:" + coverage_contract_id
//                                   contract_fingerprint,
//                                   coverage_input_fingerprint, page_id
// page_id is always the proposal's page; absent finding fields are null.
// Two payloads are not canonical but written in a fixed key order:
//   coverage_input     page_id, planner_version, schema_version,
//                      readiness_fingerprint, ownership (null, or the four
//                      label lists each sorted by bytes), evidence_items
//                      (the planning items in query order)
//   coverage_contract  page_id, coverage_input_fingerprint,
//                      planner_version, schema_version, claims,
//                      source_coverage, sections, findings (ids of the
//                      no-contract form)

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "evidence/coverage_error.h"
#include "protocol/coverage_records.h"

namespace vellicord::evidence::claim_coverage {

std::string canonical_claim_id(std::string_view page_id, const protocol::ClaimCoverageProposalClaim& claim);
std::string canonical_section_id(std::string_view page_id, std::int64_t ordinal, std::string_view title,
                                 std::string_view purpose, protocol::CoverageSectionKind kind,
                                 std::span<const std::string> claim_ids, std::span<const std::string> evidence_ids,
                                 std::span<const std::string> do_not_cover);
std::string section_contract_fingerprint(std::string_view section_id, std::span<const std::string> claim_ids,
                                         std::span<const std::string> evidence_ids,
                                         std::span<const std::string> do_not_cover);
std::string finding_id_for_page(std::string_view page_id, const protocol::CoverageFinding& finding);
std::string finding_id_for_contract(std::string_view contract_id, const protocol::CoverageFinding& finding);
// The contract fingerprint over the payload described above; `contract`
// carries its claims, sources, sections and findings in their final order.
CoverageResult<std::string> contract_fingerprint(const protocol::ClaimCoverageContract& contract);
std::string canonical_contract_id(std::string_view page_id, std::string_view coverage_input_fingerprint,
                                  std::string_view contract_fingerprint);

// The coverage_input fingerprint of `input` (its readiness, ownership and
// evidence items) under the request's page and versions. The items, which
// carry their windows' texts, are hashed as they are written, never held
// as one text. A text that is not UTF-8 is a Json error.
CoverageResult<std::string> coverage_input_fingerprint(const protocol::ReadCoveragePlanningInputRequest& request,
                                                       const protocol::ReadCoveragePlanningInputResponse& input);

}  // namespace vellicord::evidence::claim_coverage
