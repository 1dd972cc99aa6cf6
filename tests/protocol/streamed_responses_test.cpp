// The large responses are written straight into the output; their text must
// be byte for byte the dump of their trees, whose forms the journal and the
// fingerprints use. The evidence items are written by hand (a window's text
// escaped once for all its items), the rest from the records' field lists.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "protocol/coverage_records.h"
#include "protocol/synthesis_records.h"
#include "text/json_text.h"

namespace vellicord::protocol {
namespace {

// Runs the direct writer alone, so that a caller can compare its text with the dump of the tree.
// It uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value; after a
// failed write the partial text is compared all the same.
template <class T>
std::string streamed(const T& response) {
  std::string out;
  text::JsonWriter w(out);
  EXPECT_TRUE(write_json(w, response));
  return out;
}

// Quotes, a line break and letters outside ASCII: the escaped form differs from the raw one, so a
// writer that reused the wrong one for a later item would show.
const text::SharedText kWindow("window text with \"quotes\",\nlines and ünïcode");
const text::SharedText kOtherWindow("other window");

ClaimCoverageContract sample_contract() {
  ClaimCoverageContract contract;
  contract.contract_id = "c1";
  contract.page_id = "kelp";
  contract.gate_state = CoverageGateState::CoverageBlocked;
  contract.claims = {{"cl1", "key", CoverageClaimRole::Boundary, "page", "kelp", "source"}};
  contract.source_coverage = {{"e1", CoverageRole::Duplicate, true, "why", {"cl1"}}};
  contract.sections = {{"s1", 2, "Title", "Purpose", CoverageSectionKind::SourceShaped, {"cl1"}, {"e1"}, {}, "fp"}};
  // One optional is empty between two members that are set, so a wrong comma or a member out of
  // place would show in the text.
  contract.findings = {{"f1", "blocking", "uncovered", "msg", "e1", std::nullopt, "s1"}};
  return contract;
}

CurrentClaimCoverageState sample_state() {
  CurrentClaimCoverageState state;
  state.gate_state = CoverageGateState::Ready;
  state.current_contract_id = "c1";
  state.coverage_input_fingerprint = "in";
  state.draft_eligible = true;
  state.reason_code = "r";
  state.updated_at = 42;
  return state;
}

TEST(StreamedResponses, ReadSynthesisStateIsTheDumpOfItsTree) {
  ReadSynthesisStateResponse bare;
  EXPECT_EQ(streamed(bare), to_json(bare).dump());

  ReadSynthesisStateResponse full;
  full.partition = PartitionCacheEntry{"[]", 5};
  full.sections = {{"s1", "sef", "scf", "# S", "[]", "[]", 6}, {"s2", "", "", "", "", "", 0}};
  full.synthesis = SynthesisCacheEntry{"ccf", "# Page", "[]", "[]", 7};
  // Two items in a row share a window and the third has another, so the escaped text must be
  // reused and then replaced. The scores check number forms: 1.0 keeps its decimal and 1e-7 is
  // written with an exponent.
  full.evidence_items = {{"e1", "w1", "raw/a.md", "one", kWindow, "primary", 0.5},
                         {"e2", "w1", "raw/a.md", "two", kWindow, "background", 1.0},
                         {"e3", "w2", "raw/b.md", "three", kOtherWindow, "shared_primary", 1e-7}};
  full.evidence_fingerprint = "ef";
  full.readiness.ready = true;
  full.readiness.role_counts.primary = 1;
  full.current_coverage = sample_state();
  full.claim_coverage_contract = sample_contract();
  full.current_page = {"kelp", "Kelp"};
  full.ownership_constraints = PageOwnershipSummary{"kelp", {"kelp"}, {"kelp forest"}, {}, {"raw/b.md"}};
  full.neighbors = {{"otter", "Sea otter"}};
  EXPECT_EQ(streamed(full), to_json(full).dump());

  // The byte 0xff occurs in no UTF-8 text. Only the return value is checked: by default dump()
  // throws on such a string, so there is no text to compare with.
  full.evidence_items[2].context = text::SharedText("\xff");
  std::string out;
  text::JsonWriter w(out);
  EXPECT_FALSE(write_json(w, full)) << "a window text that is not UTF-8";
}

TEST(StreamedResponses, CoveragePlanningInputIsTheDumpOfItsTree) {
  ReadCoveragePlanningInputResponse bare;
  EXPECT_EQ(streamed(bare), to_json(bare).dump());

  ReadCoveragePlanningInputResponse full;
  full.page_id = "kelp";
  full.coverage_input_fingerprint = "in";
  full.readiness.citeable_count = 3;
  full.ownership_constraints = PageOwnershipSummary{"kelp", {"kelp"}, {}, {}, {}};
  // The heading is absent in one item and set in the other while both share a window, so reusing
  // the window's text must not carry over an item's own members.
  full.evidence_items = {{"e1", "w1", "raw/a.md", std::nullopt, "one", kWindow, "primary", "r", 0.25, "ef1", "wf1"},
                         {"e2", "w1", "raw/a.md", "Heading", "two", kWindow, "weak", "", 0.0, "ef2", "wf1"}};
  full.current_coverage = sample_state();
  EXPECT_EQ(streamed(full), to_json(full).dump());
}

TEST(StreamedResponses, ValidateClaimCoverageIsTheDumpOfItsTree) {
  ValidateClaimCoverageResponse response;
  EXPECT_EQ(streamed(response), to_json(response).dump());
  response.coverage_impacted_page_ids = {"kelp", "otter"};
  ClaimCoverageValidationResult with_contract;
  with_contract.page_id = "kelp";
  with_contract.coverage_contract_fingerprint = "ccf";
  with_contract.contract = sample_contract();
  with_contract.findings = sample_contract().findings;
  // This result has no contract and follows one that has, so both forms stand in one list.
  ClaimCoverageValidationResult without;
  without.page_id = "otter";
  response.results = {with_contract, without};
  EXPECT_EQ(streamed(response), to_json(response).dump());
}

}  // namespace
}  // namespace vellicord::protocol
