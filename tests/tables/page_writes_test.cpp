/*
 * Checks the write path of pages, above all the frozen rule, along with the existence checks and
 * the reading of ownership lists. A page upsert verifies the freeze event it is given, applies the
 * rule to the stored row and then writes row and journal entry in one transaction, which
 * upsert_in_tx leaves to the caller. A refusal must leave both the row and the journal as they
 * were.
 */
#include "tables/freeze_event.h"
#include "tables/page_manifest.h"
#include "tables/page_ownership.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/store_fixture.h"

namespace vellicord::tables {
namespace {

using store::DbError;
using store::Transaction;
using store::WriteError;

using testing::JournalRow;

class WritePathTest : public testing::StoreTest {
 protected:
  // An unfrozen page by default, with both times at 100, so that a later write with other times
  // shows which one the row keeps.
  static Page page(std::string id, bool frozen = false) {
    Page p;
    p.page_id = std::move(id);
    p.title = "Title";
    p.page_class = "anchored";
    // Built from p.page_id because id has been moved from by now; "p1" gives "wiki/p1.md".
    p.path = "wiki/" + p.page_id + ".md";
    p.status = "candidate";
    p.created_at = 100;
    p.updated_at = 100;
    p.frozen = frozen;
    return p;
  }
};

TEST_F(WritePathTest, UpsertPageInsertsThenUpdatesKeepingCreatedAt) {
  ASSERT_TRUE(tables::page_manifest::upsert(conn, page("p1"), std::nullopt));
  Page next = page("p1");
  next.title = "Renamed";
  next.status = "published";
  // The stored row must keep 100. The 999 turns up just in the journal, whose after image is the
  // caller's record.
  next.created_at = 999;
  next.updated_at = 200;
  ASSERT_TRUE(tables::page_manifest::upsert(conn, next, std::nullopt));

  auto stored = page_manifest::fetch_by_id(conn, "p1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->title, "Renamed");
  EXPECT_EQ((*stored)->created_at, 100);
  EXPECT_EQ((*stored)->updated_at, 200);

  const std::string first =
      R"({"page_id":"p1","title":"Title","page_class":"anchored","path":"wiki/p1.md","status":"candidate",)"
      R"("created_at":100,"updated_at":100,"frozen":false})";
  const std::string second =
      R"({"page_id":"p1","title":"Renamed","page_class":"anchored","path":"wiki/p1.md","status":"published",)"
      R"("created_at":999,"updated_at":200,"frozen":false})";
  // Neither write names a freeze event, so the last field is empty in both entries.
  EXPECT_EQ(journal(), (std::vector<JournalRow>{
                           {"page", "p1", "insert", std::nullopt, first, std::nullopt},
                           {"page", "p1", "update", first, second, std::nullopt},
                       }));
}

// What is in the table under p1 before the write.
enum class Stored { None, Unfrozen, Frozen };

// One row of the frozen rule: the stored state, the flag and event of the write, and the expected
// refusal. Without an error text the write must succeed, and `event` is then also the id expected
// in the journal.
struct FrozenCase {
  const char* name;
  Stored stored;
  bool write_frozen;
  std::optional<std::string> event;
  std::optional<std::string> error;  // the WriteError text, or success
};

TEST_F(WritePathTest, FrozenRule) {
  // With no event, a new page may start out frozen, since no stored flag changes, and an unfrozen
  // page may be rewritten. Setting the flag on a stored page, or touching a frozen one at all,
  // needs a known event. The last case needs none for its write, yet an event that doesn't exist
  // is still refused.
  const std::vector<FrozenCase> cases = {
      {"new page may be created frozen", Stored::None, true, std::nullopt, std::nullopt},
      {"unfrozen page stays writable", Stored::Unfrozen, false, std::nullopt, std::nullopt},
      {"setting the flag needs an event", Stored::Unfrozen, true, std::nullopt,
       "frozen: page p1 frozen flag (flip requires freeze_event)"},
      {"frozen page refuses an identical write", Stored::Frozen, true, std::nullopt, "frozen: page p1"},
      {"frozen page refuses unfreezing", Stored::Frozen, false, std::nullopt, "frozen: page p1"},
      {"known event unfreezes", Stored::Frozen, false, "ev1", std::nullopt},
      {"known event writes a frozen page", Stored::Frozen, true, "ev1", std::nullopt},
      {"known event freezes", Stored::Unfrozen, true, "ev1", std::nullopt},
      {"unknown event", Stored::Unfrozen, false, "ev-x", "unknown freeze event: ev-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so rows left by the previous one have to go before the next
    // state is seeded.
    sql("DELETE FROM page_manifest");
    sql("DELETE FROM vc");
    // The event hangs on a page of its own, so it can be stored even in the case where p1 is
    // absent.
    seed_page("anchor", "wiki/anchor.md", "Anchor");
    seed_freeze_event("ev1", "anchor");
    if (c.stored != Stored::None) seed_page("p1", "wiki/p1.md", "Title", c.stored == Stored::Frozen);
    const auto before = page_manifest::fetch_by_id(conn, "p1");
    ASSERT_TRUE(before);

    Page p = page("p1", c.write_frozen);
    // Changes the title in every case, so a success is visible in the row even where the flag
    // stays the same.
    p.title = "New title";
    auto written = tables::page_manifest::upsert(conn, p, c.event);
    const auto after = page_manifest::fetch_by_id(conn, "p1");
    ASSERT_TRUE(after);
    const auto rows = journal();
    if (c.error) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().text(), *c.error);
      // The whole row is compared, so a refusal that had already changed the title or the flag
      // would show.
      EXPECT_EQ(*after, *before);
      EXPECT_TRUE(rows.empty());
    } else {
      ASSERT_TRUE(written) << written.error().text();
      ASSERT_TRUE(after->has_value());
      EXPECT_EQ((*after)->title, "New title");
      EXPECT_EQ((*after)->frozen, c.write_frozen);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].op, c.stored == Stored::None ? "insert" : "update");
      // The event is recorded with the write it allowed; a write without one leaves the field
      // empty.
      EXPECT_EQ(rows[0].freeze_event_id, c.event);
    }
  }
}

TEST_F(WritePathTest, UpsertPageInTxLeavesTheTransactionToTheCaller) {
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    // The upsert joins the open transaction. Had it committed by itself, the next check would find
    // no transaction and the page would outlive the block.
    ASSERT_TRUE(tables::page_manifest::upsert_in_tx(conn, page("p1"), std::nullopt));
    EXPECT_TRUE(conn.in_transaction());
  }  // not committed
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_manifest"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc"), 0);
}

TEST_F(WritePathTest, ExistenceChecks) {
  seed_page("p1", "wiki/p1.md", "P1");
  seed_freeze_event("ev1", "p1");
  // The last argument names the operation for the error text and plays no part in the check.
  EXPECT_TRUE(tables::page_manifest::check_exists(conn, "p1", "plan"));
  auto missing = tables::page_manifest::check_exists(conn, "nope", "record ownership");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, WriteError::Kind::ForeignKey);
  // The text starts with the operation passed above, so the reader learns which write the missing
  // page stopped.
  EXPECT_EQ(missing.error().text(), "foreign key violation: record ownership: page_id 'nope' not in page_manifest");

  EXPECT_TRUE(tables::freeze_event::verify_exists(conn, "ev1"));
  auto unknown = tables::freeze_event::verify_exists(conn, "ev2");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, WriteError::Kind::UnknownFreezeEvent);
  // detail holds the bare id; text() is what puts words around it.
  EXPECT_EQ(unknown.error().detail, "ev2");
}

TEST_F(WritePathTest, PageOwnershipReadsStringListColumns) {
  seed_page("p1", "wiki/p1.md", "P1");
  // The list columns hold JSON arrays as text. Plain SQL fixes the stored form, so the reader is
  // tested apart from the writer.
  sql("INSERT INTO page_ownership(page_id, owned_labels, excluded_labels, allowed_overlap_notes, boundary_notes, "
      "updated_at) VALUES ('p1', '[\"wal\",\"write-ahead log\"]', '[]', '[\"n1\"]', '[]', 42)");
  auto row = tables::page_ownership::fetch(conn, "p1");
  // The message tells a missing row from a failed read.
  ASSERT_TRUE(row && *row) << (row ? "absent" : row.error().message);
  EXPECT_EQ(**row, (PageOwnershipRow{"p1", {"wal", "write-ahead log"}, {}, {"n1"}, {}, 42}));
  EXPECT_EQ(to_json(**row).dump(),
            R"({"page_id":"p1","owned_labels":["wal","write-ahead log"],"excluded_labels":[],)"
            R"("allowed_overlap_notes":["n1"],"boundary_notes":[],"updated_at":42})");

  auto none = tables::page_ownership::fetch(conn, "p2");
  // An absent row is a success with an empty value, which callers must keep apart from the
  // conversion error of the next test.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(WritePathTest, PageOwnershipListColumnThatIsNotAStringArrayIsAConversionError) {
  seed_page("p1", "wiki/p1.md", "P1");
  // An object, an array with one element that is no string, a bare string, and text that doesn't
  // parse. The second shows that every element is checked, not just the first.
  for (const std::string bad : {R"({"wal":1})", R"(["wal",1])", R"("wal")", "not json"}) {
    SCOPED_TRACE(bad);
    // Clears the row of the round before, so that p1 has one ownership row at a time.
    sql("DELETE FROM page_ownership");
    // The bad value goes into the last of the four list columns and the first three are valid, so
    // a reader that checked just the first column would fail here.
    sql("INSERT INTO page_ownership(page_id, owned_labels, excluded_labels, allowed_overlap_notes, "
        "boundary_notes, updated_at) VALUES ('p1', '[]', '[]', '[]', ?1, 42)",
        bad);
    auto row = tables::page_ownership::fetch(conn, "p1");
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().kind, DbError::Kind::Conversion);
  }
}

}  // namespace
}  // namespace vellicord::tables
