/*
 * Checks how the text of a link becomes a page. Current resolution asks only the index, by path or
 * unique title; repair goes on to the rename history and then the tombstones; and repair with a
 * display tries the link's display text last. The Resolution tests fill the index and both
 * histories by hand, while LoadedHistories writes rows to a real database and has load_link_graph
 * build the same three.
 */
#include "links/interlink_resolve.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "links/interlink_seed.h"
#include "support/test_vault.h"

namespace vellicord::interlink {
namespace {

// The defaults describe a page that is_interlink_eligible accepts, so a test names only the fields
// it changes.
tables::Page make_page(std::string id, std::string title, std::string path = "", std::string status = "published",
                      std::string page_class = "anchored", bool frozen = false) {
  // Has to run before id is moved into the page below, or the path would be built from a
  // moved-from string.
  if (path.empty()) path = "wiki/" + id + ".md";
  return {.page_id = std::move(id), .title = std::move(title), .page_class = std::move(page_class),
          .path = std::move(path), .status = std::move(status), .frozen = frozen};
}

// The text must hold exactly one link. ASSERT cannot be used in a function that returns a value,
// so a wrong count is reported and an empty link returned instead of reading from an empty vector.
WikiLink link_of(const std::string& text) {
  const auto links = parse_wikilinks(text);
  EXPECT_EQ(links.size(), 1u) << text;
  return links.empty() ? WikiLink{} : links[0];
}

// Pages a ("Query Planner" at wiki/a.md), b and c sharing the title
// "Shared", and d at wiki/d (a path without ".md").
class Resolution : public ::testing::Test {
 protected:
  void SetUp() override {
    index.add(make_page("a", "Query Planner", "wiki/a.md"));
    index.add(make_page("b", "Shared"));
    index.add(make_page("c", "Shared"));
    index.add(make_page("d", "Dee", "wiki/d"));
    index.add(make_page("e", "Café Ñandú"));
  }
  // Takes no histories, so a label known only from a rename must give no page here.
  std::optional<std::string> current(const std::string& text) {
    return resolve_current_wikilink_target(link_of(text), index);
  }
  std::optional<std::string> repair(const std::string& text) {
    return resolve_repair_wikilink_target(link_of(text), index, renames, tombstones);
  }

  // gtest makes a new fixture object for each test, so pages and labels added in one do not reach
  // another. Tombstones share the type of the renames and so follow the same rules for ambiguous
  // labels.
  PageIndex index;
  RenameHistory renames;
  RenameHistory tombstones;
};

TEST_F(Resolution, CurrentByPathOrUniqueTitle) {
  // Title lookups ignore case, outer white space and the length of inner runs of spaces, so "[[
  // query   PLANNER ]]" finds a. A heading or block reference is dropped before the path or title
  // is looked up.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[[wiki/a.md]]", "a"},
      {"[[wiki/a]]", "a"},
      {"[[wiki/a.md#Intro|x]]", "a"},
      {"[[wiki/a^block]]", "a"},
      {"[[ query   PLANNER ]]", "a"},
      {"[[Shared]]", std::nullopt},  // two pages hold the title
      {"[[wiki/b.md]]", "b"},        // a path always resolves
      {"[[wiki/d]]", "d"},
      {"[[CAFÉ ñandú]]", "e"},  // titles compare under full lower-casing
      {"[[#Intro]]", std::nullopt},
      {"[[|Query Planner]]", std::nullopt},  // the display is not consulted today
      {"[[Nothing]]", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(current(text), expected) << text;
}

TEST_F(Resolution, ExactPathWinsOverPathWithMd) {
  // Either page could answer [[wiki/x]], one by its path as it stands and one with ".md" added.
  // The exact path has to be tried first, or page x could not be reached by its own path.
  index.add(make_page("x", "X", "wiki/x"));
  index.add(make_page("xmd", "Xmd", "wiki/x.md"));
  EXPECT_EQ(current("[[wiki/x]]"), "x");
  EXPECT_EQ(current("[[wiki/x.md]]"), "xmd");
}

TEST_F(Resolution, HistoriesAfterCurrentRenamesBeforeTombstones) {
  // Each label pins one step of the order. "Old Planner" is in both histories and the rename wins.
  // "Contested" names two pages in the renames, which counts as no answer, so the tombstone's d is
  // used. "Gone" leads to an id that the index lacks and gives nothing.
  renames.insert_label("Old Planner", "a");
  tombstones.insert_label("Old Planner", "b");
  tombstones.insert_label("Merged Away", "e");
  renames.insert_label("Contested", "a");
  renames.insert_label("contested", "b");  // now ambiguous in the rename history
  tombstones.insert_label("Contested", "d");
  renames.insert_label("Gone", "zzz");  // a page no longer in the index
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[[old planner]]", "a"},  {"[[Merged Away#Part]]", "e"}, {"[[Contested]]", "d"},
      {"[[Gone]]", std::nullopt}, {"[[wiki/a]]", "a"},          {"[[Shared]]", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(repair(text), expected) << text;
  EXPECT_EQ(current("[[Old Planner]]"), std::nullopt);
}

TEST(RenameHistoryLabels, AmbiguityIsForGood) {
  RenameHistory h;
  h.insert_label("  Alpha  ", "p1");
  h.insert_label("ALPHA", "p1");  // the same page again: no change
  ASSERT_NE(h.lookup("alpha"), nullptr);
  EXPECT_EQ(*h.lookup("alpha"), "p1");
  // A second page makes the label ambiguous, and naming p1 again does not bring it back. Otherwise
  // the answer would depend on which row was read last.
  h.insert_label("alpha", "p2");
  EXPECT_EQ(h.lookup("alpha"), nullptr);
  h.insert_label("alpha", "p1");
  EXPECT_EQ(h.lookup("alpha"), nullptr);
  EXPECT_TRUE(h.ambiguous.contains("alpha"));
  h.insert_label(" \t", "p1");
  // Empty for two reasons: "alpha" was taken out when it became ambiguous, and the blank label was
  // never recorded.
  EXPECT_TRUE(h.labels.empty());
}

TEST_F(Resolution, RepairTargetAndDisplay) {
  renames.insert_label("Old Name", "a");
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> expected;  // page id, display
  };
  // The target is tried first and the display only when that fails. The display returned is the
  // link's own, trimmed, or the page's title if the link has none: [[lost|Old Name]] finds a
  // through its old name and still keeps "Old Name".
  const std::vector<Case> cases = {
      {"[[Old Name]]", std::pair{"a", "Query Planner"}},
      {"[[Old Name| Planner ]]", std::pair{"a", "Planner"}},
      {"[[lost|Query Planner]]", std::pair{"a", "Query Planner"}},  // through the alias
      {"[[lost|Old Name]]", std::pair{"a", "Old Name"}},
      {"[[|Dee]]", std::pair{"d", "Dee"}},
      {"[[lost|nothing]]", std::nullopt},
      {"[[lost]]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = repair_target_and_display(link_of(c.text), index, renames, tombstones);
    // Ends the test on a mismatch, so below this line a found page means that c.expected holds a
    // value too.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(std::pair(found->first->page_id, found->second), *c.expected);
    }
  }
}

TEST_F(Resolution, CouldTargetPage) {
  tombstones.insert_label("Merged", "a");
  const tables::Page& a = *index.find("a");
  // The page id, path, title or a label from the histories is enough to name the page. The display
  // does not count, and a path must match in full, so "wiki/a.mdx" is refused.
  for (const std::string text : {"[[a]]", "[[wiki/a.md]]", "[[wiki/a#x]]", "[[QUERY planner]]", "[[Merged]]"}) {
    EXPECT_TRUE(wikilink_could_target_page(link_of(text), a, index, renames, tombstones)) << text;
  }
  for (const std::string text : {"[[b]]", "[[|Query Planner]]", "[[Shared]]", "[[wiki/a.mdx]]"}) {
    EXPECT_FALSE(wikilink_could_target_page(link_of(text), a, index, renames, tombstones)) << text;
  }
  // Both pages sharing a title may be named by it.
  EXPECT_TRUE(wikilink_could_target_page(link_of("[[Shared]]"), *index.find("b"), index, renames, tombstones));
}

TEST_F(Resolution, PageLinksTo) {
  renames.insert_label("Old Name", "a");
  // The second argument is the page that holds the text, the third the page looked for. A page's
  // link to itself does not count, nor does a title in plain text or in the display alone.
  EXPECT_TRUE(page_links_to("see [[wiki/a]]", "e", "a", index, renames, tombstones));
  EXPECT_TRUE(page_links_to("see [[Old Name]]", "e", "a", index, renames, tombstones));
  EXPECT_FALSE(page_links_to("see [[wiki/a]]", "a", "a", index, renames, tombstones));
  EXPECT_FALSE(page_links_to("see Query Planner", "e", "a", index, renames, tombstones));
  EXPECT_FALSE(page_links_to("see [[lost|Query Planner]]", "e", "a", index, renames, tombstones));
}

TEST_F(Resolution, CanonicalLinksAndSentences) {
  const tables::Page& a = *index.find("a");
  // The display is trimmed, and a blank one gives way to the page's title.
  EXPECT_EQ(inline_link(a, " the planner "), "[[wiki/a.md|the planner]]");
  EXPECT_EQ(inline_link(a, "  "), "[[wiki/a.md|Query Planner]]");

  renames.insert_label("Old Name", "a");
  struct Case {
    std::string sentence;
    std::expected<std::string, std::string> result;
  };
  // The sentence belongs to page e, hence the self-link error in the last row. One link without a
  // page refuses the whole sentence, so no half-rewritten text comes back. The path of d has no
  // ".md" and is written as it stands.
  const std::vector<Case> cases = {
      {"See [[Old Name]] and [[Dee|d]].", "See [[wiki/a.md|Query Planner]] and [[wiki/d|d]]."},
      {"See [[lost|Query Planner]].", "See [[wiki/a.md|Query Planner]]."},
      {"No link here.", std::unexpected(std::string(kSentenceWithoutLink))},
      {"See [[a]] and [[lost]].", std::unexpected(std::string(kSentenceUnresolvedLink))},
      {"See [[Café Ñandú]].", std::unexpected(std::string(kSentenceSelfLink))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalize_sentence_links(c.sentence, "e", index, renames, tombstones), c.result) << c.sentence;
  }
}

TEST(Eligibility, OnlyPublishedOrActiveNonHubUnfrozenWikiPages) {
  struct Case {
    tables::Page page;
    bool eligible;
  };
  // Each row differs from the first in one field, so a failure points at one rule. An empty path
  // stands for the default under wiki/.
  const std::vector<Case> cases = {
      {make_page("p", "P"), true},
      {make_page("p", "P", "", "active"), true},
      {make_page("p", "P", "", "candidate"), false},
      {make_page("p", "P", "", "draft"), false},
      {make_page("p", "P", "", "published", "hub"), false},
      {make_page("p", "P", "", "published", "synthetic_topic"), true},
      {make_page("p", "P", "", "published", "anchored", true), false},
      {make_page("p", "P", "notes/p.md"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_interlink_eligible(c.page), c.eligible) << c.page.status << " " << c.page.page_class << " "
                                                         << c.page.path << " frozen=" << c.page.frozen;
  }
}

// The loaders over a real database: the index, the journal's re-titles and
// the tombstones.
class LoadedHistories : public ::testing::Test {
 protected:
  void SetUp() override { conn = vault.open_db(); }
  // A failed load is reported and gives an empty graph, so the checks that follow fail on their
  // own instead of reading a value that is not there.
  LinkGraph load() {
    auto graph = load_link_graph(conn);
    EXPECT_TRUE(graph) << graph.error().text();
    return graph ? std::move(*graph) : LinkGraph{};
  }

  // Declared before conn and so destroyed after it: the connection is gone before the vault it was
  // opened from.
  testing::TestVault vault;
  store::Connection conn;
};

TEST_F(LoadedHistories, RenamesAndMergesResolveToTheCurrentPage) {
  testing::InterlinkSeed seed(conn, vault.root());
  seed.page({"p1", "Query Planner", "wiki/query-planner.md"});
  seed.page({"p2", "Index Scan"});
  // The page row above already has the new title and path, so the old ones can be reached only
  // through the journal.
  seed.retitle("p1", "Old Planner", "wiki/old-planner.md", "Query Planner", "wiki/query-planner.md");
  seed.retitle("gone", "Ghost", "wiki/ghost.md", "Ghost 2", "wiki/ghost-2.md");  // page no longer indexed
  seed.journal("p2", R"({"title":"Index Scan","updated_at":1})", R"({"title":"Index Scan","updated_at":2})");
  // p9 has no page row, so its id, title, path and file stem must all lead to p2 through the
  // tombstone.
  seed.tombstone("p9", "Table Scan", "wiki/table-scan.md", "p2");

  const LinkGraph g = load();
  ASSERT_EQ(g.index.size(), 2u);
  EXPECT_EQ(g.index.pages()[0].page_id, "p2");  // title order
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[[Old Planner]]", "p1"}, {"[[wiki/old-planner.md]]", "p1"}, {"[[wiki/old-planner]]", "p1"},
      {"[[old-planner]]", "p1"}, {"[[p9]]", "p2"},                 {"[[Table Scan|ts]]", "p2"},
      {"[[table-scan]]", "p2"},  {"[[wiki/table-scan]]", "p2"},
  };
  for (const auto& [text, page_id] : cases) {
    EXPECT_EQ(resolve_repair_wikilink_target(link_of(text), g.index, g.renames, g.tombstones), page_id) << text;
  }
  EXPECT_EQ(g.renames.lookup("ghost"), nullptr);
  // The four fit the one re-title of p1: its old title, its old path with and without ".md", and
  // its old file stem. The re-title of "gone" adds none, as that page is not in the index.
  EXPECT_EQ(g.renames.labels.size(), 4u);  // the unchanged title row recorded nothing
}

// Titles swapped back and forth and tombstones pointing at each other:
// every label maps to one page in one step, so resolution ends.
TEST_F(LoadedHistories, CyclesInTheHistoriesEnd) {
  testing::InterlinkSeed seed(conn, vault.root());
  seed.page({"x", "Alpha"});
  seed.page({"y", "Beta"});
  // Over these four rows both pages give up each title: "Beta" first x, then y, and "Alpha" first
  // y, then x. Both labels therefore end up ambiguous in the renames, and only the current titles
  // still answer.
  seed.retitle("x", "Beta", "wiki/x.md", "Alpha", "wiki/x.md");
  seed.retitle("y", "Alpha", "wiki/y.md", "Beta", "wiki/y.md");
  seed.retitle("x", "Alpha", "wiki/x.md", "Beta", "wiki/x.md");
  seed.retitle("y", "Beta", "wiki/y.md", "Alpha", "wiki/y.md");
  seed.tombstone("x", "Gamma", "wiki/gamma.md", "y");
  seed.tombstone("y", "Delta", "wiki/delta.md", "x");

  const LinkGraph g = load();
  auto repair = [&](const std::string& text) {
    return resolve_repair_wikilink_target(link_of(text), g.index, g.renames, g.tombstones);
  };
  EXPECT_EQ(repair("[[Alpha]]"), "x");   // the current title wins
  // A single lookup, not a chain: "Gamma" gives y although y has a tombstone of its own that
  // points to x. Following on would go round between the two.
  EXPECT_EQ(repair("[[Gamma]]"), "y");
  EXPECT_EQ(repair("[[Delta]]"), "x");
  EXPECT_TRUE(g.renames.ambiguous.contains("beta"));
  EXPECT_TRUE(g.renames.ambiguous.contains("alpha"));
}

TEST_F(LoadedHistories, JournalRowThatIsNotAnObjectIsAJsonError) {
  testing::InterlinkSeed seed(conn, vault.root());
  seed.page({"p1", "P"});
  // The first value does not parse at all, while the second is valid JSON but an array; both must
  // give the same kind of error.
  for (const std::string bad : {"{not json", "[1, 2]"}) {
    SCOPED_TRACE(bad);
    // Clears what the round before left, so the second error comes from its own bad value and not
    // from the first one again.
    seed.sql("DELETE FROM vc");
    seed.journal("p1", bad, R"({"title":"P"})");
    auto graph = load_link_graph(conn);
    ASSERT_FALSE(graph);
    EXPECT_EQ(graph.error().kind, InterlinkError::Kind::Json);
  }
}

}  // namespace
}  // namespace vellicord::interlink
