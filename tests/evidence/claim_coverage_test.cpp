/*
 * Follows claim coverage from planning to storage: the planning input is read and fingerprinted, a
 * proposal that carries this fingerprint is validated into findings, a gate state and, unless
 * invalid, a contract, and the outcome is read back from the database. base() builds a proposal
 * for a page's input as it stands, so it has to be called after any change to the evidence.
 * validate() stores what it decides, so later calls within a test meet the states, owners and
 * contracts of earlier ones. Expected identifiers are rebuilt from written-out payloads and a
 * separate hash helper.
 */
#include "evidence/claim_coverage.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>

#include "evidence/coverage_fixture.h"
#include "support/b3sum.h"

namespace vellicord::evidence::claim_coverage {
namespace {

using protocol::ClaimCoverageProposal;
using protocol::ClaimCoverageProposalClaim;
using protocol::ClaimCoverageProposalSection;
using protocol::ClaimCoverageProposalSource;
using protocol::CoverageClaimRole;
using protocol::CoverageGateState;
using protocol::CoverageRole;
using protocol::CoverageSectionKind;
using protocol::ValidateClaimCoverageResponse;

constexpr std::int64_t kNow = testing::kCoverageNow;

// claim_coverage_fingerprint(kind, payload), framed and hashed by b3sum.
std::string framed_hash(const std::string& kind, const std::string& payload) {
  // Each text is preceded by its length, so moving a character from the kind to the payload
  // changes the hash. For the kind "coverage_input" the first byte is 14 and the next seven are
  // zero, followed by the 14 characters.
  std::string bytes;
  auto put_text = [&](const std::string& s) {
    // Writes the length as eight bytes, lowest first: a length of 300 gives 44, 1 and then six
    // zeros.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((s.size() >> (8 * i)) & 0xff));
    bytes += s;
  };
  put_text(kind);
  put_text(payload);
  return testing::b3sum_hex(bytes);
}

// Adds nothing to the fixture; it only gives the tests their suite name. The connection and
// helpers such as input(), claim(), base() and validate() are inherited.
class ClaimCoverageTest : public testing::CoverageFixture {};

// ---- Identifiers, checked against payloads written out here ----

TEST_F(ClaimCoverageTest, PlanningInputFingerprintIsTheDocumentedPayload) {
  // The labels are given out of alphabetical order on purpose: the payload below has them sorted,
  // so the order in which labels are stored does not affect the fingerprint.
  seed.ownership("otter", {"Sea otter", "Otter"}, {"Urchin"});
  const auto got = input("otter");
  // The readiness fingerprint is copied from the result because this test does not derive it.
  // Everything else is literal text, including the order of the fields and the form of the score,
  // 0.9.
  const std::string payload =
      R"({"page_id":"otter","planner_version":"pv","schema_version":"sv","readiness_fingerprint":")" +
      got.readiness.readiness_fingerprint +
      R"(","ownership":{"owned_labels":["Otter","Sea otter"],"excluded_labels":["Urchin"],)"
      R"("allowed_overlap_notes":[],"boundary_notes":[]},"evidence_items":[{"evidence_id":"e9","window_id":"w1",)"
      R"("note_path":"raw/n1.md","text":"otters eat urchins","context":"Kelp forests grow fast.",)"
      R"("support_role":"primary","support_reason":"direct_owned_label","support_score":0.9,)"
      R"("evidence_fingerprint":"f9","window_fingerprint":"wfp-w1"}]})";
  EXPECT_EQ(got.coverage_input_fingerprint, framed_hash("coverage_input", payload));
  // Stored order is kept on the wire, unlike in the payload.
  ASSERT_TRUE(got.ownership_constraints);
  EXPECT_EQ(got.ownership_constraints->owned_labels, (std::vector<std::string>{"Sea otter", "Otter"}));
  EXPECT_TRUE(got.readiness.ready);
  // Nothing has been validated for this page yet, so there is no coverage to report.
  EXPECT_FALSE(got.current_coverage);
}

TEST_F(ClaimCoverageTest, PlanningInputListsEveryCiteableItemByScoreAndMovesWithThem) {
  const auto first = input("kelp");
  std::vector<std::string> ids;
  for (const auto& item : first.evidence_items) ids.push_back(item.evidence_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2", "e3"}));
  // A second read of unchanged data must give the same fingerprint, or every proposal would be
  // stale by the time it is submitted.
  EXPECT_EQ(input("kelp").coverage_input_fingerprint, first.coverage_input_fingerprint);
  // The score is part of the fingerprinted payload, so a change to one item's score is enough to
  // make earlier proposals stale.
  sql("UPDATE page_evidence_support SET support_score = 0.95 WHERE evidence_id = 'e3'");
  EXPECT_NE(input("kelp").coverage_input_fingerprint, first.coverage_input_fingerprint);

  // Read directly because input() is not given a planner version. Apart from the page, the caller
  // chooses the two versions that go into the payload.
  auto versions = read_planning_input(conn, {"kelp", "pv2", "sv"}, kNow);
  ASSERT_TRUE(versions);
  EXPECT_NE(versions->coverage_input_fingerprint, first.coverage_input_fingerprint);

  auto missing = read_planning_input(conn, {"nope", "pv", "sv"}, kNow);
  // An unknown page is an error with its own kind, not an empty planning input.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ClaimCoverageError::Kind::PageNotFound);
}

// The read-only form agrees with the planning input and stores nothing,
// also for a page whose readiness row was never stored.
TEST_F(ClaimCoverageTest, CurrentInputFingerprintMatchesThePlanningInputWithoutWriting) {
  for (const char* page : {"kelp", "otter"}) {
    SCOPED_TRACE(page);
    // Both counts are taken before the read-only call and compared right after it.
    const auto readiness_rows = count("SELECT COUNT(*) FROM page_evidence_readiness");
    const auto journal_rows = count("SELECT COUNT(*) FROM vc");
    auto quiet = current_input_fingerprint(conn, {page, "pv", "sv"});
    ASSERT_TRUE(quiet);
    EXPECT_EQ(count("SELECT COUNT(*) FROM page_evidence_readiness"), readiness_rows);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vc"), journal_rows);
    // The planning input is read last, so that nothing it stores can fall between the counts
    // compared above.
    EXPECT_EQ(*quiet, input(page).coverage_input_fingerprint);
  }
  auto missing = current_input_fingerprint(conn, {"nope", "pv", "sv"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ClaimCoverageError::Kind::PageNotFound);
}

TEST_F(ClaimCoverageTest, IdentifiersAreHashesOfCanonicalJson) {
  // The text holds quotes, a backslash and characters outside ASCII. In the hashed payload the
  // first two are escaped as JSON requires, while the others stay as plain UTF-8.
  const auto c = claim("x", "kelp \"grows\" fast", CoverageClaimRole::Primary, "Kelp grows — über \\ fast.");
  // The members stand in alphabetical order. The provider's own id "x" is not among them, so
  // renaming a claim on the provider's side does not change its canonical id.
  EXPECT_EQ(canonical_claim_id("kelp", c),
            "claim:" + framed_hash("coverage_claim",
                                   R"({"claim_role":"primary","normalized_claim_key":"kelp \"grows\" fast",)"
                                   R"("page_id":"kelp","responsibility_namespace":"page",)"
                                   R"("source_text":"Kelp grows — über \\ fast."})"));
  // The default namespace takes part in the id like a spelled-out one.
  auto other_namespace = c;
  other_namespace.responsibility_namespace = "topic";
  EXPECT_NE(canonical_claim_id("kelp", other_namespace), canonical_claim_id("kelp", c));

  // "zebra" comes before "apple" here and in both payloads below: the topics not to cover are
  // hashed in the given order, not sorted.
  const std::vector<std::string> claims{"claim:a"}, evidence{"e1", "e3"}, dnc{"zebra", "apple"};
  const std::string section = canonical_section_id("kelp", -3, "T", "P", CoverageSectionKind::SourceShaped, claims,
                                                   evidence, dnc);
  EXPECT_EQ(section, "section:" + framed_hash("coverage_section",
                                              R"({"claim_ids":["claim:a"],"do_not_cover":["zebra","apple"],)"
                                              R"("evidence_ids":["e1","e3"],"ordinal":-3,"page_id":"kelp",)"
                                              R"("purpose":"P","section_kind":"source_shaped","title":"T"})"));
  // Title, purpose, kind and ordinal are absent from this payload but still count, because the
  // section id it holds is itself a hash over them.
  EXPECT_EQ(section_contract_fingerprint(section, claims, evidence, dnc),
            framed_hash("section_contract", R"({"claim_ids":["claim:a"],"do_not_cover":["zebra","apple"],)"
                                            R"("evidence_ids":["e1","e3"],"section_id":")" +
                                                section + R"("})"));

  // The empty first member is the finding's own id, which is what gets computed. The message "m"
  // is not in the hashed payload, so rewording a message keeps the id, and the missing section is
  // hashed as null.
  protocol::CoverageFinding f{"", "blocking", "unknown_claim_id", "m", "e1", "c9", std::nullopt};
  EXPECT_EQ(finding_id_for_page("kelp", f),
            "finding:" + framed_hash("coverage_finding",
                                     R"({"claim_id":"c9","evidence_id":"e1","page_id":"kelp",)"
                                     R"("reason_code":"unknown_claim_id","section_id":null,"severity":"blocking"})"));
  // The same finding gets another id once it belongs to a contract: contract_id takes the place of
  // page_id.
  EXPECT_EQ(finding_id_for_contract("contract:x", f),
            "finding:" + framed_hash("coverage_finding",
                                     R"({"claim_id":"c9","contract_id":"contract:x","evidence_id":"e1",)"
                                     R"("reason_code":"unknown_claim_id","section_id":null,"severity":"blocking"})"));
  EXPECT_EQ(canonical_contract_id("kelp", "in", "cf"),
            "contract:" + framed_hash("coverage_contract_id",
                                      R"({"contract_fingerprint":"cf","coverage_input_fingerprint":"in",)"
                                      R"("page_id":"kelp"})"));
}

TEST_F(ClaimCoverageTest, ContractFingerprintIsTheOrderedContractPayload) {
  ClaimCoverageProposal p;
  p.page_id = "otter";
  p.coverage_input_fingerprint = input("otter").coverage_input_fingerprint;
  p.claims = {claim("c", "otters eat urchins", CoverageClaimRole::Primary, "Otters eat urchins.")};
  // "c" is the provider's claim id. The source and the section both refer to the claim by it, and
  // validation replaces it with the canonical id in the contract.
  p.source_coverage = {{"e9", CoverageRole::Required, {"c"}, "diet"}};
  p.sections = {{"s", 1, "Diet", "what they eat", CoverageSectionKind::ClaimCluster, {"c"}, {"e9"}, {"kelp"}}};
  const auto result = validate({p}).results.at(0);
  // Fatal, because the payload below is put together from the contract, and only a valid proposal
  // has one.
  ASSERT_EQ(result.gate_state, CoverageGateState::Ready);
  ASSERT_TRUE(result.contract);
  const auto& contract = *result.contract;
  const std::string claim_id = canonical_claim_id("otter", p.claims[0]);
  const auto& section = contract.sections.at(0);
  // Unlike the identifiers above, this payload keeps the contract's own field order and is not
  // sorted by name. It also shows the values filled in for the claim: the namespace "page" and the
  // page itself as owner.
  const std::string payload =
      R"({"page_id":"otter","coverage_input_fingerprint":")" + p.coverage_input_fingerprint +
      R"(","planner_version":"pv","schema_version":"sv","claims":[{"claim_id":")" + claim_id +
      R"(","normalized_claim_key":"otters eat urchins","claim_role":"primary","responsibility_namespace":"page",)"
      R"("owner_page_id":"otter","source_text":"Otters eat urchins."}],"source_coverage":[{"evidence_id":"e9",)"
      R"("coverage_role":"required","publication_blocking":false,"reason":"diet","claim_ids":[")" +
      claim_id + R"("]}],"sections":[{"section_id":")" + section.section_id +
      R"(","ordinal":1,"title":"Diet","purpose":"what they eat","section_kind":"claim_cluster","claim_ids":[")" +
      claim_id + R"("],"evidence_ids":["e9"],"do_not_cover":["kelp"],"section_contract_fingerprint":")" +
      section.section_contract_fingerprint + R"("}],"findings":[]})";
  EXPECT_EQ(contract.coverage_contract_fingerprint, framed_hash("coverage_contract", payload));
  // The contract id is derived from the contract fingerprint, so the fingerprint's payload cannot
  // contain the id; the one has to be computed before the other.
  EXPECT_EQ(contract.contract_id,
            canonical_contract_id("otter", p.coverage_input_fingerprint, contract.coverage_contract_fingerprint));
}

// ---- Validation: every finding reason, in sorted order ----

struct FindingCase {
  const char* name;
  // Edits a fresh base() proposal in place, so each case describes only how it differs from a
  // complete one.
  std::function<void(ClaimCoverageProposal&)> change;
  // (reason, evidence, claim, section); claim ids are provider ids of the
  // base proposal ("c1", "c2") or literal text, mapped by the test.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> findings;
  // Also decides the other expectations: a contract, its fingerprint and draft eligibility are
  // present for Ready and CoverageBlocked and missing for CoverageInvalid.
  CoverageGateState gate;
};

TEST_F(ClaimCoverageTest, EveryFindingReasonIsReachedAndSorted) {
  using enum CoverageGateState;
  // The base proposal accounts for e1, e2 and e3 in that order and has two sections. Section s1
  // holds claim c1 with e1 and e3, so dropping e3 from it leaves that item in no section.
  const std::vector<FindingCase> cases = {
      {"complete proposal", [](auto&) {}, {}, Ready},
      {"explicitly invalid, whatever else it holds",
       [](auto& p) { p.invalid_reason = "planner gave up"; },
       {{"planner gave up", "", "", ""}},
       CoverageInvalid},
      {"no claims and no sections",
       [](auto& p) {
         // With everything removed, each of the three required items is reported twice, as
         // unassigned and as unsectioned, which with no_claims and no_sections makes eight
         // findings. The unassigned and unsectioned ones alone would only block; the missing
         // claims and sections make it invalid.
         p.claims.clear();
         p.sections.clear();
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
         // The claim c1 named here exists, so the evidence id is the only fault. Another page's
         // item and a non-citeable one give the same reason.
         p.source_coverage.push_back({"e9", CoverageRole::Required, {"c1"}, ""});
         p.source_coverage.push_back({"eb", CoverageRole::Background, {}, ""});
       },
       {{"unknown_evidence_id", "e9", "", ""}, {"unknown_evidence_id", "eb", "", ""}},
       CoverageInvalid},
      {"unknown claim ids from a source and from a section",
       [](auto& p) {
         // The section's finding comes first in the expected list although sources are changed
         // first here: it has no evidence id, and an empty one sorts before "e2".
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
         // One item can carry two findings. It is still listed as evidence in s1, so it is not
         // reported as unsectioned as well.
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
         // Only the provider id differs, and that is not part of the canonical id, so both entries
         // become one claim. The source that uses the second id still finds it, and no duplicate
         // is reported.
         auto again = p.claims[0];
         again.provider_claim_id = "c1-again";
         p.claims.push_back(again);
         p.source_coverage[2].claim_ids = {"c1-again"};
       },
       {},
       Ready},
  };
  // Each case is stored over the one before it, so the expected results must hold whatever
  // coverage state the page already has.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proposal = base();
    c.change(proposal);
    const auto result = validate({proposal}).results.at(0);
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> got;
    for (const auto& f : result.findings) {
      // Absent ids become empty strings, to match the way the table writes them.
      got.emplace_back(f.reason_code, f.evidence_id.value_or(""), f.claim_id.value_or(""), f.section_id.value_or(""));
    }
    auto expected = c.findings;
    // Bound by reference, so the placeholders are replaced inside expected. Canonical claim ids
    // are hashes and cannot be written in the table; "ghost" and "phantom" name no claim and stay
    // as they are. Sections are reported by the provider's id, such as "s2".
    for (auto& [reason, evidence, claim_id, section] : expected) {
      if (claim_id == "c1") claim_id = c1();
      // The later of the two in claim order carries the finding.
      if (claim_id == "<c3>") claim_id = std::max(cid("kelp", proposal.claims.back()), c1());
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(result.gate_state, c.gate);
    // Blocked coverage still allows a draft; only invalid coverage rules it out.
    EXPECT_EQ(result.draft_eligible, c.gate != CoverageInvalid);
    EXPECT_EQ(result.contract.has_value(), c.gate != CoverageInvalid);
    EXPECT_EQ(result.coverage_contract_fingerprint.has_value(), c.gate != CoverageInvalid);
  }
}

TEST_F(ClaimCoverageTest, ExcludedRequiredEvidenceBecomesABlockingRequiredSource) {
  auto p = base();
  // e1 keeps its claim, so the excluded role is the only fault and gives exactly one finding.
  p.source_coverage[0] = {"e1", CoverageRole::Irrelevant, {"c1"}, "not needed"};
  const auto result = validate({p}).results.at(0);
  ASSERT_TRUE(result.contract);
  // The contract does not take over the planner's choice: the role goes back from Irrelevant to
  // Required, the reason "not needed" gives way to the finding's code, and the source is marked as
  // blocking publication.
  const auto& source = result.contract->source_coverage.at(0);
  EXPECT_EQ(source.evidence_id, "e1");
  EXPECT_EQ(source.coverage_role, CoverageRole::Required);
  EXPECT_EQ(source.reason, "required_evidence_excluded");
  EXPECT_TRUE(source.publication_blocking);
  // The contract's findings carry ids of the form with the contract.
  EXPECT_EQ(result.findings.at(0).finding_id, finding_id_for_contract(result.contract->contract_id, result.findings[0]));

  auto state = current_state(conn, "kelp");
  // Two checks in one: the outer value says whether the read succeeded, the inner one whether the
  // page has a state at all. This form recurs in the tests below.
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->gate_state, CoverageGateState::CoverageBlocked);
  EXPECT_EQ((*state)->reason_code, "required_evidence_excluded");
  EXPECT_TRUE((*state)->draft_eligible);
  // A blocked contract claims no responsibility.
  EXPECT_EQ(count("SELECT COUNT(*) FROM coverage_primary_responsibility"), 0);
}

TEST_F(ClaimCoverageTest, CiteableBackgroundItemsAreAccountedSilently) {
  // e2 stays citeable but is no longer required, so leaving it out should not cause a finding.
  sql("UPDATE page_evidence_support SET support_role = 'background', support_reason = 'background_context' "
      "WHERE page_id = 'kelp' AND evidence_id = 'e2'");
  // Built after the update above; a proposal made earlier would carry the old fingerprint and be
  // refused as stale.
  auto p = base();
  // Removes e2 from the accounting, while the second section goes on using it as evidence.
  p.source_coverage.erase(p.source_coverage.begin() + 1);
  p.sections[1].evidence_ids = {"e2"};
  const auto result = validate({p}).results.at(0);
  EXPECT_TRUE(result.findings.empty());
  ASSERT_TRUE(result.contract);
  // The source added for e2 is found at index 1, between e1 and e3, so the contract's sources are
  // ordered by evidence id and not by arrival.
  const auto& source = result.contract->source_coverage.at(1);
  EXPECT_EQ(std::tie(source.evidence_id, source.reason), std::make_tuple(std::string("e2"), std::string("auto_background")));
  EXPECT_EQ(source.coverage_role, CoverageRole::Background);
}

TEST_F(ClaimCoverageTest, StaleOrUnreadyInputIsInvalidWithOneFinding) {
  auto stale = base();
  const std::string current = stale.coverage_input_fingerprint;
  // Changes the last character to one that is sure to differ: '0' becomes '1', and anything else
  // becomes '0'. Length and form stay the same.
  stale.coverage_input_fingerprint.back() = stale.coverage_input_fingerprint.back() == '0' ? '1' : '0';
  auto result = validate({stale}).results.at(0);
  // The check for stale input comes before all others and ends the validation, so exactly one
  // finding is expected.
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0].reason_code, "stale_coverage_input");
  EXPECT_EQ(result.findings[0].message, "coverage proposal was generated from stale planning input");
  EXPECT_EQ(result.gate_state, CoverageGateState::CoverageInvalid);
  auto state = current_state(conn, "kelp");
  ASSERT_TRUE(state && *state);
  // The state records the fingerprint of the input as it is now, not the outdated one the proposal
  // carried.
  EXPECT_EQ((*state)->coverage_input_fingerprint, current);
  EXPECT_EQ((*state)->reason_code, "stale_coverage_input");
  EXPECT_FALSE((*state)->current_contract_id);
  // Without a contract to belong to, the finding is stored against the page, with an empty
  // contract id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM coverage_finding WHERE contract_id IS NULL AND page_id = 'kelp'"), 1);

  sql("UPDATE page_evidence_support SET citeable = 0, support_role = 'weak', support_reason = 'weak_label_only' "
      "WHERE page_id = 'otter'");
  // Built after the evidence was downgraded, so its fingerprint is current and the missing
  // readiness is the only reason for refusal. The gaps in the proposal itself are not reported on
  // top.
  auto unready = base("otter");
  result = validate({unready}).results.at(0);
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0].reason_code, "evidence_not_ready");
}

// ---- Primary responsibility across proposals and recorded owners ----

TEST_F(ClaimCoverageTest, ConflictingPrimaryOwnersWithinOneRequest) {
  auto kelp = base();
  auto otter = base("otter");
  // Same key and role as kelp's claim but a different source text. The conflict goes by key, so
  // the wording does not have to match.
  otter.claims = {claim("o1", "kelp grows fast", CoverageClaimRole::Primary, "Kelp grows fast, say otters.")};
  otter.source_coverage = {{"e9", CoverageRole::Required, {"o1"}, ""}};
  otter.sections = {{"s", 1, "T", "P", CoverageSectionKind::ClaimCluster, {"o1"}, {"e9"}, {}}};
  const auto response = validate({kelp, otter});
  EXPECT_EQ(response.coverage_impacted_page_ids, (std::vector<std::string>{"kelp", "otter"}));
  // Both pages are blocked; being first in the request gives no right to the claim.
  for (const auto& result : response.results) {
    SCOPED_TRACE(result.page_id);
    ASSERT_EQ(result.findings.size(), 1u);
    EXPECT_EQ(result.findings[0].reason_code, "duplicate_primary_responsibility");
    EXPECT_EQ(result.gate_state, CoverageGateState::CoverageBlocked);
  }
  // A blocked result records no owner, so after this request the key is still free.
  EXPECT_EQ(count("SELECT COUNT(*) FROM coverage_primary_responsibility"), 0);
}

TEST_F(ClaimCoverageTest, ConflictWithARecordedOwnerAndItsRelease) {
  // Records kelp as the owner of the key, which the otter proposal below then runs into.
  ASSERT_EQ(validate({base()}).results.at(0).gate_state, CoverageGateState::Ready);
  EXPECT_EQ(count("SELECT COUNT(*) FROM coverage_primary_responsibility WHERE page_id = 'kelp'"), 1);

  auto otter = base("otter");
  otter.claims = {claim("o1", "kelp grows fast", CoverageClaimRole::Primary, "Otters say kelp grows fast.")};
  otter.source_coverage = {{"e9", CoverageRole::Required, {"o1"}, ""}};
  otter.sections = {{"s", 1, "T", "P", CoverageSectionKind::ClaimCluster, {"o1"}, {"e9"}, {}}};
  auto response = validate({otter});
  // kelp is listed although only otter was submitted, because the recorded owner is a party to the
  // conflict.
  EXPECT_EQ(response.coverage_impacted_page_ids, (std::vector<std::string>{"kelp", "otter"}));
  EXPECT_EQ(response.results.at(0).findings.at(0).reason_code, "duplicate_primary_responsibility");

  // Naming the recorded owner is no conflict.
  auto deferring = otter;
  // otter still makes the claim as primary, but names kelp as its owner. Nothing is contested, and
  // kelp drops out of the impacted pages.
  deferring.claims[0].owner_page_id = "kelp";
  response = validate({deferring});
  EXPECT_TRUE(response.results.at(0).findings.empty());
  EXPECT_EQ(response.coverage_impacted_page_ids, (std::vector<std::string>{"otter"}));

  // Kelp's next state releases its responsibility, even when invalid, and
  // the key is free for another page.
  validate({base()});
  // An invalid proposal has no contract and so no claims of its own, yet storing its state must
  // still remove what kelp held before.
  auto invalid = base();
  invalid.invalid_reason = "redo";
  validate({invalid});
  EXPECT_EQ(count("SELECT COUNT(*) FROM coverage_primary_responsibility"), 0);
  // The very proposal that was blocked above is accepted now. Its fingerprint is still current, so
  // the validations in between did not change otter's planning input.
  response = validate({otter});
  EXPECT_TRUE(response.results.at(0).findings.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM coverage_primary_responsibility WHERE page_id = 'otter'"), 1);
}

// ---- Persistence ----

TEST_F(ClaimCoverageTest, ResubmittingAContractKeepsEveryRowAndJournalsAnUpdate) {
  const auto first = validate({base()}).results.at(0);
  ASSERT_TRUE(first.contract);
  // A snapshot of the stored coverage rows, compared after the second validation to show that
  // resubmitting neither adds nor loses any.
  const auto rows = coverage_rows();
  // Read before the second validation, because this state must appear later as the "before" side
  // of the journal entry.
  const auto before_state = current_state(conn, "kelp").value().value();
  // The journal's length marks where the entries of the second validation begin.
  const auto journal_before = journal().size();

  const auto second = validate({base()}).results.at(0);
  ASSERT_TRUE(second.contract);
  // The id is derived from the content and the input, so an identical proposal leads to the same
  // contract and not to a second one.
  EXPECT_EQ(second.contract->contract_id, first.contract->contract_id);
  EXPECT_EQ(second.coverage_contract_fingerprint, first.coverage_contract_fingerprint);

  auto state = current_state(conn, "kelp");
  ASSERT_TRUE(state && *state);
  // The contract that was current before the write is recorded as expired even when it is the same
  // one, so both ids are equal here.
  EXPECT_EQ((*state)->expired_contract_id, first.contract->contract_id);
  EXPECT_EQ((*state)->current_contract_id, first.contract->contract_id);
  // Same rows (the state's expired id aside, which the first write left empty).
  auto after = coverage_rows();
  EXPECT_EQ(after, rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM coverage_primary_responsibility"), 1);

  std::vector<testing::JournalRow> added;  // the coverage rows of the second validation
  const auto all = journal();
  for (auto it = all.begin() + static_cast<long>(journal_before); it != all.end(); ++it) {
    // Validation may journal other kinds of rows as well, so only those about coverage are kept.
    if (it->target_kind.find("coverage") != std::string::npos) added.push_back(*it);
  }
  // The contract's entry comes first, then the state's. The state row existed already, so it is
  // journalled as an update with both sides.
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].target_kind, "claim_coverage_contract");
  EXPECT_EQ(added[1].target_kind, "page_claim_coverage_state");
  EXPECT_EQ(added[1].op, "update");
  EXPECT_EQ(added[1].before, protocol::to_json(before_state).dump());
  EXPECT_EQ(added[1].after, protocol::to_json(**state).dump());

  const auto contract = current_contract_for_page(conn, "kelp");
  ASSERT_TRUE(contract && *contract);
  EXPECT_EQ(**contract, *second.contract);
}

TEST_F(ClaimCoverageTest, CurrentContractReadsBackWhatWasValidated) {
  auto p = base();
  // Not in alphabetical order, so the comparison below also shows that the stored list comes back
  // in the order given.
  p.sections[0].do_not_cover = {"urchins", "divers"};
  p.source_coverage[0].coverage_role = CoverageRole::Boundary;  // a blocked contract keeps its findings
  const auto result = validate({p}).results.at(0);
  ASSERT_TRUE(result.contract);
  const auto stored = current_contract_for_page(conn, "kelp");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *result.contract);
  // A page without a contract is a successful read of an empty value; value() would throw if the
  // read had failed.
  EXPECT_FALSE(current_contract_for_page(conn, "otter").value());
}

TEST_F(ClaimCoverageTest, TheLightReadOfTheCurrentContractKeepsWhatTheClaimReferenceCheckNeeds) {
  using evidence::claim_coverage::ContractParts;
  const auto one_page = [&](const std::string& page) {
    return current_contract_for_page(conn, page, ContractParts::HeadAndSections).value();
  };
  const auto first = validate({base()}).results.at(0);
  ASSERT_TRUE(first.contract);
  // A newer contract for kelp whose sections come in the other order; the
  // first one's rows stay stored and must not leak into the current one.
  auto second = base();
  // Moves the first section behind the second, so reading the sections in proposal order would
  // give the wrong result.
  second.sections[0].ordinal = 3;
  // e3 moves from the first section to the second. Together the two still hold all three required
  // items, so the proposal stays valid, and the evidence lists show which section is which.
  second.sections[1].evidence_ids = {"e2", "e3"};
  second.sections[0].evidence_ids = {"e1"};
  const auto replaced = validate({second}).results.at(0);
  ASSERT_TRUE(replaced.contract);
  // If both proposals led to the same contract, the test could not show that the older rows are
  // kept apart.
  ASSERT_NE(replaced.contract->contract_id, first.contract->contract_id);

  const auto kelp = one_page("kelp");
  ASSERT_TRUE(kelp);
  EXPECT_EQ(kelp->contract_id, replaced.contract->contract_id);
  // Two sections, not four: the rows of the first contract are still in the table and must be
  // filtered out.
  ASSERT_EQ(kelp->sections.size(), 2u);
  EXPECT_EQ(kelp->sections[0].evidence_ids, (std::vector<std::string>{"e2", "e3"})) << "by ordinal";
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& read = kelp->sections[i];
    // The full contract returned by validation is the reference, so each field of the light read
    // is compared with its complete counterpart at the same position.
    const auto& whole = replaced.contract->sections[i];
    EXPECT_EQ(read.section_id, whole.section_id);
    EXPECT_EQ(read.ordinal, whole.ordinal);
    EXPECT_EQ(read.section_contract_fingerprint, whole.section_contract_fingerprint);
    EXPECT_EQ(read.claim_ids, whole.claim_ids);
    EXPECT_EQ(read.evidence_ids, whole.evidence_ids);
    EXPECT_TRUE(read.title.empty() && read.do_not_cover.empty()) << "left out of the light read";
  }

  // A state that names no contract any more: the page has none.
  auto stale = base();
  // Makes the fingerprint differ in its last character. The stale proposal replaces the page's
  // state with one that names no contract, although the contract rows themselves remain.
  stale.coverage_input_fingerprint.back() = stale.coverage_input_fingerprint.back() == '0' ? '1' : '0';
  validate({stale});
  EXPECT_FALSE(one_page("kelp"));
}

TEST_F(ClaimCoverageTest, AFailingProposalStopsTheRequestAndKeepsEarlierOnes) {
  auto bad_owner = base("otter");
  bad_owner.claims = {claim("o", "k", CoverageClaimRole::Primary, "t")};
  // The owner is a reference to a stored page. An unknown one fails as a write error and stops the
  // request, unlike the faults in the tests above, which become findings.
  bad_owner.claims[0].owner_page_id = "no-such-page";
  bad_owner.source_coverage = {{"e9", CoverageRole::Required, {"o"}, ""}};
  bad_owner.sections = {{"s", 1, "T", "P", CoverageSectionKind::ClaimCluster, {"o"}, {"e9"}, {}}};
  // Called directly, since the error itself is what is examined here.
  auto r = validate_and_persist(conn, {"pv", "sv", {base(), bad_owner}}, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClaimCoverageError::Kind::Write);
  EXPECT_EQ(r.error().write.text(),
            "foreign key violation: validate_claim_coverage owner: page_id 'no-such-page' not in page_manifest");
  // Each proposal is stored on its own: kelp came first and stays, while the failing otter leaves
  // neither a state nor a contract behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_claim_coverage_state WHERE page_id = 'kelp'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_claim_coverage_state WHERE page_id = 'otter'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claim_coverage_contract WHERE page_id = 'otter'"), 0);

  auto missing = base();
  missing.page_id = "no-such-page";
  r = validate_and_persist(conn, {"pv", "sv", {missing}}, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClaimCoverageError::Kind::PageNotFound);
}

TEST_F(ClaimCoverageTest, LargeAndOddProposalsAreFindingsNotFailures) {
  auto many = base();
  // Adds 10000 claims to the two of the base proposal, each with its own key and a place in the
  // first section. Supporting claims with no source text are accepted, so the result is still
  // Ready.
  for (int i = 0; i < 10000; ++i) {
    many.claims.push_back(claim("x" + std::to_string(i), "key " + std::to_string(i), CoverageClaimRole::Supporting, ""));
    many.sections[0].claim_ids.push_back("x" + std::to_string(i));
  }
  auto result = validate({many}).results.at(0);
  EXPECT_EQ(result.gate_state, CoverageGateState::Ready);
  EXPECT_EQ(result.contract->claims.size(), 10002u);
  // One row for each claim: the 10000 added ones and the two from the base proposal.
  EXPECT_EQ(count("SELECT COUNT(*) FROM coverage_section_claim"), 10002);

  auto odd = base();
  // An empty provider id and a key of 100000 characters are both accepted. The claim appears in no
  // section, and for a background claim that gives no finding either.
  odd.claims.push_back(claim("", std::string(100000, 'k'), CoverageClaimRole::Background, ""));
  // The empty claim id refers to the odd claim added just above, so the empty evidence id is the
  // one thing left to report.
  odd.source_coverage.push_back({"", CoverageRole::Required, {""}, ""});
  result = validate({odd}).results.at(0);
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0].reason_code, "unknown_evidence_id");
}

}  // namespace
}  // namespace vellicord::evidence::claim_coverage
