#pragma once
// A page's claim coverage planning input: its evidence readiness, its
// ownership constraints, its citeable evidence items (by support score
// descending, then evidence id) each with its window's whole text, the
// fingerprint over them (coverage_ids.h) and the page's gate state.
//
// Transactions. read_planning_input refreshes the page's readiness and
// stores it (its own transaction); current_input_fingerprint writes nothing.

#include <cstdint>
#include <string>

#include "evidence/coverage_error.h"
#include "protocol/coverage_records.h"
#include "store/sqlite.h"

namespace vellicord::evidence::claim_coverage {

// The page's planning input (refreshes and stores its readiness first).
// An unknown page is PageNotFound and writes nothing.
CoverageResult<protocol::ReadCoveragePlanningInputResponse> read_planning_input(
    store::Connection& conn, const protocol::ReadCoveragePlanningInputRequest& request, std::int64_t now);

// The coverage_input_fingerprint read_planning_input would report for the
// page now, computed without writing: the readiness it covers is derived
// from the page's current support rows and not stored. An unknown page is
// PageNotFound.
CoverageResult<std::string> current_input_fingerprint(store::Connection& conn,
                                                      const protocol::ReadCoveragePlanningInputRequest& request);

}  // namespace vellicord::evidence::claim_coverage
