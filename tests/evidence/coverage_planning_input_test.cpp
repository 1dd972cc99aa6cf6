/*
 * Checks that a page's planning input lists its evidence in a fixed order and carries a
 * fingerprint that repeats while the rows stay the same and moves when a support score changes.
 * The read-only fingerprint function must give the same value for the same page and request while
 * adding no rows to the readiness and journal tables. Both entry points report an unknown page as
 * PageNotFound. The evidence ids and scores come from the shared fixture, so a change to its seed
 * data shows up here.
 */
#include "evidence/coverage_planning_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evidence/coverage_fixture.h"

namespace vellicord::evidence::claim_coverage {
namespace {


class CoveragePlanningInputTest : public testing::CoverageFixture {};

TEST_F(CoveragePlanningInputTest, PlanningInputListsEveryCiteableItemByScoreAndMovesWithThem) {
  const auto first = input("kelp");
  std::vector<std::string> ids;
  for (const auto& item : first.evidence_items) ids.push_back(item.evidence_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(input("kelp").coverage_input_fingerprint, first.coverage_input_fingerprint);
  sql("UPDATE page_evidence_support SET support_score = 0.95 WHERE evidence_id = 'e3'");
  EXPECT_NE(input("kelp").coverage_input_fingerprint, first.coverage_input_fingerprint);

  auto versions = read_planning_input(conn, {"kelp", "pv2", "sv"}, testing::kCoverageNow);
  ASSERT_TRUE(versions);
  EXPECT_NE(versions->coverage_input_fingerprint, first.coverage_input_fingerprint);

  auto missing = read_planning_input(conn, {"nope", "pv", "sv"}, testing::kCoverageNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ClaimCoverageError::Kind::PageNotFound);
}

// The read-only form agrees with the planning input and stores nothing,
// also for a page whose readiness row was never stored.
TEST_F(CoveragePlanningInputTest, CurrentInputFingerprintMatchesThePlanningInputWithoutWriting) {
  for (const char* page : {"kelp", "otter"}) {
    SCOPED_TRACE(page);
    // Both counts are compared again before input(page) runs, so a row that input might store
    // cannot be blamed on the read-only call.
    const auto readiness_rows = count("SELECT COUNT(*) FROM page_evidence_readiness");
    const auto journal_rows = count("SELECT COUNT(*) FROM vc");
    auto quiet = current_input_fingerprint(conn, {page, "pv", "sv"});
    ASSERT_TRUE(quiet);
    EXPECT_EQ(count("SELECT COUNT(*) FROM page_evidence_readiness"), readiness_rows);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vc"), journal_rows);
    EXPECT_EQ(*quiet, input(page).coverage_input_fingerprint);
  }
  auto missing = current_input_fingerprint(conn, {"nope", "pv", "sv"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ClaimCoverageError::Kind::PageNotFound);
}

}  // namespace
}  // namespace vellicord::evidence::claim_coverage
