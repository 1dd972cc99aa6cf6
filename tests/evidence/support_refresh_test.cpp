// SupportRefresh leaves the support and readiness rows that one
// refresh_page_evidence_support per page, in ascending id order, leaves.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "evidence/evidence_seed.h"
#include "evidence/evidence_support.h"
#include "store/store.h"
#include "tables/page_manifest.h"

namespace vellicord::evidence {
namespace {

struct Rows {
  std::vector<std::string> support;
  std::vector<std::string> readiness;
  bool operator==(const Rows&) const = default;
};

Rows stored_rows(store::Connection& conn) {
  Rows out;
  const auto read = [&](const char* sql, std::vector<std::string>& into) {
    auto stmt = conn.prepare(sql);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->for_each([&](store::Statement& s) {
      std::string line;
      for (int c = 0; c < s.column_count(); ++c) line += (s.is_null(c) ? "null" : s.text(c)) + "|";
      into.push_back(line);
    }));
  };
  read("SELECT * FROM page_evidence_support ORDER BY page_id, evidence_id", out.support);
  read("SELECT * FROM page_evidence_readiness ORDER BY page_id", out.readiness);
  return out;
}

// Pages pa ("Query Planner"), pb ("Cost Model") and pc ("Join Order")
// share window w1; pb also has w2. Item e2 names both query planner and
// cost model, e1 the join order. Page px, not refreshed, holds e1 and e3
// primary already; pb holds e4 primary from an older classification.
void seed(store::Connection& conn) {
  testing::EvidenceSeed seed(conn);
  seed.note("n1");
  seed.window("w1", "n1");
  seed.window("w2", "n1");
  seed.item("e1", "w1", 0, "the join order is chosen by dynamic programming", "f1");
  seed.item("e2", "w1", 1, "the query planner asks the cost model for estimates", "f2");
  seed.item("e3", "w2", 0, "the cost model keeps statistics of every table", "f3");
  seed.item("e4", "w2", 1, "nothing to see in this sentence", "f4");
  for (const auto& [id, title] : std::vector<std::pair<std::string, std::string>>{
           {"pa", "Query Planner"}, {"pb", "Cost Model"}, {"pc", "Join Order"}, {"px", "Elsewhere"}}) {
    seed.page(id, title);
  }
  seed.page_evidence("pa", "w1", 0.9);
  seed.page_evidence("pb", "w1", 0.9);
  seed.page_evidence("pb", "w2", 0.9);
  seed.page_evidence("pc", "w1", 0.9);
  seed.page_evidence("px", "w1", 0.9);
  seed.page_evidence("px", "w2", 0.9);
  seed.ownership("pb", {"Cost Model"}, {"Query Planner"});
  seed.support("px", "e1", "primary", "direct_owned_label", 0.9, true);
  seed.support("px", "e3", "primary", "direct_owned_label", 0.9, true);
  seed.support("pb", "e4", "primary", "direct_owned_label", 0.9, true);
}

TEST(SupportRefresh, LeavesTheRowsOfOneRefreshPerPage) {
  const std::vector<std::string> refreshed = {"pa", "pb", "pc"};
  const std::int64_t now = 1000;
  const auto run = [&](const std::function<void(store::Connection&, const std::vector<tables::Page>&)>& refresh) {
    auto conn = store::open(":memory:");
    EXPECT_TRUE(conn);
    seed(*conn);
    std::vector<tables::Page> pages;
    for (const auto& id : refreshed) pages.push_back(**tables::page_manifest::fetch_by_id(*conn, id));
    refresh(*conn, pages);
    return stored_rows(*conn);
  };

  const Rows one_by_one = run([&](store::Connection& conn, const std::vector<tables::Page>& pages) {
    for (const auto& page : pages) ASSERT_TRUE(refresh_page_evidence_support(conn, page, now));
  });
  const Rows batched = run([&](store::Connection& conn, const std::vector<tables::Page>& pages) {
    SupportRefresh refresh(conn, now);
    for (const auto& page : pages) ASSERT_TRUE(refresh.reclassify(page));
    auto settle = refresh.pages_to_settle();
    ASSERT_TRUE(settle);
    EXPECT_EQ(*settle, (std::vector<std::string>{"pa", "pb", "pc", "px"}));
    for (const auto& id : *settle) ASSERT_TRUE(refresh.settle(id));
  });
  EXPECT_EQ(batched, one_by_one);
  // The fixture exercises sharing: e2 on pa and pb (pb excludes Query
  // Planner, so e2 is ambiguous there and primary on pa only), e1 on pc and
  // px, and e3 on pb and px.
  const auto has = [&](const std::string& line) {
    return std::ranges::find(batched.support, line) != batched.support.end();
  };
  EXPECT_TRUE(has("pc|e1|w1|shared_primary|shared_direct_support|0.9|1|1|1000|"));
  EXPECT_TRUE(has("px|e1|w1|shared_primary|shared_direct_support|0.9|1|1|0|"));
  EXPECT_TRUE(has("pb|e3|w2|shared_primary|shared_direct_support|0.9|1|1|1000|"));
  EXPECT_TRUE(has("pa|e2|w1|primary|direct_owned_label|0.9|1|1|1000|"));
  EXPECT_TRUE(has("pb|e2|w1|ambiguous|ambiguous_competing_labels|0.9|0|1|1000|"));
  EXPECT_EQ(batched.readiness.size(), 4u);
}

}  // namespace
}  // namespace vellicord::evidence
