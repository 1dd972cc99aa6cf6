// A transaction group commits at the first unit boundary once its budget is
// spent, as told by the clock it is given, and not before; a failing unit
// leaves nothing behind while the units before it are committed.

#include "store/transaction_group.h"

#include <gtest/gtest.h>

#include "support/store_fixture.h"
#include "tables/page_ownership.h"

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

// Units run without savepoints: a failing unit makes the group roll back,
// run the units finished before it again, and commit them.
TEST_F(TransactionGroupTest, AFailingUnitIsUndoneAndTheUnitsBeforeItAreCommitted) {
  seed_page("p1", "wiki/p1.md", "P1");
  seed_page("p2", "wiki/p2.md", "P2");
  TransactionGroup group(conn, std::chrono::hours(1));
  int runs_of_first = 0;
  const auto ownership = [&](std::vector<tables::PageOwnershipRow> rows) {
    return [this, rows] { return tables::page_ownership::upsert(conn, rows); };
  };
  const auto map = [](DbError e) { return WriteError::sqlite(std::move(e)); };

  ASSERT_TRUE(group.unit(
      [&, write = ownership({{"p1", {"P1"}, {}, {}, {}, 1}})] {
        ++runs_of_first;
        return write();
      },
      map));
  ASSERT_TRUE(group.unit(ownership({{"p2", {"P2"}, {}, {}, {}, 1}}), map));
  // The writer's own transaction joins the unit: the row it wrote for p1
  // before failing on the missing page is undone with the whole group.
  auto failed = group.unit(ownership({{"p1", {"P1", "again"}, {}, {}, {}, 2}, {"nope", {}, {}, {}, {}, 2}}), map);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, WriteError::Kind::ForeignKey);

  EXPECT_EQ(runs_of_first, 2);  // once, and once more when the group replayed
  EXPECT_FALSE(group.is_open());
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(*tables::page_ownership::fetch(conn, "p1"), (tables::PageOwnershipRow{"p1", {"P1"}, {}, {}, {}, 1}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_ownership"), 2);
  EXPECT_EQ(journal().size(), 2u);
}

// When the replay itself fails, the group's units are lost; groups
// committed before stay.
TEST_F(TransactionGroupTest, AFailedReplayLosesOnlyTheOpenGroup) {
  seed_page("p1", "wiki/p1.md", "P1");
  seed_page("p2", "wiki/p2.md", "P2");
  TransactionGroup group(conn, std::chrono::hours(1));
  const auto map = [](DbError e) { return WriteError::sqlite(std::move(e)); };
  const auto own = [this](std::string page) {
    return [this, page] { return tables::page_ownership::upsert(conn, tables::PageOwnershipRow{page, {}, {}, {}, {}, 1}); };
  };
  ASSERT_TRUE(group.unit(own("p1"), map));
  ASSERT_TRUE(group.commit());

  int runs = 0;
  ASSERT_TRUE(group.unit(
      [&, write = own("p2")]() -> WriteResult<void> {
        if (++runs > 1) return std::unexpected(WriteError::json("replayed differently"));
        return write();
      },
      map));
  ASSERT_FALSE(group.unit(own("nope"), map));
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_ownership"), 1);
  EXPECT_EQ(journal().size(), 1u);
}

}  // namespace
}  // namespace vellicord::store
