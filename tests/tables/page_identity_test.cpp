/*
 * Checks the tombstones that lead from a retired page id, path or title to the page that replaced
 * it. An insert needs an existing canonical page, replaces an earlier tombstone of the same old id
 * and journals both images. Resolution takes a key, picks one tombstone by a fixed preference and
 * loads its canonical page without following that page any further.
 */
#include "tables/page_identity.h"

#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace vellicord::tables {
namespace {

using store::WriteError;

using testing::JournalRow;

class PageIdentityTest : public testing::StoreTest {
 protected:
  // Reason, proof and the creation time of 7 are fixed; the tests vary the four values that decide
  // identity and target.
  static PageIdentityTombstone tombstone(std::string old_id, std::string title, std::string path,
                                         std::string canonical) {
    return {std::move(old_id), std::move(title), std::move(path), std::move(canonical), "duplicate",
            "exact_title", "fp", 7};
  }
};

TEST_F(PageIdentityTest, InsertThenReplaceJournalsBothImages) {
  seed_page("keep", "wiki/keep.md", "Keep");
  seed_page("other", "wiki/other.md", "Other");
  ASSERT_TRUE(page_identity::insert_tombstone(conn, tombstone("gone", "Gone", "wiki/gone.md", "keep")));
  // The same old id makes this a replacement, with a new target and a new time.
  PageIdentityTombstone moved = tombstone("gone", "Gone", "wiki/gone.md", "other");
  moved.created_at = 9;
  ASSERT_TRUE(page_identity::insert_tombstone(conn, moved));

  auto stored = page_identity::fetch_tombstone(conn, "gone");
  ASSERT_TRUE(stored && *stored);
  // created_at is now 9: a replacement takes over the whole record, where a note or page upsert
  // keeps the first creation time.
  EXPECT_EQ(**stored, moved);
  const std::string first =
      R"({"old_page_id":"gone","old_title":"Gone","old_path":"wiki/gone.md","canonical_page_id":"keep",)"
      R"("reason":"duplicate","proof_level":"exact_title","proof_fingerprint":"fp","created_at":7})";
  const std::string second =
      R"({"old_page_id":"gone","old_title":"Gone","old_path":"wiki/gone.md","canonical_page_id":"other",)"
      R"("reason":"duplicate","proof_level":"exact_title","proof_fingerprint":"fp","created_at":9})";
  EXPECT_EQ(journal(), (std::vector<JournalRow>{
                           {"page_identity_tombstone", "gone", "insert", std::nullopt, first, std::nullopt},
                           {"page_identity_tombstone", "gone", "update", first, second, std::nullopt},
                       }));
}

TEST_F(PageIdentityTest, MissingCanonicalPageIsPageNotFound) {
  // No page is seeded, so the canonical id is refused by name as PageNotFound. The check leaves
  // neither a tombstone nor a journal entry.
  auto r = page_identity::insert_tombstone(conn, tombstone("gone", "Gone", "wiki/gone.md", "p9"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WriteError::Kind::PageNotFound);
  EXPECT_EQ(r.error().text(), "page not found: p9");
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_identity_tombstone"), 0);
  EXPECT_TRUE(journal().empty());
}

TEST_F(PageIdentityTest, ResolvePrefersIdOverPathOverTitle) {
  seed_page("by-id", "wiki/by-id.md", "By id");
  seed_page("by-path", "wiki/by-path.md", "By path");
  seed_page("by-title", "wiki/by-title.md", "By title");
  // Inserted title match first, so stored order can't explain the result.
  ASSERT_TRUE(page_identity::insert_tombstone(conn, tombstone("t3", "k", "wiki/t3.md", "by-title")));
  ASSERT_TRUE(page_identity::insert_tombstone(conn, tombstone("t2", "T2", "k", "by-path")));
  ASSERT_TRUE(page_identity::insert_tombstone(conn, tombstone("k", "T1", "wiki/t1.md", "by-id")));
  // Two answer to "j": t4 by title and t5 by path. None has that id, so this pair tests path
  // against title on its own.
  ASSERT_TRUE(page_identity::insert_tombstone(conn, tombstone("t4", "j", "wiki/t4.md", "by-title")));
  ASSERT_TRUE(page_identity::insert_tombstone(conn, tombstone("t5", "T5", "j", "by-path")));

  struct Case {
    const char* key;
    std::optional<std::string> old_page_id;
  };
  // "T2" matches by title alone, the last resort. "nothing" is a success with no target, not an
  // error.
  for (const Case& c : std::vector<Case>{{"k", "k"}, {"j", "t5"}, {"T2", "t2"}, {"nothing", std::nullopt}}) {
    auto r = page_identity::resolve_tombstone_target(conn, c.key);
    ASSERT_TRUE(r) << c.key;
    EXPECT_EQ(r->has_value() ? std::optional((*r)->tombstone.old_page_id) : std::nullopt, c.old_page_id) << c.key;
  }
  auto target = page_identity::resolve_tombstone_target(conn, "k");
  ASSERT_TRUE(target && *target && (*target)->page);
  // The target carries the canonical page itself, loaded through the tombstone that won.
  EXPECT_EQ((*target)->page->page_id, "by-id");
}

TEST_F(PageIdentityTest, ResolveFollowsOneHopOnly) {
  seed_page("b", "wiki/b.md", "B");
  seed_page("c", "wiki/c.md", "C");
  ASSERT_TRUE(page_identity::insert_tombstone(conn, tombstone("a", "A", "wiki/a.md", "b")));
  // b is both a stored page and the old id of a tombstone, so a leads to b and b leads to c.
  // Resolving a must stop at b; following the chain would give c.
  ASSERT_TRUE(page_identity::insert_tombstone(conn, tombstone("b", "B", "wiki/b-old.md", "c")));
  auto target = page_identity::resolve_tombstone_target(conn, "a");
  ASSERT_TRUE(target && *target && (*target)->page);
  EXPECT_EQ((*target)->page->page_id, "b");
}

}  // namespace
}  // namespace vellicord::tables
