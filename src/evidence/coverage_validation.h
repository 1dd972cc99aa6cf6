#pragma once
// Claim coverage validation: each proposal checked against its page's
// current planning input, and its outcome stored (coverage_tables.h).
//
// Outcomes, first that applies:
//   - explicitly invalid, stale input, or evidence not ready: invalid with
//     that one finding;
//   - any finding of no_claims, no_sections, unknown_claim_id,
//     unknown_evidence_id, duplicate_section_claim, empty_section_assignment,
//     duplicate_source_coverage, duplicate_section_ordinal or
//     duplicate_claim_key: invalid ("coverage_invalid", not draft eligible,
//     no contract), with every finding;
//   - any other blocking finding: a "coverage_blocked" contract, still
//     draft eligible;
//   - else a "ready" contract.
// Findings are sorted by reason code, then evidence, claim and section id
// (absent first), then finding id. A contract's findings carry ids of the
// form with the contract, an invalid outcome's those of the page form.
// A primary claim conflicts (duplicate_primary_responsibility) when its
// (namespace, key) has a recorded owner other than the one it names, or
// none recorded while the request's valid-looking proposals name two
// owners. Impacted pages: every proposal's page, and the recorded owner of
// a conflict.
//
// Transactions. Each proposal's refreshed readiness and its outcome are
// committed together, in request order; a failure stops the command and
// leaves the proposals before it committed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/coverage_error.h"
#include "protocol/coverage_records.h"
#include "store/sqlite.h"

namespace vellicord::evidence::claim_coverage {

// A blocking finding with its id of the no-contract form.
protocol::CoverageFinding finding(std::string_view page_id, std::string reason_code, std::string message,
                                  std::optional<std::string> evidence_id = std::nullopt,
                                  std::optional<std::string> claim_id = std::nullopt,
                                  std::optional<std::string> section_id = std::nullopt);

// A "coverage_invalid" result: not draft eligible, no contract.
protocol::ClaimCoverageValidationResult invalid_result(std::string_view page_id,
                                                       std::string_view coverage_input_fingerprint,
                                                       std::vector<protocol::CoverageFinding> findings);

// Validates every proposal against its page's current planning input and
// persists its contract or its invalid result.
CoverageResult<protocol::ValidateClaimCoverageResponse> validate_and_persist(
    store::Connection& conn, const protocol::ValidateClaimCoverageRequest& request, std::int64_t now);

}  // namespace vellicord::evidence::claim_coverage
