#include "tables/page_manifest.h"

#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace vellicord::tables {
namespace {

using PageManifestTest = testing::StoreTest;

TEST_F(PageManifestTest, FetchesByIdAndPathWithTheJsonForm) {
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
  seed_page("z-first", "wiki/a.md", "Query  Planner");
  seed_page("a-second", "wiki/b.md", "query planner");
  auto page = page_manifest::fetch_by_normalized_label(conn, "query planner");
  ASSERT_TRUE(page && *page);
  EXPECT_EQ((*page)->page_id, "z-first");
  // The argument is compared as given, not normalised again.
  auto raw = page_manifest::fetch_by_normalized_label(conn, "Query Planner");
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->has_value());
}

}  // namespace
}  // namespace vellicord::tables
