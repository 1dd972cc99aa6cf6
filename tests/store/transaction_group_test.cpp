// A transaction group commits at the first unit boundary once its budget is
// spent, as told by the clock it is given, and not before.

#include "store/transaction_group.h"

#include <gtest/gtest.h>

#include "store/manifest_fixture.h"

namespace vellicord::store {
namespace {

using namespace std::chrono_literals;

TransactionGroup::Clock::time_point fake_time;
TransactionGroup::Clock::time_point read_fake_clock() { return fake_time; }

class TransactionGroupTest : public testing::StoreTest {
 protected:
  // Rows another connection sees: only committed ones. (A plain open: the
  // migrations' check would wait for the group's write lock.)
  std::int64_t committed_pages() {
    auto other = Connection::open((dir_.path() / "vellicord.db").string());
    EXPECT_TRUE(other);
    auto n = query_int(*other, "SELECT COUNT(*) FROM page_manifest");
    EXPECT_TRUE(n) << n.error().message;
    return n.value_or(-1);
  }
};

TEST_F(TransactionGroupTest, CommitsAtTheFirstBoundaryAfterItsBudget) {
  fake_time = {};
  TransactionGroup group(conn, 1s, &read_fake_clock);
  ASSERT_TRUE(group.ensure_open());
  seed_page("p1", "wiki/p1.md", "P1");

  fake_time += 999ms;
  ASSERT_TRUE(group.commit_if_due());
  EXPECT_TRUE(group.is_open());
  EXPECT_TRUE(conn.in_transaction());
  EXPECT_EQ(committed_pages(), 0);

  fake_time += 1ms;  // the budget is spent: the next boundary commits
  ASSERT_TRUE(group.commit_if_due());
  EXPECT_FALSE(group.is_open());
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(committed_pages(), 1);

  // A new group's budget starts when it opens.
  fake_time += 5s;
  ASSERT_TRUE(group.ensure_open());
  seed_page("p2", "wiki/p2.md", "P2");
  ASSERT_TRUE(group.commit_if_due());
  EXPECT_TRUE(group.is_open());
  EXPECT_EQ(committed_pages(), 1);
  fake_time += 2s;
  ASSERT_TRUE(group.commit_if_due());
  EXPECT_FALSE(group.is_open());
  EXPECT_EQ(committed_pages(), 2);
}

}  // namespace
}  // namespace vellicord::store
