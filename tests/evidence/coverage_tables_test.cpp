/*
 * Exercises how validated coverage contracts are stored and read back. The tests send proposals
 * for the page kelp through validate and then query the tables through current_state,
 * current_contract_for_page or is_contract_section, so that the writing and the reading side are
 * held against each other. The rows of a replaced contract stay, while the state row names the
 * current contract and may also name none. State and journal size have to be captured before a
 * second validation, which overwrites the one and extends the other.
 */
#include "evidence/coverage_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evidence/coverage_fixture.h"

namespace vellicord::evidence::claim_coverage {
namespace {

using protocol::CoverageRole;

class CoverageTablesTest : public testing::CoverageFixture {};

TEST_F(CoverageTablesTest, ResubmittingAContractKeepsEveryRowAndJournalsAnUpdate) {
  const auto first = validate({base()}).results.at(0);
  ASSERT_TRUE(first.contract);
  const auto rows = coverage_rows();
  // The second validation replaces the state row, so the old one is kept here to be matched with
  // the journal's before text.
  const auto before_state = current_state(conn, "kelp").value().value();
  const auto journal_before = journal().size();

  const auto second = validate({base()}).results.at(0);
  ASSERT_TRUE(second.contract);
  EXPECT_EQ(second.contract->contract_id, first.contract->contract_id);
  EXPECT_EQ(second.coverage_contract_fingerprint, first.coverage_contract_fingerprint);

  auto state = current_state(conn, "kelp");
  ASSERT_TRUE(state && *state);
  // The state treats the resubmission as a replacement, and since equal content gives an equal id,
  // the contract appears as its own predecessor.
  EXPECT_EQ((*state)->expired_contract_id, first.contract->contract_id);
  EXPECT_EQ((*state)->current_contract_id, first.contract->contract_id);
  // Same rows (the state's expired id aside, which the first write left empty).
  auto after = coverage_rows();
  EXPECT_EQ(after, rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM coverage_primary_responsibility"), 1);

  std::vector<testing::JournalRow> added;  // the coverage rows of the second validation
  const auto all = journal();
  // The journal grows at its end, so the rows past the earlier size belong to the second
  // validation. Rows of other kinds are skipped.
  for (auto it = all.begin() + static_cast<long>(journal_before); it != all.end(); ++it) {
    if (it->target_kind.find("coverage") != std::string::npos) added.push_back(*it);
  }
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

TEST_F(CoverageTablesTest, CurrentContractReadsBackWhatWasValidated) {
  auto p = base();
  p.sections[0].do_not_cover = {"urchins", "divers"};
  p.source_coverage[0].coverage_role = CoverageRole::Boundary;  // a blocked contract keeps its findings
  const auto result = validate({p}).results.at(0);
  ASSERT_TRUE(result.contract);
  const auto stored = current_contract_for_page(conn, "kelp");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *result.contract);
  // No proposal was sent for otter, so the read succeeds and its optional is empty. A failed read
  // could not pass for an absent contract, since value() would throw.
  EXPECT_FALSE(current_contract_for_page(conn, "otter").value());
}

TEST_F(CoverageTablesTest, TheLightReadOfTheCurrentContractKeepsWhatTheClaimReferenceCheckNeeds) {
  using evidence::claim_coverage::ContractParts;
  const auto one_page = [&](const std::string& page) {
    return current_contract_for_page(conn, page, ContractParts::HeadAndSections).value();
  };
  const auto first = validate({base()}).results.at(0);
  ASSERT_TRUE(first.contract);
  // A newer contract for kelp whose sections come in the other order; the
  // first one's rows stay stored and must not leak into the current one.
  auto second = base();
  second.sections[0].ordinal = 3;
  second.sections[1].evidence_ids = {"e2", "e3"};
  second.sections[0].evidence_ids = {"e1"};
  const auto replaced = validate({second}).results.at(0);
  ASSERT_TRUE(replaced.contract);
  // With equal ids there would be no older section rows that could leak, and the comparisons below
  // would prove nothing.
  ASSERT_NE(replaced.contract->contract_id, first.contract->contract_id);

  const auto kelp = one_page("kelp");
  ASSERT_TRUE(kelp);
  EXPECT_EQ(kelp->contract_id, replaced.contract->contract_id);
  ASSERT_EQ(kelp->sections.size(), 2u);
  // Ordinal 3 moves the first proposed section behind the second, so index 0 now holds e2 and e3.
  EXPECT_EQ(kelp->sections[0].evidence_ids, (std::vector<std::string>{"e2", "e3"})) << "by ordinal";
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& read = kelp->sections[i];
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
  // Changing the last character breaks the match and keeps the length. The new character depends
  // on the old one so that it is sure to differ: 0 becomes 1, anything else becomes 0.
  stale.coverage_input_fingerprint.back() = stale.coverage_input_fingerprint.back() == '0' ? '1' : '0';
  validate({stale});
  EXPECT_FALSE(one_page("kelp"));
}

// write_synthesis_result accepts a section text only for a section of the
// page's current contract, named by its id and section contract fingerprint.
TEST_F(CoverageTablesTest, ASectionBelongsToTheContractThatHoldsIt) {
  const auto first = validate({base()}).results.at(0);
  ASSERT_TRUE(first.contract);
  auto changed = base();
  changed.sections[0].evidence_ids = {"e1"};
  changed.sections[1].evidence_ids = {"e2", "e3"};
  const auto second = validate({changed}).results.at(0);
  ASSERT_TRUE(second.contract);
  const auto& current = *second.contract;
  const auto& older = first.contract->sections.at(0);
  const auto& section = current.sections.at(0);
  ASSERT_NE(older.section_id, section.section_id);

  struct Case {
    const char* name;
    std::string contract_id, page_id, section_id, fingerprint;
    bool belongs;
  };
  // All four arguments have to fit one stored section; a single wrong one is enough for false. The
  // last row shows that the question is about the contract named in the call, not about the
  // current one: an older contract still owns its sections, so a caller that wants only current
  // sections must pass the current contract's id.
  const std::vector<Case> cases = {
      {"its section", current.contract_id, "kelp", section.section_id, section.section_contract_fingerprint, true},
      {"another section's fingerprint", current.contract_id, "kelp", section.section_id,
       current.sections.at(1).section_contract_fingerprint, false},
      {"another page", current.contract_id, "otter", section.section_id, section.section_contract_fingerprint, false},
      {"a section of the page's older contract", current.contract_id, "kelp", older.section_id,
       older.section_contract_fingerprint, false},
      {"the older contract's own section", first.contract->contract_id, "kelp", older.section_id,
       older.section_contract_fingerprint, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto belongs = is_contract_section(conn, c.contract_id, c.page_id, c.section_id, c.fingerprint);
    ASSERT_TRUE(belongs);
    EXPECT_EQ(*belongs, c.belongs);
  }
}

}  // namespace
}  // namespace vellicord::evidence::claim_coverage
