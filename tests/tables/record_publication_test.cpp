/*
 * Calls record_publication against a store seeded with one page, then reads the effects back from
 * page_manifest and the journal. A successful call appends a page row followed by a publication
 * row, while a refused one appends nothing. Publishing a frozen page also needs a freeze event
 * that was seeded before it is named.
 */
#include <gtest/gtest.h>

#include "support/store_fixture.h"
#include "tables/page_manifest.h"

namespace vellicord::tables {
namespace {

using testing::JournalRow;

class RecordPublicationTest : public testing::StoreTest {};

TEST_F(RecordPublicationTest, SetsTheStatusAndJournalsThePublication) {
  seed_page("p1", "wiki/p1.md", "One");
  ASSERT_TRUE(tables::page_manifest::record_publication(conn, "p1", "published", "wiki/p1.md", "ev-1", std::nullopt));
  // Passing no status leaves the stored one alone: the page stays published, and the publication
  // row still carries that status.
  ASSERT_TRUE(tables::page_manifest::record_publication(conn, "p1", std::nullopt, "wiki/p1.md", "ev-2", std::nullopt));
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_manifest WHERE page_id = 'p1' AND status = 'published'"), 1);
  const auto rows = journal();
  // Two calls at two journal rows each make 4, so the publication rows sit at indexes 1 and 3;
  // seeding the page adds none.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].target_kind, "page");
  EXPECT_EQ(rows[1], (JournalRow{"publication", "p1", "insert", std::nullopt,
                                 R"({"evidence_fingerprint":"ev-1","page_id":"p1","status":"published",)"
                                 R"("wiki_path":"wiki/p1.md"})",
                                 std::nullopt}));
  EXPECT_EQ(rows[3].after, R"({"evidence_fingerprint":"ev-2","page_id":"p1","status":"published",)"
                           R"("wiki_path":"wiki/p1.md"})");
}

TEST_F(RecordPublicationTest, RefusalsWriteNothing) {
  seed_page("cold", "wiki/cold.md", "Cold", /*frozen=*/true);
  seed_freeze_event("freeze-1", "cold");
  struct Case {
    const char* page;
    std::optional<std::string> event;
    std::string text;
  };
  // The two cases on the frozen page differ only in the event: giving none reports the freeze,
  // while an unseeded id reports the unknown event.
  const Case cases[] = {
      {"nope", std::nullopt, "foreign key violation: record_publication: page_id 'nope' not in page_manifest"},
      {"cold", std::nullopt, "frozen: page cold"},
      {"cold", "freeze-unknown", "unknown freeze event: freeze-unknown"},
  };
  for (const auto& c : cases) {
    auto r = tables::page_manifest::record_publication(conn, c.page, "published", "wiki/x.md", "ev", c.event);
    ASSERT_FALSE(r) << c.page;
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_TRUE(journal().empty());

  // A freeze event lets a frozen page be published; both rows name it.
  ASSERT_TRUE(tables::page_manifest::record_publication(conn, "cold", "published", "wiki/cold.md", "ev", "freeze-1"));
  for (const auto& row : journal()) EXPECT_EQ(row.freeze_event_id, "freeze-1");
}

}  // namespace
}  // namespace vellicord::tables
