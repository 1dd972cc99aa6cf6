/*
 * Pins coverage fingerprints and identifiers to exact bytes. Each expected value starts as JSON
 * spelled out in the test, which framed_hash() frames with a kind and hashes; the result is
 * compared with what the planning read, the id functions or a full validation return. A change in
 * key order, list order, escaping or framing therefore shows as a different hash. Contract ids
 * build on the contract fingerprint, which in turn covers claim and section ids, so one change low
 * down moves those above it.
 */
#include "evidence/coverage_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evidence/coverage_fixture.h"
#include "support/b3sum.h"

namespace vellicord::evidence::claim_coverage {
namespace {

using protocol::ClaimCoverageProposal;
using protocol::CoverageClaimRole;
using protocol::CoverageGateState;
using protocol::CoverageRole;
using protocol::CoverageSectionKind;

// claim_coverage_fingerprint(kind, payload), framed and hashed by b3sum.
std::string framed_hash(const std::string& kind, const std::string& payload) {
  std::string bytes;
  // Puts the length in bytes before the text, as eight bytes with the lowest first:
  // "coverage_input" has 14 characters, so it starts with 0x0e and seven zero bytes. Without the
  // length, the pairs "ab", "c" and "a", "bc" would give the same input.
  auto put_text = [&](const std::string& s) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((s.size() >> (8 * i)) & 0xff));
    bytes += s;
  };
  put_text(kind);
  put_text(payload);
  return testing::b3sum_hex(bytes);
}


class CoverageIdsTest : public testing::CoverageFixture {};

// Checked against payloads written out here.

TEST_F(CoverageIdsTest, PlanningInputFingerprintIsTheDocumentedPayload) {
  // The owned labels are seeded out of order on purpose: the payload below has them sorted, with
  // "Otter" before "Sea otter".
  seed.ownership("otter", {"Sea otter", "Otter"}, {"Urchin"});
  const auto got = input("otter");
  // The readiness fingerprint is copied from the response, so this checks where it stands in the
  // payload, not how it is computed. Empty ownership lists are written as [].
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
  // Nothing has been validated for otter yet, so there is no coverage to report.
  EXPECT_FALSE(got.current_coverage);
}

TEST_F(CoverageIdsTest, IdentifiersAreHashesOfCanonicalJson) {
  // Quotes and the backslash must come out escaped, while the dash and the umlaut stay as plain
  // UTF-8. The provider id "x" is absent from the payload, so renaming it does not change the
  // claim id.
  const auto c = claim("x", "kelp \"grows\" fast", CoverageClaimRole::Primary, "Kelp grows — über \\ fast.");
  EXPECT_EQ(canonical_claim_id("kelp", c),
            "claim:" + framed_hash("coverage_claim",
                                   R"({"claim_role":"primary","normalized_claim_key":"kelp \"grows\" fast",)"
                                   R"("page_id":"kelp","responsibility_namespace":"page",)"
                                   R"("source_text":"Kelp grows — über \\ fast."})"));
  // The default namespace takes part in the id like a spelled-out one.
  auto other_namespace = c;
  other_namespace.responsibility_namespace = "topic";
  EXPECT_NE(canonical_claim_id("kelp", other_namespace), canonical_claim_id("kelp", c));

  // The do-not-cover list is out of alphabetical order to show that it is hashed in the order
  // given, unlike the owned labels above.
  const std::vector<std::string> claims{"claim:a"}, evidence{"e1", "e3"}, dnc{"zebra", "apple"};
  const std::string section = canonical_section_id("kelp", -3, "T", "P", CoverageSectionKind::SourceShaped, claims,
                                                   evidence, dnc);
  EXPECT_EQ(section, "section:" + framed_hash("coverage_section",
                                              R"({"claim_ids":["claim:a"],"do_not_cover":["zebra","apple"],)"
                                              R"("evidence_ids":["e1","e3"],"ordinal":-3,"page_id":"kelp",)"
                                              R"("purpose":"P","section_kind":"source_shaped","title":"T"})"));
  // This fingerprint is the bare hash, without a prefix such as "section:", and it takes in the
  // section id already computed.
  EXPECT_EQ(section_contract_fingerprint(section, claims, evidence, dnc),
            framed_hash("section_contract", R"({"claim_ids":["claim:a"],"do_not_cover":["zebra","apple"],)"
                                            R"("evidence_ids":["e1","e3"],"section_id":")" +
                                                section + R"("})"));

  // The id is empty because it is what gets computed. The message "m" is not part of the payload,
  // and the unset section appears as null instead of being dropped.
  protocol::CoverageFinding f{"", "blocking", "unknown_claim_id", "m", "e1", "c9", std::nullopt};
  EXPECT_EQ(finding_id_for_page("kelp", f),
            "finding:" + framed_hash("coverage_finding",
                                     R"({"claim_id":"c9","evidence_id":"e1","page_id":"kelp",)"
                                     R"("reason_code":"unknown_claim_id","section_id":null,"severity":"blocking"})"));
  // The same finding hashed for a contract has contract_id in place of page_id. Keys are in
  // alphabetical order, so it stands after claim_id.
  EXPECT_EQ(finding_id_for_contract("contract:x", f),
            "finding:" + framed_hash("coverage_finding",
                                     R"({"claim_id":"c9","contract_id":"contract:x","evidence_id":"e1",)"
                                     R"("reason_code":"unknown_claim_id","section_id":null,"severity":"blocking"})"));
  EXPECT_EQ(canonical_contract_id("kelp", "in", "cf"),
            "contract:" + framed_hash("coverage_contract_id",
                                      R"({"contract_fingerprint":"cf","coverage_input_fingerprint":"in",)"
                                      R"("page_id":"kelp"})"));
}

TEST_F(CoverageIdsTest, ContractFingerprintIsTheOrderedContractPayload) {
  // Built by hand because base("otter") would still name the claims and evidence of kelp.
  ClaimCoverageProposal p;
  p.page_id = "otter";
  p.coverage_input_fingerprint = input("otter").coverage_input_fingerprint;
  p.claims = {claim("c", "otters eat urchins", CoverageClaimRole::Primary, "Otters eat urchins.")};
  p.source_coverage = {{"e9", CoverageRole::Required, {"c"}, "diet"}};
  p.sections = {{"s", 1, "Diet", "what they eat", CoverageSectionKind::ClaimCluster, {"c"}, {"e9"}, {"kelp"}}};
  const auto result = validate({p}).results.at(0);
  // Fatal, like the next check, because the contract is dereferenced right after.
  ASSERT_EQ(result.gate_state, CoverageGateState::Ready);
  ASSERT_TRUE(result.contract);
  const auto& contract = *result.contract;
  const std::string claim_id = canonical_claim_id("otter", p.claims[0]);
  const auto& section = contract.sections.at(0);
  // Keys follow a fixed order here, not the alphabet as in the id payloads. The local id "c" is
  // replaced by the canonical claim id, the unset owner becomes "otter", and the empty findings
  // list is still written.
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
  // The contract id is derived from the fingerprint, so it cannot be part of the payload hashed
  // above.
  EXPECT_EQ(contract.contract_id,
            canonical_contract_id("otter", p.coverage_input_fingerprint, contract.coverage_contract_fingerprint));
}

}  // namespace
}  // namespace vellicord::evidence::claim_coverage
