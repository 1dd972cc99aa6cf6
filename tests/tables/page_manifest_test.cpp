/*
 * Checks how stored pages are found: by id, by path, by the target of a wikilink, by normalised
 * label, and through a prepared Lookup or a full listing with rowids. A lookup that finds nothing
 * succeeds with an empty value, so the tests check for success first and for presence second. The
 * wikilink search tries several readings of its target in turn, and the seeded pages are chosen so
 * that a wrong order gives a different page.
 */
#include "tables/page_manifest.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/store_fixture.h"

namespace vellicord::tables {
namespace {

using PageManifestTest = testing::StoreTest;

TEST_F(PageManifestTest, FetchesByIdAndPathWithTheJsonForm) {
  // The last argument stores the page as frozen, which the JSON form below has to show.
  seed_page("p1", "wiki/alpha.md", "Alpha", true);
  auto by_id = page_manifest::fetch_by_id(conn, "p1");
  auto by_path = page_manifest::fetch_by_path(conn, "wiki/alpha.md");
  ASSERT_TRUE(by_id && *by_id);
  ASSERT_TRUE(by_path && *by_path);
  EXPECT_EQ(**by_id, **by_path);
  EXPECT_EQ(to_json(**by_id).dump(),
            R"({"page_id":"p1","title":"Alpha","page_class":"anchored","path":"wiki/alpha.md",)"
            R"("status":"candidate","created_at":1,"updated_at":1,"frozen":true})");
  auto missing = page_manifest::fetch_by_id(conn, "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(PageManifestTest, WikilinkTargetResolvesByPathThenSuffixThenLabel) {
  // The title differs from the path, so a match on "wiki/alpha" can't come from the label.
  seed_page("alpha", "wiki/alpha.md", "Alpha Beta");
  seed_page("exact", "wiki/gamma", "Gamma exact");
  seed_page("suffixed", "wiki/gamma.md", "Gamma suffixed");
  // A target ending in ".md" never gets a second ".md": this page must not
  // be found for "notes.md" ...
  seed_page("doubled", "notes.md.md", "Doubled");
  // ... while label matching finds this one.
  seed_page("titled", "wiki/titled.md", "Notes.MD");

  struct Case {
    const char* target;
    std::optional<std::string> page_id;
  };
  // The fourth target is trimmed, lowercased and its run of space, no-break space and space
  // becomes one space, giving "alpha beta", the normalised title of alpha. "notes.md" matches
  // "Notes.MD" in the same way, once no path has matched.
  const std::vector<Case> cases = {
      {"wiki/alpha.md", "alpha"},     // path
      {"wiki/alpha", "alpha"},        // path + ".md"
      {"wiki/gamma", "exact"},        // the path itself wins over the suffixed one
      {"  ALPHA \u00a0 beta", "alpha"},  // normalised title
      {"notes.md", "titled"},
      {"wiki/missing.md", std::nullopt},
  };
  for (const auto& c : cases) {
    auto page = page_manifest::fetch_by_wikilink_target(conn, c.target);
    ASSERT_TRUE(page) << c.target;
    EXPECT_EQ(page->has_value() ? std::optional((*page)->page_id) : std::nullopt, c.page_id) << c.target;
  }
}

TEST_F(PageManifestTest, NormalizedLabelTakesTheFirstPageInStoredOrder) {
  // The two spaces collapse and the capitals fold, so both titles normalise to "query planner".
  // Ordered by id, a-second would win; z-first wins because it was stored first.
  seed_page("z-first", "wiki/a.md", "Query  Planner");
  seed_page("a-second", "wiki/b.md", "query planner");
  auto page = page_manifest::fetch_by_normalized_label(conn, "query planner");
  ASSERT_TRUE(page && *page);
  EXPECT_EQ((*page)->page_id, "z-first");
  // The argument is compared as given, not normalised again.
  auto raw = page_manifest::fetch_by_normalized_label(conn, "Query Planner");
  ASSERT_TRUE(raw);
  // The stored titles are normalised before the comparison, so an argument with capitals equals
  // none of them. Callers have to normalise the label first.
  EXPECT_FALSE(raw->has_value());
}

// One Lookup serves every probe of a loop: each answer is its own key's,
// whatever was asked before; the listing gives each page with its rowid.
TEST_F(PageManifestTest, LookupsAndListingAgreeWithTheStoredRows) {
  seed_page("p1", "wiki/a.md", "A");
  seed_page("p2", "wiki/b.md", "B");
  // A failed query gives -1, which matches neither a real rowid here nor the 0 that stands for a
  // missing page.
  const auto stored_rowid = [&](const std::string& page_id) {
    auto rowid = store::query_int(conn, "SELECT rowid FROM page_manifest WHERE page_id = ?1", page_id);
    EXPECT_TRUE(rowid);
    return rowid.value_or(-1);
  };
  auto lookup = page_manifest::Lookup::prepare(conn);
  ASSERT_TRUE(lookup);
  struct Case {
    std::string path;
    std::int64_t count;
    std::string page_id;
    std::int64_t rowid;
  };
  // A case pairs a path with an id, mostly of different pages, so the two statements of the Lookup
  // can't borrow each other's answer. An absent path counts 0 and an absent id has rowid 0, both
  // without an error.
  const std::vector<Case> cases = {
      {"wiki/a.md", 1, "p2", stored_rowid("p2")},
      {"wiki/c.md", 0, "nope", 0},
      {"wiki/b.md", 1, "p1", stored_rowid("p1")},
      {"wiki/a.md", 1, "p1", stored_rowid("p1")},
  };
  for (const auto& c : cases) {
    auto count = lookup->count_by_path(c.path);
    ASSERT_TRUE(count) << c.path;
    EXPECT_EQ(*count, c.count) << c.path;
    auto rowid = lookup->rowid_of(c.page_id);
    ASSERT_TRUE(rowid) << c.page_id;
    EXPECT_EQ(*rowid, c.rowid) << c.page_id;
  }

  std::map<std::string, std::int64_t> listed;
  ASSERT_TRUE(page_manifest::for_each_with_rowid(conn, [&](const Page& page, std::int64_t rowid) {
    EXPECT_EQ(page.path, page.page_id == "p1" ? "wiki/a.md" : "wiki/b.md");
    listed.emplace(page.page_id, rowid);
  }));
  // Comparing the whole map also shows that no page is left out of the listing.
  EXPECT_EQ(listed, (std::map<std::string, std::int64_t>{{"p1", stored_rowid("p1")}, {"p2", stored_rowid("p2")}}));
}

}  // namespace
}  // namespace vellicord::tables
