// The writers planning uses: identity diagnostics and page ownership, with
// their journal rows; and the nesting of a writer's own transaction inside
// a transaction group.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/transaction_group.h"
#include "support/store_fixture.h"
#include "tables/identity_diagnostic.h"
#include "tables/page_manifest.h"
#include "tables/page_ownership.h"

namespace vellicord::tables {
namespace {

using store::DbError;
using store::TransactionGroup;

using tables::IdentityDiagnosticRow;
using testing::JournalRow;

class PlanningWritesTest : public testing::StoreTest {};

// A row with status "active" whose creation and update times are both `at`. Cluster, windows and
// time are what the tests vary; the rest is filler that has to survive the round trip.
IdentityDiagnosticRow diagnostic(std::string cluster, std::vector<std::string> windows, std::int64_t at) {
  return IdentityDiagnosticRow{cluster, "reject_candidate", "weak_support", std::nullopt, std::nullopt,
                               {"Vacuum"}, {"vacuum"}, {}, std::move(windows), "efp", "active", at, at};
}

// Journal images are compared as text, so the key order of to_json counts as well as the values.
std::string json_text(const IdentityDiagnosticRow& row) { return tables::to_json(row).dump(); }

TEST_F(PlanningWritesTest, DiagnosticUpsertKeepsCreationTimeAndSupersedeTouchesOnlyItsWindows) {
  const auto a = diagnostic("c-a", {"w1", "w2"}, 10);
  const auto b = diagnostic("c-b", {"w3"}, 10);
  // b goes in ahead of a, and the journal below lists c-b first: a batch is written in the order
  // given.
  ASSERT_TRUE(tables::identity_diagnostic::upsert(conn, std::vector{b, a}));
  // w2 is one of c-a's two windows and w9 belongs to neither row. One shared window is enough to
  // supersede c-a, while c-b, which has just w3, must stay active.
  const std::vector<std::string> touched = {"w2", "w9"};
  ASSERT_TRUE(tables::identity_diagnostic::supersede_for_windows(conn, touched, 20));
  auto again = a;
  again.created_at = again.updated_at = 30;
  again.proof_level = "p3";
  ASSERT_TRUE(tables::identity_diagnostic::upsert(conn, std::vector{again}));

  // Superseding changes the status and sets updated_at to the time passed in, 20; created_at stays
  // 10.
  auto superseded = a;
  superseded.status = "superseded";
  superseded.updated_at = 20;
  // The second upsert asks for 30 in both times. The row takes the new proof level, the active
  // status and updated_at 30 but keeps created_at 10, and the journal's after image shows that
  // kept 10 too.
  auto reactivated = again;
  reactivated.created_at = 10;
  EXPECT_EQ(journal(), (std::vector<JournalRow>{
                           {"identity_diagnostic", "c-b", "insert", std::nullopt, json_text(b), std::nullopt},
                           {"identity_diagnostic", "c-a", "insert", std::nullopt, json_text(a), std::nullopt},
                           {"identity_diagnostic", "c-a", "update", json_text(a), json_text(superseded), std::nullopt},
                           {"identity_diagnostic", "c-a", "update", json_text(superseded), json_text(reactivated),
                            std::nullopt},
                       }));
  auto active = tables::identity_diagnostic::active(conn);
  ASSERT_TRUE(active);
  // c-a comes before c-b although it was inserted second, so the reader's order is not that of
  // insertion.
  EXPECT_EQ(*active, (std::vector{reactivated, b}));
  // An empty window set supersedes nothing and writes nothing.
  ASSERT_TRUE(tables::identity_diagnostic::supersede_for_windows(conn, {}, 40));
  EXPECT_EQ(journal().size(), 4u);
}

TEST_F(PlanningWritesTest, StoredDiagnosticWithABadListIsAConversionError) {
  ASSERT_TRUE(tables::identity_diagnostic::upsert(conn, std::vector{diagnostic("c-a", {"w1"}, 1)}));
  // Valid JSON with a number where a string belongs. Writing it with plain SQL gets it past the
  // writer, and the reader must then fail as a whole instead of skipping the row or returning an
  // empty list.
  sql("UPDATE identity_diagnostic SET support_window_ids = '[1]'");
  auto active = tables::identity_diagnostic::active(conn);
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().kind, DbError::Kind::Conversion);
}

TEST_F(PlanningWritesTest, OwnershipUpsertJournalsAndNeedsThePage) {
  // Ownership refers to the page, so the page has to be stored before the first upsert.
  seed_page("p1", "wiki/p1.md", "P1");
  const PageOwnershipRow first{"p1", {"P1"}, {"X"}, {}, {}, 5};
  // X is gone from the second row: an upsert replaces the lists and does not merge them with the
  // stored ones.
  const PageOwnershipRow second{"p1", {"P1", "Q"}, {}, {}, {}, 6};
  ASSERT_TRUE(tables::page_ownership::upsert(conn, first));
  ASSERT_TRUE(tables::page_ownership::upsert(conn, second));
  EXPECT_EQ(journal(), (std::vector<JournalRow>{
                           {"page_ownership", "p1", "insert", std::nullopt, to_json(first).dump(), std::nullopt},
                           {"page_ownership", "p1", "update", to_json(first).dump(), to_json(second).dump(),
                            std::nullopt},
                       }));
  EXPECT_EQ(*tables::page_ownership::fetch(conn, "p1"), second);

  const PageOwnershipRow orphan{"nope", {}, {}, {}, {}, 1};
  // The valid row goes ahead of the orphan, so the refusal has earlier work of the same batch to
  // undo.
  auto r = tables::page_ownership::upsert(conn, std::vector{second, orphan});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "foreign key violation: page_ownership nope");
  EXPECT_EQ(journal().size(), 2u);  // the batch is one transaction
}

// A writer's transaction inside a group is a savepoint: its failure undoes
// only its own work, and nothing is durable before the group commits.
TEST_F(PlanningWritesTest, WritersNestInsideATransactionGroup) {
  seed_page("p1", "wiki/p1.md", "P1");
  // With an interval of one hour nothing falls due during the test, which is what lets
  // commit_if_due below succeed and still leave the group open.
  TransactionGroup group(conn, std::chrono::hours(1));
  ASSERT_TRUE(group.ensure_open());
  ASSERT_TRUE(tables::page_ownership::upsert(conn, PageOwnershipRow{"p1", {"P1"}, {}, {}, {}, 1}));
  // This failure must end no more than the writer's own savepoint. If it rolled back the outer
  // transaction, the next check and the final count of one row would both fail.
  EXPECT_FALSE(tables::page_ownership::upsert(conn, PageOwnershipRow{"nope", {}, {}, {}, {}, 1}));
  EXPECT_TRUE(conn.in_transaction());
  ASSERT_TRUE(group.commit_if_due());
  EXPECT_TRUE(group.is_open());
  ASSERT_TRUE(group.commit());
  EXPECT_FALSE(conn.in_transaction());
  // The row of p1 was written before the failed upsert and is still there after the commit; "nope"
  // left neither a row nor a journal entry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_ownership"), 1);
  EXPECT_EQ(journal().size(), 1u);

  // Rolled back with the group: nothing stays.
  {
    // The group goes out of scope without a commit, and its destructor rolls the work back. The
    // journal row of the P2 write goes with it, so the size stays at 1.
    TransactionGroup dropped(conn);
    ASSERT_TRUE(dropped.ensure_open());
    ASSERT_TRUE(tables::page_ownership::upsert(conn, PageOwnershipRow{"p1", {"P2"}, {}, {}, {}, 2}));
  }
  EXPECT_EQ(journal().size(), 1u);
}

}  // namespace
}  // namespace vellicord::tables
