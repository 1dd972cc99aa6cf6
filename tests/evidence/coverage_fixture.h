/*
 * Seeds a store with two pages and their supporting evidence, and wraps the planning read and the
 * validate-and-persist step for tests. The usual path is input() for the current fingerprint,
 * base() for a proposal that carries it, validate() to judge and store it, and coverage_rows() to
 * see what was written. They share the inherited connection and the versions "pv" and "sv", which
 * take part in the fingerprint, so a proposal must be read and validated with the same pair.
 */
#pragma once
// A small vault of evidence for the coverage and synthesis tests, with a
// proposal that covers it completely.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evidence/coverage_ids.h"
#include "evidence/coverage_planning_input.h"
#include "evidence/coverage_validation.h"
#include "evidence/evidence_seed.h"
#include "support/store_fixture.h"

namespace vellicord::testing {

using protocol::ClaimCoverageProposal;
using protocol::ClaimCoverageProposalClaim;
using protocol::CoverageClaimRole;
using protocol::CoverageGateState;
using protocol::CoverageRole;
using protocol::CoverageSectionKind;
using protocol::ValidateClaimCoverageResponse;

// Passed as the current time to both reads and validations, so results do not depend on the clock.
inline constexpr std::int64_t kCoverageNow = 1700000000;

// Page "kelp" holds three citeable items of one window (two primary, one
// shared primary) and one background item that is not citeable; page
// "otter" holds one citeable item of its own.
class CoverageFixture : public StoreTest {
 protected:
  EvidenceSeed seed{conn};

  // The base set-up runs first, then rows are added so that those named by others come before
  // them: note, window, items, support.
  void SetUp() override {
    StoreTest::SetUp();
    seed.note("n1");
    seed.window("w1", "n1", "Kelp forests grow fast.");
    seed.page("kelp", "Kelp");
    seed.page("otter", "Otters");
    seed.item("e1", "w1", 0, "kelp grows half a metre a day", "f1");
    seed.item("e2", "w1", 1, "kelp shelters young fish", "f2");
    seed.item("e3", "w1", 2, "kelp is eaten by urchins", "f3");
    seed.item("eb", "w1", 3, "the water was cold", "fb");
    seed.item("e9", "w1", 4, "otters eat urchins", "f9");
    seed.support("kelp", "e1", "primary", "direct_owned_label", 0.9, true);
    seed.support("kelp", "e2", "primary", "direct_owned_label", 0.8, true);
    seed.support("kelp", "e3", "shared_primary", "shared_direct_support", 0.7, true);
    seed.support("kelp", "eb", "background", "background_context", 0.5, false);
    seed.support("otter", "e9", "primary", "direct_owned_label", 0.9, true);
  }

  // A failed read is recorded as a test failure and an empty response is returned, so the caller
  // goes on without touching a missing value.
  protocol::ReadCoveragePlanningInputResponse input(const std::string& page) {
    auto r = evidence::claim_coverage::read_planning_input(conn, {page, "pv", "sv"}, kCoverageNow);
    EXPECT_TRUE(r) << (r ? "" : r.error().detail + r.error().db.message);
    return r.value_or(protocol::ReadCoveragePlanningInputResponse{});
  }

  // The provider id, such as "c1", is local to a proposal: sources and sections use it to point at
  // the claim. The owner is left unset and the responsibility namespace is "page".
  static ClaimCoverageProposalClaim claim(std::string provider, std::string key, CoverageClaimRole role,
                                          std::string text) {
    return {std::move(provider), std::move(key), role, std::move(text), std::nullopt, "page"};
  }

  // A complete proposal for "kelp": every item assigned and sectioned.
  ClaimCoverageProposal base(const std::string& page = "kelp") {
    ClaimCoverageProposal p;
    p.page_id = page;
    // Read at the moment of the call, so evidence changed after base() leaves the proposal with
    // the older fingerprint. Another page changes this and page_id, while the claims and evidence
    // stay those of kelp.
    p.coverage_input_fingerprint = input(page).coverage_input_fingerprint;
    p.claims = {claim("c1", "kelp grows fast", CoverageClaimRole::Primary, "Kelp grows fast."),
                claim("c2", "kelp shelters fish", CoverageClaimRole::Supporting, "Kelp shelters fish.")};
    // The item eb is left out because it is not citeable. Sources and sections pair the same way:
    // c1 with e1 and e3, c2 with e2.
    p.source_coverage = {{"e1", CoverageRole::Required, {"c1"}, "growth"},
                         {"e2", CoverageRole::Supporting, {"c2"}, ""},
                         {"e3", CoverageRole::Required, {"c1"}, ""}};
    p.sections = {{"s1", 1, "Growth", "how fast", CoverageSectionKind::ClaimCluster, {"c1"}, {"e1", "e3"}, {}},
                  {"s2", 2, "Shelter", "who lives there", CoverageSectionKind::SourceShaped, {"c2"}, {"e2"}, {}}};
    return p;
  }

  ValidateClaimCoverageResponse validate(std::vector<ClaimCoverageProposal> proposals) {
    // The check covers failure of the call itself; how a proposal was judged is read from the gate
    // state in the results.
    auto r = evidence::claim_coverage::validate_and_persist(conn, {"pv", "sv", std::move(proposals)}, kCoverageNow);
    EXPECT_TRUE(r) << (r ? "" : r.error().detail + r.error().write.text() + r.error().db.message);
    return r.value_or(ValidateClaimCoverageResponse{});
  }

  std::string cid(const std::string& page, const ClaimCoverageProposalClaim& c) { return evidence::claim_coverage::canonical_claim_id(page, c); }
  // Builds a whole proposal, and so reads the database, but the id depends on the page and claim
  // alone and stays the same when evidence changes.
  std::string c1() { return cid("kelp", base().claims[0]); }
  std::string c2() { return cid("kelp", base().claims[1]); }

  // Every coverage row of the database, timestamps left out, as text.
  std::vector<std::string> coverage_rows() {
    // Columns are joined into one text per row. IFNULL is needed because joining NULL in SQLite
    // makes the whole result NULL, and the sort makes two snapshots comparable.
    const char* queries[] = {
        "SELECT contract_id||page_id||coverage_input_fingerprint||coverage_contract_fingerprint||gate_state||"
        "draft_eligible||planner_version||schema_version FROM claim_coverage_contract ORDER BY 1",
        "SELECT page_id||gate_state||IFNULL(current_contract_id,'-')||coverage_input_fingerprint||"
        "IFNULL(coverage_contract_fingerprint,'-')||draft_eligible||IFNULL(reason_code,'-')||planner_version "
        "FROM page_claim_coverage_state ORDER BY 1",
        "SELECT contract_id||claim_id||normalized_claim_key||claim_role||owner_page_id||source_text FROM "
        "coverage_claim ORDER BY 1",
        "SELECT contract_id||evidence_id||coverage_role||publication_blocking||reason FROM coverage_source ORDER BY 1",
        "SELECT contract_id||evidence_id||claim_id FROM coverage_source_claim ORDER BY 1",
        "SELECT contract_id||section_id||ordinal||title||do_not_cover_json||section_contract_fingerprint FROM "
        "coverage_section ORDER BY 1",
        "SELECT contract_id||section_id||claim_id FROM coverage_section_claim ORDER BY 1",
        "SELECT contract_id||section_id||evidence_id FROM coverage_section_evidence ORDER BY 1",
        "SELECT finding_id||IFNULL(contract_id,'-')||reason_code FROM coverage_finding ORDER BY 1",
        "SELECT responsibility_namespace||normalized_claim_key||page_id||contract_id||claim_id FROM "
        "coverage_primary_responsibility ORDER BY 1",
    };
    std::vector<std::string> rows;
    for (const char* q : queries) {
      auto stmt = conn.prepare(q);
      EXPECT_TRUE(stmt) << q;
      if (!stmt) continue;
      // The query goes in ahead of its rows, so equal text from two tables stays apart and an
      // empty table still leaves an entry.
      rows.push_back(std::string("-- ") + q);
      (void)stmt->for_each([&](store::Statement& s) { rows.push_back(s.text(0)); });
    }
    return rows;
  }
};

}  // namespace vellicord::testing
