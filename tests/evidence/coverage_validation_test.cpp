/*
 * Drives coverage proposals through validation and checks the findings, the gate state and the
 * rows that are stored as a result. Proposals start from base(), are altered in one respect and go
 * through validate, or straight to validate_and_persist where the error itself is examined.
 * Findings decide the gate: ready and blocked proposals get a contract, invalid ones get only a
 * state and findings. Ready contracts also record which page owns a primary claim key, and later
 * proposals are judged against those records, so the order of validations within a test matters.
 */
#include "evidence/coverage_validation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "evidence/coverage_fixture.h"
#include "evidence/coverage_ids.h"
#include "evidence/coverage_tables.h"

namespace vellicord::evidence::claim_coverage {
namespace {

using protocol::ClaimCoverageProposal;
using protocol::CoverageClaimRole;
using protocol::CoverageGateState;
using protocol::CoverageRole;
using protocol::CoverageSectionKind;


class CoverageValidationTest : public testing::CoverageFixture {};

// ---- Validation: every finding reason, in sorted order ----

struct FindingCase {
  const char* name;
  std::function<void(ClaimCoverageProposal&)> change;
  // (reason, evidence, claim, section); claim ids are provider ids of the
  // base proposal ("c1", "c2") or literal text, mapped by the test.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> findings;
  CoverageGateState gate;
};

TEST_F(CoverageValidationTest, EveryFindingReasonIsReachedAndSorted) {
  using enum CoverageGateState;
  // Taken together the rows show how the gate follows from the findings. Reasons about required
  // evidence (excluded, unassigned, unsectioned) only block the contract, while the other reasons
  // here make it invalid. When both kinds meet, invalid wins, as in the proposal without claims
  // and sections. A new row must list its findings in ascending order of reason, evidence, claim
  // and section.
  const std::vector<FindingCase> cases = {
      {"complete proposal", [](auto&) {}, {}, Ready},
      {"explicitly invalid, whatever else it holds",
       [](auto& p) { p.invalid_reason = "planner gave up"; },
       {{"planner gave up", "", "", ""}},
       CoverageInvalid},
      {"no claims and no sections",
       [](auto& p) {
         p.claims.clear();
         p.sections.clear();
         // Sources left in place would name claims that no longer exist and bring in
         // unknown_claim_id findings.
         p.source_coverage.clear();
       },
       {{"no_claims", "", "", ""},
        {"no_sections", "", "", ""},
        {"required_evidence_unassigned", "e1", "", ""},
        {"required_evidence_unassigned", "e2", "", ""},
        {"required_evidence_unassigned", "e3", "", ""},
        {"required_evidence_unsectioned", "e1", "", ""},
        {"required_evidence_unsectioned", "e2", "", ""},
        {"required_evidence_unsectioned", "e3", "", ""}},
       CoverageInvalid},
      {"repeated source: the first stands",
       [](auto& p) { p.source_coverage.push_back({"e2", CoverageRole::Irrelevant, {}, ""}); },
       {{"duplicate_source_coverage", "e2", "", ""}},
       CoverageInvalid},
      {"source outside the citeable set (another page's item, a non-citeable one)",
       [](auto& p) {
         p.source_coverage.push_back({"e9", CoverageRole::Required, {"c1"}, ""});
         p.source_coverage.push_back({"eb", CoverageRole::Background, {}, ""});
       },
       {{"unknown_evidence_id", "e9", "", ""}, {"unknown_evidence_id", "eb", "", ""}},
       CoverageInvalid},
      {"unknown claim ids from a source and from a section",
       [](auto& p) {
         // ghost is reported against its source e2, phantom against section s2. The section's
         // finding comes first because its empty evidence id sorts before e2.
         p.source_coverage[1].claim_ids.push_back("ghost");
         p.sections[1].claim_ids.push_back("phantom");
       },
       {{"unknown_claim_id", "", "phantom", "s2"}, {"unknown_claim_id", "e2", "ghost", ""}},
       CoverageInvalid},
      {"required evidence excluded: blocked, still draft eligible",
       [](auto& p) { p.source_coverage[0].coverage_role = CoverageRole::Irrelevant; },
       {{"required_evidence_excluded", "e1", "", ""}},
       CoverageBlocked},
      {"required evidence excluded and unassigned",
       [](auto& p) {
         p.source_coverage[0].coverage_role = CoverageRole::Background;
         p.source_coverage[0].claim_ids.clear();
       },
       {{"required_evidence_excluded", "e1", "", ""}, {"required_evidence_unassigned", "e1", "", ""}},
       CoverageBlocked},
      {"required evidence omitted from accounting",
       [](auto& p) { p.source_coverage.pop_back(); },
       {{"required_evidence_unassigned", "e3", "", ""}},
       CoverageBlocked},
      {"duplicate ordinals: both sections still built",
       [](auto& p) { p.sections[1].ordinal = 1; },
       {{"duplicate_section_ordinal", "", "", "s2"}},
       CoverageInvalid},
      {"section evidence outside the citeable set",
       [](auto& p) { p.sections[0].evidence_ids.push_back("e9"); },
       {{"unknown_evidence_id", "e9", "", "s1"}},
       CoverageInvalid},
      {"section with no claims",
       [](auto& p) { p.sections[1].claim_ids.clear(); },
       {{"empty_section_assignment", "", "", "s2"}},
       CoverageInvalid},
      {"claim in two sections",
       [](auto& p) { p.sections[1].claim_ids.push_back("c1"); },
       {{"duplicate_section_claim", "", "c1", "s2"}},
       CoverageInvalid},
      {"required evidence in no section",
       [](auto& p) { p.sections[0].evidence_ids = {"e1"}; },
       {{"required_evidence_unsectioned", "e3", "", ""}},
       CoverageBlocked},
      {"two claims under one key and role",
       [](auto& p) { p.claims.push_back(claim("c3", "kelp grows fast", CoverageClaimRole::Primary, "Fast kelp.")); },
       {{"duplicate_claim_key", "", "<c3>", ""}},
       CoverageInvalid},
      {"one claim under two provider ids is one claim",
       [](auto& p) {
         // The copy differs from c1 only in its provider id, on which claim identity does not
         // depend. Both names resolve to one claim id, so e3 can cite the alias and no duplicate
         // is reported. In the row above, another text under the same key and role gives a second
         // claim id and hence duplicate_claim_key.
         auto again = p.claims[0];
         again.provider_claim_id = "c1-again";
         p.claims.push_back(again);
         p.source_coverage[2].claim_ids = {"c1-again"};
       },
       {},
       Ready},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proposal = base();
    c.change(proposal);
    // The cases share one database, so kelp may already hold a state and a recorded claim key from
    // an earlier row. Neither may cause a finding against kelp's own next proposal.
    const auto result = validate({proposal}).results.at(0);
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> got;
    for (const auto& f : result.findings) {
      got.emplace_back(f.reason_code, f.evidence_id.value_or(""), f.claim_id.value_or(""), f.section_id.value_or(""));
    }
    auto expected = c.findings;
    // Final claim ids are computed from the page and the claim, so the table holds placeholders.
    // Nothing is sorted after the mapping, so a row with several mapped ids under one reason would
    // have to follow the order of the final ids.
    for (auto& [reason, evidence, claim_id, section] : expected) {
      if (claim_id == "c1") claim_id = c1();
      // The later of the two in claim order carries the finding.
      if (claim_id == "<c3>") claim_id = std::max(cid("kelp", proposal.claims.back()), c1());
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(result.gate_state, c.gate);
    // Blocked proposals keep their draft eligibility, contract and fingerprint just like ready
    // ones; only invalid ones go without.
    EXPECT_EQ(result.draft_eligible, c.gate != CoverageInvalid);
    EXPECT_EQ(result.contract.has_value(), c.gate != CoverageInvalid);
    EXPECT_EQ(result.coverage_contract_fingerprint.has_value(), c.gate != CoverageInvalid);
  }
}

TEST_F(CoverageValidationTest, ExcludedRequiredEvidenceBecomesABlockingRequiredSource) {
  auto p = base();
  // The proposal calls e1 irrelevant and gives its own reason. The contract keeps the source, sets
  // its role back to required and replaces the reason with the finding's code, so relabelling
  // cannot drop required evidence.
  p.source_coverage[0] = {"e1", CoverageRole::Irrelevant, {"c1"}, "not needed"};
  const auto result = validate({p}).results.at(0);
  ASSERT_TRUE(result.contract);
  const auto& source = result.contract->source_coverage.at(0);
  EXPECT_EQ(source.evidence_id, "e1");
  EXPECT_EQ(source.coverage_role, CoverageRole::Required);
  EXPECT_EQ(source.reason, "required_evidence_excluded");
  EXPECT_TRUE(source.publication_blocking);
  // The contract's findings carry ids of the form with the contract.
  EXPECT_EQ(result.findings.at(0).finding_id, finding_id_for_contract(result.contract->contract_id, result.findings[0]));

  auto state = current_state(conn, "kelp");
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->gate_state, CoverageGateState::CoverageBlocked);
  EXPECT_EQ((*state)->reason_code, "required_evidence_excluded");
  EXPECT_TRUE((*state)->draft_eligible);
  // A blocked contract claims no responsibility.
  EXPECT_EQ(count("SELECT COUNT(*) FROM coverage_primary_responsibility"), 0);
}

TEST_F(CoverageValidationTest, CiteableBackgroundItemsAreAccountedSilently) {
  // base() follows the update so that the proposal is built on the changed rows; one made earlier
  // could be turned away as stale_coverage_input.
  sql("UPDATE page_evidence_support SET support_role = 'background', support_reason = 'background_context' "
      "WHERE page_id = 'kelp' AND evidence_id = 'e2'");
  auto p = base();
  // Removes the entry for e2. Since the item is now background, its absence gives no finding,
  // unlike the omission of the required e3 in the table of findings above.
  p.source_coverage.erase(p.source_coverage.begin() + 1);
  p.sections[1].evidence_ids = {"e2"};
  const auto result = validate({p}).results.at(0);
  EXPECT_TRUE(result.findings.empty());
  ASSERT_TRUE(result.contract);
  const auto& source = result.contract->source_coverage.at(1);
  EXPECT_EQ(std::tie(source.evidence_id, source.reason), std::make_tuple(std::string("e2"), std::string("auto_background")));
  EXPECT_EQ(source.coverage_role, CoverageRole::Background);
}

TEST_F(CoverageValidationTest, StaleOrUnreadyInputIsInvalidWithOneFinding) {
  auto stale = base();
  const std::string current = stale.coverage_input_fingerprint;
  stale.coverage_input_fingerprint.back() = stale.coverage_input_fingerprint.back() == '0' ? '1' : '0';
  auto result = validate({stale}).results.at(0);
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0].reason_code, "stale_coverage_input");
  EXPECT_EQ(result.findings[0].message, "coverage proposal was generated from stale planning input");
  EXPECT_EQ(result.gate_state, CoverageGateState::CoverageInvalid);
  auto state = current_state(conn, "kelp");
  ASSERT_TRUE(state && *state);
  // The state records the fingerprint of the rows as they stand, not the altered one that the
  // proposal carried.
  EXPECT_EQ((*state)->coverage_input_fingerprint, current);
  EXPECT_EQ((*state)->reason_code, "stale_coverage_input");
  EXPECT_FALSE((*state)->current_contract_id);
  // With no contract to belong to, the finding is stored with a null contract id and is found by
  // its page.
  EXPECT_EQ(count("SELECT COUNT(*) FROM coverage_finding WHERE contract_id IS NULL AND page_id = 'kelp'"), 1);

  sql("UPDATE page_evidence_support SET citeable = 0, support_role = 'weak', support_reason = 'weak_label_only' "
      "WHERE page_id = 'otter'");
  auto unready = base("otter");
  result = validate({unready}).results.at(0);
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0].reason_code, "evidence_not_ready");
}

// ---- Primary responsibility across proposals and recorded owners ----

TEST_F(CoverageValidationTest, ConflictingPrimaryOwnersWithinOneRequest) {
  auto kelp = base();
  auto otter = base("otter");
  // This has the key and role of kelp's claim c1 but another text. The clash is decided by the
  // key, so two pages that word a claim differently still compete for it.
  otter.claims = {claim("o1", "kelp grows fast", CoverageClaimRole::Primary, "Kelp grows fast, say otters.")};
  otter.source_coverage = {{"e9", CoverageRole::Required, {"o1"}, ""}};
  otter.sections = {{"s", 1, "T", "P", CoverageSectionKind::ClaimCluster, {"o1"}, {"e9"}, {}}};
  const auto response = validate({kelp, otter});
  EXPECT_EQ(response.coverage_impacted_page_ids, (std::vector<std::string>{"kelp", "otter"}));
  // Coming first in the request gives no advantage: both pages get the finding and are blocked,
  // which leaves the key without an owner.
  for (const auto& result : response.results) {
    SCOPED_TRACE(result.page_id);
    ASSERT_EQ(result.findings.size(), 1u);
    EXPECT_EQ(result.findings[0].reason_code, "duplicate_primary_responsibility");
    EXPECT_EQ(result.gate_state, CoverageGateState::CoverageBlocked);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM coverage_primary_responsibility"), 0);
}

TEST_F(CoverageValidationTest, ConflictWithARecordedOwnerAndItsRelease) {
  ASSERT_EQ(validate({base()}).results.at(0).gate_state, CoverageGateState::Ready);
  EXPECT_EQ(count("SELECT COUNT(*) FROM coverage_primary_responsibility WHERE page_id = 'kelp'"), 1);

  auto otter = base("otter");
  otter.claims = {claim("o1", "kelp grows fast", CoverageClaimRole::Primary, "Otters say kelp grows fast.")};
  otter.source_coverage = {{"e9", CoverageRole::Required, {"o1"}, ""}};
  otter.sections = {{"s", 1, "T", "P", CoverageSectionKind::ClaimCluster, {"o1"}, {"e9"}, {}}};
  auto response = validate({otter});
  // kelp is listed although the request holds only otter, because it owns the disputed key.
  EXPECT_EQ(response.coverage_impacted_page_ids, (std::vector<std::string>{"kelp", "otter"}));
  EXPECT_EQ(response.results.at(0).findings.at(0).reason_code, "duplicate_primary_responsibility");

  // Naming the recorded owner is no conflict.
  auto deferring = otter;
  deferring.claims[0].owner_page_id = "kelp";
  response = validate({deferring});
  EXPECT_TRUE(response.results.at(0).findings.empty());
  EXPECT_EQ(response.coverage_impacted_page_ids, (std::vector<std::string>{"otter"}));

  // Kelp's next state releases its responsibility, even when invalid, and
  // the key is free for another page.
  validate({base()});
  auto invalid = base();
  invalid.invalid_reason = "redo";
  validate({invalid});
  EXPECT_EQ(count("SELECT COUNT(*) FROM coverage_primary_responsibility"), 0);
  // This is the same proposal that drew the conflict earlier; it passes now because the key has no
  // recorded owner.
  response = validate({otter});
  EXPECT_TRUE(response.results.at(0).findings.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM coverage_primary_responsibility WHERE page_id = 'otter'"), 1);
}


TEST_F(CoverageValidationTest, AFailingProposalStopsTheRequestAndKeepsEarlierOnes) {
  auto bad_owner = base("otter");
  bad_owner.claims = {claim("o", "k", CoverageClaimRole::Primary, "t")};
  // The unknown owner makes the second proposal fail after kelp's has been handled. Proposals are
  // stored one by one: kelp's state survives, while otter is left with neither a state nor a
  // contract.
  bad_owner.claims[0].owner_page_id = "no-such-page";
  bad_owner.source_coverage = {{"e9", CoverageRole::Required, {"o"}, ""}};
  bad_owner.sections = {{"s", 1, "T", "P", CoverageSectionKind::ClaimCluster, {"o"}, {"e9"}, {}}};
  auto r = validate_and_persist(conn, {"pv", "sv", {base(), bad_owner}}, testing::kCoverageNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClaimCoverageError::Kind::Write);
  EXPECT_EQ(r.error().write.text(),
            "foreign key violation: validate_claim_coverage owner: page_id 'no-such-page' not in page_manifest");
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_claim_coverage_state WHERE page_id = 'kelp'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_claim_coverage_state WHERE page_id = 'otter'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claim_coverage_contract WHERE page_id = 'otter'"), 0);

  auto missing = base();
  missing.page_id = "no-such-page";
  // An unknown page in the proposal itself is reported as PageNotFound, whereas the unknown owner
  // above surfaced as a Write error from the foreign key.
  r = validate_and_persist(conn, {"pv", "sv", {missing}}, testing::kCoverageNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClaimCoverageError::Kind::PageNotFound);
}

TEST_F(CoverageValidationTest, LargeAndOddProposalsAreFindingsNotFailures) {
  auto many = base();
  // Each added claim is also placed in the first section. With the two claims of base that makes
  // 10000 + 2 = 10002, the number expected both in the contract and in the section rows.
  for (int i = 0; i < 10000; ++i) {
    many.claims.push_back(claim("x" + std::to_string(i), "key " + std::to_string(i), CoverageClaimRole::Supporting, ""));
    many.sections[0].claim_ids.push_back("x" + std::to_string(i));
  }
  auto result = validate({many}).results.at(0);
  EXPECT_EQ(result.gate_state, CoverageGateState::Ready);
  EXPECT_EQ(result.contract->claims.size(), 10002u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM coverage_section_claim"), 10002);

  auto odd = base();
  // An empty provider id and a key of 100000 characters draw no finding. The source added next
  // cites this claim by its empty id, so what remains to report is its empty evidence id.
  odd.claims.push_back(claim("", std::string(100000, 'k'), CoverageClaimRole::Background, ""));
  odd.source_coverage.push_back({"", CoverageRole::Required, {""}, ""});
  result = validate({odd}).results.at(0);
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0].reason_code, "unknown_evidence_id");
}

}  // namespace
}  // namespace vellicord::evidence::claim_coverage
