/*
 * Checks the planning and the strict preparation of link rewrites for merging one page into
 * another. RewriteVault seeds a small wiki; a plan turns the links to the loser into references,
 * replacement patches and block reasons, and the strict preparation takes such patches and returns
 * either patched texts held in memory or one refusal. Files that cannot be read give an error
 * value, apart from refusals and block reasons. The last test builds random wikis and requires a
 * plan narrowed by a census to equal the plan of a full scan.
 */
#include "links/interlink_rewrite.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "links/interlink.h"
#include "links/interlink_seed.h"
#include "links/structural_seed.h"
#include "support/test_vault.h"

namespace vellicord::interlink {
namespace {

using protocol::AppendSentencePatch;
using protocol::InterlinkPatchOperation;

// The loser "l" is to be merged into the canonical page "c". Page p1 links
// to the loser four ways (one inside code), the frozen page f once, and the
// hub, a candidate page and the loser itself are not scanned.
class RewriteVault : public ::testing::Test {
 protected:
  // The pages l, hub and cand hold links to the loser that must not show up in a plan, and other
  // links to the canonical page alone, so a scan that takes in too much is noticed.
  void SetUp() override {
    conn = vault.open_db();
    testing::InterlinkSeed seed(conn, vault.root());
    seed.page({"c", "Canonical Page", "wiki/canonical.md"}, "canonical\n");
    seed.page({"l", "Loser Page", "wiki/loser.md"}, "[[Loser Page]] [[l]]\n");
    seed.page({"p1", "First"}, p1_text);
    seed.page({"f", "Frozen", "", "published", "anchored", true}, "[[wiki/loser.md|L]]\n");
    seed.page({"hub", "Index", "wiki/index.md", "published", "hub"}, "[[Loser Page]]\n");
    seed.page({"cand", "Candidate", "", "candidate"}, "[[Loser Page]]\n");
    seed.page({"other", "Other"}, "[[Canonical Page]] only\n");
  }
  // Byte offset of the first occurrence. The needle has to be in p1_text: for an absent one find
  // returns npos, and offsets computed from that would be meaningless.
  std::size_t at(std::string_view needle) const { return p1_text.find(needle); }

  // The links lie at bytes 4 to 18, 20 to 44, 46 to 56 and 62 to 76, end excluded. The last
  // repeats the text of the first.
  const std::string p1_text =
      "See [[Loser Page]], [[wiki/loser|the loser]], [[l#Part]] and `[[Loser Page]]`. Also [[Other]].\n";
  testing::TestVault vault;
  store::Connection conn;
};

TEST_F(RewriteVault, PlanFindsEveryLinkToTheLoserInOrder) {
  auto plan = generated_wiki_link_rewrite_plan(conn, vault.root(), "l", "c");
  ASSERT_TRUE(plan) << plan.error().text();

  // For d the search includes the backtick and then steps over it; searching for the link text
  // alone would give a again.
  const std::size_t a = at("[[Loser Page]]"), b = at("[[wiki/loser|"), c = at("[[l#Part]]"), d = at("`[[Loser") + 1;
  // The last field is false where no patch can be made: on the frozen page and for the link in
  // code. References are ordered by page and then by position; f precedes p1 even though the title
  // "First" sorts before "Frozen".
  const std::vector<GeneratedWikiLinkReference> references = {
      {"f", "wiki/f.md", "l:0:19", 0, 19, "wiki/loser.md", false},
      {"p1", "wiki/p1.md", link_region_id(a, a + 14), a, a + 14, "Loser Page", true},
      {"p1", "wiki/p1.md", link_region_id(b, b + 24), b, b + 24, "wiki/loser", true},
      {"p1", "wiki/p1.md", link_region_id(c, c + 10), c, c + 10, "l#Part", true},
      {"p1", "wiki/p1.md", link_region_id(d, d + 14), d, d + 14, "Loser Page", false},
  };
  EXPECT_EQ(plan->references, references);
  // Region ids sort as text.
  std::vector<InterlinkPatchOperation> patches = {
      replace_link_patch("p1", a, a + 14, "c", "Canonical Page"),
      replace_link_patch("p1", b, b + 24, "c", "the loser"),
      replace_link_patch("p1", c, c + 10, "c", "Canonical Page"),
  };
  // With links at 4, 20 and 46 the ids are l:4:18, l:20:44 and l:46:56. As text they sort l:20:44,
  // l:46:56, l:4:18, because "6" comes before ":".
  std::sort(patches.begin(), patches.end(),
            [](const auto& x, const auto& y) { return protocol::patch_region_id(x) < protocol::patch_region_id(y); });
  EXPECT_EQ(plan->patches, patches);
  // Two references cannot be patched, yet the reason is listed once.
  EXPECT_EQ(plan->block_reasons, std::vector<std::string>{"link_rewrite_unpatchable"});

  // An unknown canonical page is a planning result and not an error: no references, no patches and
  // a single reason.
  auto missing = generated_wiki_link_rewrite_plan(conn, vault.root(), "l", "nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (GeneratedWikiLinkRewritePlan{{}, {}, {"missing_canonical"}}));
}

TEST_F(RewriteVault, PlanFailsOnAnUnreadablePage) {
  // This page holds no link to the loser, but it has to be read to find that out. Passing over it
  // could hide a link, so the whole plan fails.
  std::filesystem::remove(vault.root() / "wiki" / "other.md");
  auto plan = generated_wiki_link_rewrite_plan(conn, vault.root(), "l", "c");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind, InterlinkError::Kind::FileSystem);
}

TEST_F(RewriteVault, StrictApplicationPreparesTheWholeSet) {
  auto plan = generated_wiki_link_rewrite_plan(conn, vault.root(), "l", "c");
  ASSERT_TRUE(plan);
  auto prepared = prepare_strict_patch_application(conn, vault.root(), plan->patches);
  ASSERT_TRUE(prepared) << prepared.error().text();
  // The expected wraps a variant, which keeps three outcomes apart: an error, a refusal and the
  // prepared files.
  const auto* files = std::get_if<std::vector<PreparedFilePatch>>(&*prepared);
  ASSERT_NE(files, nullptr) << std::get<Unpatchable>(*prepared).message;
  // The frozen page is absent because its reference got no patch in the plan, so strict
  // preparation never meets it here.
  ASSERT_EQ(files->size(), 1u);
  const PreparedFilePatch& file = files->front();
  EXPECT_EQ(file.page_id, "p1");
  EXPECT_EQ(file.path, vault.root() / "wiki" / "p1.md");
  EXPECT_EQ(file.previous_text, p1_text);
  EXPECT_EQ(file.patched_text,
            "See [[wiki/canonical.md|Canonical Page]], [[wiki/canonical.md|the loser]], "
            "[[wiki/canonical.md|Canonical Page]] and `[[Loser Page]]`. Also [[Other]].\n");
  EXPECT_EQ(file.replacements, 3u);
}

TEST_F(RewriteVault, StrictApplicationRefusesOnTheFirstFailedCheck) {
  const std::size_t a = at("[[Loser Page]]");
  const auto good = replace_link_patch("p1", a, a + 14, "c", "");
  // Its region id is built from the same late start, so id and span agree and the check that fails
  // is the one for a whole wikilink.
  auto shifted = replace_link_patch("p1", a + 1, a + 14, "c", "");
  // Covers the same bytes as the good patch, so it overlaps once that one has been accepted.
  const InterlinkPatchOperation degrade =
      protocol::DegradeStaleLinkPatch{"p1", protocol::patch_region_id(good), a, a + 14, "plain"};
  struct Case {
    const char* name;
    std::vector<InterlinkPatchOperation> patches;
    std::string message;
  };
  // A message starts with the page id, and where patch validation refuses, the region id follows:
  // with a at 4 the shifted patch gives "p1:l:5:18 span is not an existing wikilink".
  const std::vector<Case> cases = {
      {"unknown page", {replace_link_patch("zz", 0, 5, "c", "")}, "zz: page not found"},
      {"frozen page", {replace_link_patch("f", 0, 19, "c", "")}, "f: page is not eligible for generated-wiki patching"},
      {"refused patch", {shifted}, "p1:l:" + std::to_string(a + 1) + ":" + std::to_string(a + 14) +
                                       " span is not an existing wikilink"},
      {"append", {AppendSentencePatch{"p1", "append:end", "c", "[[Canonical Page]]"}},
       "p1: structural repair only accepts link replacement patches"},
      {"overlap", {good, degrade}, "p1: patch overlaps another accepted patch"},
  };
  const std::string before = testing::file_text(vault.root(), "wiki/p1.md");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = prepare_strict_patch_application(conn, vault.root(), c.patches);
    ASSERT_TRUE(verdict) << verdict.error().text();
    const auto* refused = std::get_if<Unpatchable>(&*verdict);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->message, c.message);
  }
  // Checking writes nothing, refused or not.
  EXPECT_EQ(testing::file_text(vault.root(), "wiki/p1.md"), before);

  // The space after \xff ends the escape; the "b" of "byte" directly behind it would be read as
  // another hex digit. The byte 0xFF cannot occur in UTF-8. Such a page is refused, while the
  // removed file below is an error.
  testing::write_file(vault.root() / "wiki" / "p1.md", "bad \xff byte [[Loser Page]]");
  auto verdict = prepare_strict_patch_application(conn, vault.root(), {good});
  ASSERT_TRUE(verdict);
  EXPECT_EQ(std::get<Unpatchable>(*verdict).message, "p1: page markdown is not valid UTF-8");

  std::filesystem::remove(vault.root() / "wiki" / "p1.md");
  auto unreadable = prepare_strict_patch_application(conn, vault.root(), {good});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, InterlinkError::Kind::FileSystem);
}

// The census restricts each plan to the pages that may link to the loser;
// on random wikis, with re-titles, merges, frozen and unscanned pages, links
// in every form and inside code, the restricted plan is the full scan's, for
// every page as the loser, also after files change and the census re-reads
// them.
TEST(LinkTargetCensus, RestrictedPlansEqualTheFullScan) {
  // Eight titles serve fourteen pages, so pages 8 to 13 take titles 0 to 5 again, and some entries
  // differ merely in case or spacing. Many title links are therefore ambiguous, and the census has
  // to treat them just as the full scan does.
  const std::vector<std::string> titles = {"Query Planner", "query  planner", "Hash Join", "Zürich Ærø",
                                           "ZÜRICH ærø",    "Index",          "Sort",      "Scan"};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    // The standard fixes the output of mt19937 for a given seed, so a failing seed can be run
    // again on the same wiki.
    std::mt19937 rng(seed);
    const auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    testing::TestVault vault;
    auto conn = vault.open_db();
    testing::InterlinkSeed seed_rows(conn, vault.root());
    const std::size_t n = 14;
    const auto id = [](std::size_t i) { return "p" + std::to_string(i); };
    const auto path = [](std::size_t i) { return "wiki/page-" + std::to_string(i) + ".md"; };
    const auto random_text = [&](std::size_t self) {
      std::string text = "# Page\n\n";
      for (std::size_t k = 0; k < 12; ++k) {
        const std::size_t other = below(n);
        const std::string& title = titles[other % titles.size()];
        // "Old" and "Merged" names are drawn for any page number, but only some pages get such a
        // row below. "Old 4", for example, leads nowhere because 4 is not a multiple of 3.
        switch (below(9)) {
          case 0: text += "[[" + title + "]] "; break;
          case 1: text += "[[" + path(other) + "|shown]] "; break;
          // Cuts the three characters of ".md", which gives "[[wiki/page-2#Part]]" for page 2.
          case 2: text += "[[" + path(other).substr(0, path(other).size() - 3) + "#Part]] "; break;
          case 3: text += "[[" + id(other) + "]] "; break;
          case 4: text += "[[Old " + std::to_string(other) + "]] "; break;
          case 5: text += "[[Merged " + std::to_string(other) + "]] "; break;
          case 6: text += "`[[" + title + "]]` "; break;
          case 7: text += "[[ nowhere | " + title + " ]] "; break;
          default: text += "words " + std::to_string(self) + " "; break;
        }
      }
      return text + "\n";
    };
    for (std::size_t i = 0; i < n; ++i) {
      // Pages 3 and 10 become candidates, page 5 is the hub, and pages 4 and 10 are frozen, so
      // page 10 is held back for two reasons.
      const std::string status = i % 7 == 3 ? "candidate" : "published";
      seed_rows.page({id(i), titles[i % titles.size()], path(i), status, i == 5 ? "hub" : "anchored", i % 6 == 4},
                     random_text(i));
      // Re-titles go to pages 0, 3, 6, 9 and 12 and merges to pages 1, 5, 9 and 13, so page 9 has
      // a history of both kinds.
      if (i % 3 == 0) seed_rows.retitle(id(i), "Old " + std::to_string(i), path(i), titles[i % titles.size()], path(i));
      if (i % 4 == 1) seed_rows.tombstone("gone" + std::to_string(i), "Merged " + std::to_string(i),
                                          "wiki/gone-" + std::to_string(i) + ".md", id(i));
    }
    // Loaded once, after all rows are in. The later steps change page files but no titles or
    // histories, so the graph still fits them.
    auto graph = load_link_graph(conn);
    ASSERT_TRUE(graph);
    auto census = LinkTargetCensus::build(vault.root(), graph->index);
    const auto check_all = [&] {
      for (std::size_t loser = 0; loser < n; ++loser) {
        // The next page serves as the canonical one, wrapping from p13 to p0, so loser and
        // canonical differ.
        const std::string canonical = id((loser + 1) % n);
        auto full = generated_wiki_link_rewrite_plan(*graph, vault.root(), id(loser), canonical, nullptr);
        auto restricted = generated_wiki_link_rewrite_plan(*graph, vault.root(), id(loser), canonical, &census);
        ASSERT_TRUE(full && restricted);
        EXPECT_EQ(*restricted, *full) << id(loser);
      }
    };
    check_all();
    // The census keeps what it read from the files, so a changed page has to be refreshed before
    // the next restricted plan, or its new links could be overlooked.
    for (std::size_t i : {0u, 2u, 7u}) {
      testing::write_file(vault.root() / path(i), random_text(i + 100));
      census.refresh(vault.root(), graph->index, id(i));
    }
    check_all();

    // A page that cannot be read fails the restricted plan as it fails the full one.
    std::filesystem::remove(vault.root() / path(1));
    // Page 1 is published, not a hub and not frozen, so the full scan reads it. The census has to
    // keep an unreadable page among those to visit, or the restricted plan for p2 could succeed
    // where the full one fails.
    census.refresh(vault.root(), graph->index, id(1));
    auto full = generated_wiki_link_rewrite_plan(*graph, vault.root(), id(2), id(3), nullptr);
    auto restricted = generated_wiki_link_rewrite_plan(*graph, vault.root(), id(2), id(3), &census);
    ASSERT_FALSE(full);
    ASSERT_FALSE(restricted);
    EXPECT_EQ(restricted.error().kind, InterlinkError::Kind::FileSystem);
  }
}

}  // namespace
}  // namespace vellicord::interlink
