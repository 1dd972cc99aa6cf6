// The coverage and synthesis commands as a host runs them: plan a page's
// coverage, store its text against the contract, read it back; and their
// errors on the wire.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "evidence/evidence_seed.h"
#include "support/test_vault.h"

namespace vellicord {
namespace {

using nlohmann::json;

// Plays a host that goes through the coverage and synthesis subcommands in sequence: read the
// planning input, validate a proposal, write the synthesis result, read the state back. Each
// request carries values from an earlier answer, first the input fingerprint and then the
// contract's ids and fingerprints, so the steps cannot be reordered. Between calls the state lives
// in the vault's database, which SetUp fills with page kelp and its two evidence items. The second
// test sends requests that must be refused and compares error code and message.
class CoverageCommands : public ::testing::Test {
 protected:
  // The window holds two sentences, and each evidence item is one of them in lower case, at
  // positions 0 and 1. Both items support the page.
  void SetUp() override {
    auto conn = vault.open_db();
    testing::EvidenceSeed seed(conn);
    seed.note("n1");
    seed.window("w1", "n1", "Kelp grows fast. Fish hide in kelp.");
    seed.page("kelp", "Kelp");
    seed.item("e1", "w1", 0, "kelp grows fast.", "f1");
    seed.item("e2", "w1", 1, "fish hide in kelp.", "f2");
    seed.support("kelp", "e1", "primary", "direct_owned_label", 0.9, true);
    seed.support("kelp", "e2", "primary", "direct_owned_label", 0.8, true);
  }

  // Uses EXPECT because a function that returns a value cannot use ASSERT. Empty output is parsed
  // as null, so a silent command shows up as a failed check rather than a parse exception here.
  json call(const std::string& subcommand, const json& request, int expected_status = 0) {
    auto r = vault.run(subcommand, request.dump());
    EXPECT_EQ(r.status, expected_status) << subcommand << ": " << r.out << r.err;
    return json::parse(r.out.empty() ? "null" : r.out);
  }

  // Both the write and the read start from these five values, so the result is asked for under the
  // identity it was stored with.
  static json identity() {
    return {{"model_id", "m"}, {"provider_id", "pr"}, {"prompt_version", "p"}, {"schema_version", "s"},
            {"template_version", "t"}};
  }

  testing::TestVault vault;
};

TEST_F(CoverageCommands, AHostPlansCoverageWritesThePageAndReadsItBack) {
  const json input = call("read-coverage-planning-input", {{"page_id", "kelp"}, {"planner_version", "pv"},
                                                            {"schema_version", "sv"}});
  ASSERT_EQ(input["evidence_items"].size(), 2u);
  // With no coverage planned yet, the key is left out altogether instead of being sent as null.
  EXPECT_FALSE(input.contains("current_coverage"));
  EXPECT_FALSE(input["evidence_items"][0].contains("heading"));

  // In this JSON library a braced list made up only of pairs that start with a string becomes an
  // object, and other lists become arrays. The extra braces around the single claim and section
  // therefore make arrays of one object. The ids must agree across the parts: c1, e1 and e2 are
  // named again in the section.
  const json proposal = {
      {"page_id", "kelp"},
      {"coverage_input_fingerprint", input["coverage_input_fingerprint"]},
      {"claims", {{{"provider_claim_id", "c1"}, {"normalized_claim_key", "kelp growth"}, {"claim_role", "primary"},
                   {"source_text", "Kelp grows fast."}}}},
      {"source_coverage", {{{"evidence_id", "e1"}, {"coverage_role", "required"}, {"claim_ids", {"c1"}}},
                           {{"evidence_id", "e2"}, {"coverage_role", "supporting"}, {"claim_ids", {"c1"}}}}},
      {"sections", {{{"provider_section_id", "s1"}, {"ordinal", 1}, {"title", "Growth"}, {"purpose", "how"},
                     {"section_kind", "claim_cluster"}, {"claim_ids", {"c1"}}, {"evidence_ids", {"e1", "e2"}}}}}};
  const json validated =
      call("validate-claim-coverage", {{"planner_version", "pv"}, {"schema_version", "sv"}, {"proposals", {proposal}}});
  const json& result = validated["results"][0];
  // Fatal, because the lines below read the contract out of this result.
  ASSERT_EQ(result["gate_state"], "ready") << validated.dump();
  const json& contract = result["contract"];
  EXPECT_EQ(validated["coverage_impacted_page_ids"], json({"kelp"}));

  json write = identity();
  // Adds the page, fingerprints and text to the identity fields. The section id and both contract
  // fingerprints are copied from the validated contract, since the write is checked against it.
  write.update({{"page_id", "kelp"},
                {"evidence_fingerprint", "ev"},
                {"coverage_contract_fingerprint", contract["coverage_contract_fingerprint"]},
                {"sections", {{{"section_id", contract["sections"][0]["section_id"]},
                               {"section_evidence_fingerprint", "sev"},
                               {"section_contract_fingerprint", contract["sections"][0]["section_contract_fingerprint"]},
                               {"generated_markdown", "Kelp grows fast.[^1]"},
                               {"citations_json", "[]"},
                               {"claim_refs_json", "[]"}}}},
                {"stitched_markdown", "# Kelp\n\nKelp grows fast.[^1]"},
                {"stitched_citations_json", "[]"},
                {"stitched_claim_refs_json", "[]"}});
  EXPECT_EQ(call("write-synthesis-result", write), json({{"written", true}}));

  json read = identity();
  read["page_id"] = "kelp";
  const json state = call("read-synthesis-state", read);
  EXPECT_EQ(state["claim_coverage_contract"]["contract_id"], contract["contract_id"]);
  EXPECT_EQ(state["current_coverage"]["gate_state"], "ready");
  ASSERT_EQ(state["sections"].size(), 1u);
  EXPECT_EQ(state["sections"][0]["generated_markdown"], "Kelp grows fast.[^1]");
  // No evidence pack was assembled, so the synthesis (keyed by "ev") is not offered.
  EXPECT_TRUE(state["synthesis"].is_null());

  // A result against another contract is refused on the wire.
  write["coverage_contract_fingerprint"] = "older";
  // Only the contract fingerprint differs from the request accepted above, so the refusal can come
  // from nothing else.
  const json refused = call("write-synthesis-result", write, 1);
  EXPECT_EQ(refused["error_code"], "write_error");
  // The expected fingerprint is quoted inside Some(...) while the given one stands bare, and the
  // comparison covers that wording too.
  EXPECT_EQ(refused["message"], "coverage contract violation: stale coverage contract for page kelp: expected Some(\"" +
                                    contract["coverage_contract_fingerprint"].get<std::string>() + "\"), got older");
}

TEST_F(CoverageCommands, ErrorsReachTheHostAsTheirCodes) {
  struct Case {
    const char* subcommand;
    json request;
    const char* code;
    const char* message;
  };
  json read = identity();
  read["page_id"] = "nope";
  // The second case leaves out claims, source coverage and sections and still gets not_found, so
  // their absence is not a schema error. The last case names a page that exists, so its refusal
  // comes from the request body.
  const Case cases[] = {
      {"read-coverage-planning-input", {{"page_id", "nope"}, {"planner_version", "pv"}, {"schema_version", "sv"}},
       "not_found", "page not found: nope"},
      {"validate-claim-coverage",
       {{"planner_version", "pv"},
        {"schema_version", "sv"},
        {"proposals", {{{"page_id", "nope"}, {"coverage_input_fingerprint", "x"}}}}},
       "not_found", "page not found: nope"},
      {"read-synthesis-state", read, "not_found", "page not found: nope"},
      {"validate-claim-coverage",
       {{"planner_version", "pv"},
        {"schema_version", "sv"},
        {"proposals",
         {{{"page_id", "kelp"},
           {"coverage_input_fingerprint", "x"},
           {"claims", {{{"provider_claim_id", "c"}, {"normalized_claim_key", "k"}, {"claim_role", "owner"},
                        {"source_text", ""}}}}}}}},
       "schema_validation_failed", "request failed schema validation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subcommand);
    const json error = call(c.subcommand, c.request, 1);
    EXPECT_EQ(error["error_code"], c.code);
    EXPECT_EQ(error["message"], c.message);
  }
}

}  // namespace
}  // namespace vellicord
