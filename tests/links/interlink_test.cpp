/*
 * Checks the rules for patching wiki pages, the command that applies patches to files and the
 * analysis that proposes them. PatchChecks validates single patches against a text and an index in
 * memory. InterlinkVault seeds pages in a database and a test vault, then compares responses,
 * counts and file contents. Patches carry byte offsets into the text they were made for, so the
 * tests derive them from the seeded text and expect a refusal once region and text disagree. The
 * last test feeds the analysis back into the application, twice.
 */
#include "links/interlink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "links/interlink_seed.h"
#include "store/file_write.h"
#include "support/test_vault.h"

namespace vellicord::interlink {
namespace {

namespace fs = std::filesystem;
using protocol::AppendSentencePatch;
using protocol::DegradeStaleLinkPatch;
using protocol::InterlinkPatchOperation;
using protocol::ReplaceStaleLinkPatch;
using protocol::WrapMentionPatch;

// Each word ends in a space, so text added after it starts a new word: words(148) + "target topic"
// makes 150 words.
std::string words(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "word ";
  return out;
}

// Collects bare names into a set, as a directory iterator promises no order. Comparing the whole
// set also reveals a temporary or backup file left next to a page.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The page "src" and the targets it may link to, without a database.
class PatchChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto add = [&](std::string id, std::string title, std::string path) {
      index.add({.page_id = std::move(id), .title = std::move(title), .page_class = "anchored",
                 .path = std::move(path), .status = "published"});
    };
    add("src", "Source", "wiki/source.md");
    add("qp", "Query Planner", "wiki/query-planner.md");
    add("is", "Index Scan", "wiki/index-scan.md");
    add("hj", "Hash Join", "wiki/hash-join.md");
    // Makes [[Old Planner|the planner]] in the text count as a link to qp; the cases refused with
    // "page already links to target" depend on it.
    renames.insert_label("Old Planner", "qp");
  }

  // Gives the first occurrence, which decides what several cases mean: "query planner" is found at
  // 4 in the prose and not in the code span on the second line.
  std::size_t at(std::string_view needle) const { return text.find(needle); }

  // Takes span and region id from the same search, so the patch is consistent in itself and a case
  // fails for the one thing it changes. The id of a mention depends on the target as well as on
  // the span.
  WrapMentionPatch wrap(std::string_view surface, std::string target) const {
    const std::size_t s = at(surface);
    return {"src", mention_region_id(s, s + surface.size(), target), s, s + surface.size(), target,
            std::string(surface)};
  }
  // The span covers exactly the given string, brackets included. Passing part of a link, or plain
  // words, is how a case asks for a span that is not a whole wikilink.
  ReplaceStaleLinkPatch replace(std::string_view link, std::string target, std::string display) const {
    const std::size_t s = at(link);
    return {"src", link_region_id(s, s + link.size()), s, s + link.size(), std::move(target), std::move(display)};
  }
  DegradeStaleLinkPatch degrade(std::string_view link, std::string replacement) const {
    const std::size_t s = at(link);
    return {"src", link_region_id(s, s + link.size()), s, s + link.size(), std::move(replacement)};
  }
  AppendSentencePatch append(std::string target, std::string sentence) const {
    return {"src", std::string(kAppendRegionId), std::move(target), std::move(sentence)};
  }

  // Uses the text as it is at the call, so a test may replace it and then build patches against
  // the new one.
  std::expected<ValidatedPatch, std::string> check(const InterlinkPatchOperation& patch) const {
    return validate_patch(patch, "src", text, index, renames, tombstones);
  }

  // Offsets used below: "query planner" at 4 to 17, "plans" at 24 to 29, the Old Planner link at
  // 35 to 62 and the lost link at 67 to 80.
  std::string text =
      "The query planner picks plans. See [[Old Planner|the planner]] and [[lost link]].\n"
      "Inline `code query planner` and [^1] stay.\n";
  PageIndex index;
  RenameHistory renames;
  RenameHistory tombstones;
};

TEST_F(PatchChecks, AcceptedPatchesBecomeEditsOrSentences) {
  const std::size_t plans = at("plans");
  EXPECT_EQ(check(wrap("plans", "hj")),
            ValidatedPatch(PatchEdit{plans, plans + 5, "[[wiki/hash-join.md|plans]]", PatchCountKind::LinksInserted}));
  const std::size_t old = at("[[Old Planner|the planner]]");
  // The display holds nothing but blanks, so the title of qp is used in its place.
  EXPECT_EQ(check(replace("[[Old Planner|the planner]]", "qp", "  ")),
            ValidatedPatch(PatchEdit{old, old + 27, "[[wiki/query-planner.md|Query Planner]]",
                                     PatchCountKind::StaleLinksRepaired}));
  const std::size_t lost = at("[[lost link]]");
  EXPECT_EQ(check(degrade("[[lost link]]", "  lost link ")),
            ValidatedPatch(PatchEdit{lost, lost + 13, "lost link", PatchCountKind::StaleLinksDegraded}));
  // An accepted append comes back as a sentence without offsets, trimmed and with canonical links.
  // "[[hash join]]" has no display and takes the page title, while "[[Index Scan|scans]]" keeps
  // its own.
  EXPECT_EQ(check(append("hj", "  Compare [[hash join]] with [[Index Scan|scans]].  ")),
            ValidatedPatch(AppendedSentence{
                "Compare [[wiki/hash-join.md|Hash Join]] with [[wiki/index-scan.md|scans]]."}));
}

TEST_F(PatchChecks, RefusalsInTheOrderChecked) {
  const std::string long_text = "x " + std::string(170, 'a') + " y";
  struct Case {
    const char* name;
    InterlinkPatchOperation patch;
    std::string reason;
  };
  // Takes the patch by value and changes one field, so the rest of it still fits the text.
  auto region = [](WrapMentionPatch p, std::string id) {
    p.region_id = std::move(id);
    return p;
  };
  auto surface = [](WrapMentionPatch p, std::string s) {
    p.surface_text = std::move(s);
    return p;
  };
  // The first lower-case "the planner" is the display inside the link, because the sentence itself
  // opens with "The query planner".
  WrapMentionPatch in_link = wrap("the planner", "hj");
  WrapMentionPatch in_code = wrap("code query", "hj");
  ReplaceStaleLinkPatch not_a_link = replace("[[Old Planner", "qp", "x");
  // The search stops at byte 4, so this span is ordinary prose.
  ReplaceStaleLinkPatch in_code_link = replace("query planner", "qp", "x");
  DegradeStaleLinkPatch shifted = degrade("[[lost link]]", "lost");
  // The span stays right at 67 to 80 while the id now says 68, which leaves the id as the only
  // mismatch.
  shifted.region_id = link_region_id(shifted.start + 1, shifted.end);
  // A patch may break several rules, and the reason expected is the one checked first. Appending
  // "[[Hash Join]]" for "nope" also lacks a link to its target, but the unknown target is
  // reported.
  const std::vector<Case> cases = {
      {"wrap: unknown target", wrap("query planner", "nope"), "target page not found"},
      {"wrap: region id", region(wrap("query planner", "qp"), "m:1:2:qp"), "region id does not match patch span"},
      {"wrap: inside a link", in_link, "patch touches a protected markdown region"},
      {"wrap: inside code", in_code, "patch touches a protected markdown region"},
      {"wrap: text changed", surface(wrap("query planner", "hj"), "query plannex"), "mention text no longer matches"},
      {"wrap: already linked by an old name", wrap("query planner", "qp"), "page already links to target"},
      {"replace: unknown target", replace("[[lost link]]", "nope", "x"), "target page not found"},
      {"replace: region id", shifted, "region id does not match patch span"},
      {"replace: not a whole link", not_a_link, "span is not an existing wikilink"},
      {"replace: plain text", in_code_link, "span is not an existing wikilink"},
      {"degrade: empty replacement", degrade("[[lost link]]", " \n "), "replacement text is empty"},
      {"degrade: replacement too large", degrade("[[lost link]]", std::string(241, 'r')),
       "replacement text is too large"},
      {"append: region", AppendSentencePatch{"src", "append:start", "hj", "[[Hash Join]]"},
       "append region is not valid"},
      {"append: too large", append("hj", "[[Hash Join]] " + std::string(210, 's')),
       "append sentence is too large"},
      {"append: citation marker", append("hj", "[[Hash Join]] [^2]"),
       "append sentence must not touch citation markers"},
      {"append: unknown target", append("nope", "[[Hash Join]]"), "target page not found"},
      {"append: to itself", append("src", "[[Hash Join]]"), "append sentence must not link the page to itself"},
      {"append: already linked", append("qp", "[[Query Planner]]"), "page already links to target"},
      {"append: no link", append("hj", "Hash joins."), "append sentence must contain at least one wikilink"},
      {"append: unresolved link", append("hj", "[[Hash Join]] and [[nothing]]"),
       "append sentence contains an unresolved wikilink"},
      {"append: self link inside", append("hj", "[[Hash Join]] in [[Source]]"),
       "append sentence must not link the page to itself"},
      {"append: no link to the target", append("hj", "Only [[Index Scan]]."),
       "append sentence must contain a valid link to the target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = check(c.patch);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), c.reason);
  }

  // Size limits on a page with a long plain run and a long link.
  text = long_text + " [[" + std::string(240, 'l') + "]]";
  // Has to run after the text is replaced. The long run starts at 2, behind "x ", and ends at 172.
  const std::size_t s = at(std::string(170, 'a'));
  const WrapMentionPatch big{"src", mention_region_id(s, s + 170, "hj"), s, s + 170, "hj", std::string(170, 'a')};
  EXPECT_EQ(check(big).error(), "mention is too large to wrap");
  // The span counts the brackets too: 240 letters and four brackets make 244 bytes.
  EXPECT_EQ(check(replace("[[" + std::string(240, 'l') + "]]", "hj", "x")).error(), "stale link span is too large");
}

// A vault whose published pages are seeded directly, for apply and analyze.
class InterlinkVault : public ::testing::Test {
 protected:
  void SetUp() override { conn = vault.open_db(); }

  // The seed keeps a reference to conn, so it must not outlive the fixture.
  testing::InterlinkSeed seed() { return testing::InterlinkSeed(conn, vault.root()); }
  // A file that cannot be read gives a marker text, so a comparison fails with a readable message.
  std::string file(const std::string& rel) const {
    return store::file_write::read_file(vault.root() / rel).value_or("<missing>");
  }

  // For tests that expect the command to succeed: an error is reported and an empty response
  // returned. A test that expects a failing write calls apply itself.
  protocol::InterlinkApplyResponse run_apply(std::vector<InterlinkPatchOperation> patches) {
    auto response = apply(conn, vault.root(), {std::move(patches)});
    EXPECT_TRUE(response) << response.error().text();
    return response ? std::move(*response) : protocol::InterlinkApplyResponse{};
  }
  protocol::InterlinkAnalyzeResponse run_analyze() {
    auto response = analyze(conn, vault.root());
    EXPECT_TRUE(response) << response.error().text();
    return response ? std::move(*response) : protocol::InterlinkAnalyzeResponse{};
  }

  testing::TestVault vault;
  store::Connection conn;
};

const std::string kSource =
    "# Source\n\nThe query planner picks plans. See [[Old Planner|the planner]] and [[lost link]].\n";

TEST_F(InterlinkVault, ApplyWritesEveryKindOfPatchOnce) {
  auto s = seed();
  s.page({"src", "Source"}, kSource);
  s.page({"qp", "Query Planner", "wiki/query-planner.md"});
  s.page({"hj", "Hash Join", "wiki/hash-join.md"});
  s.page({"is", "Index Scan", "wiki/index-scan.md"});
  const auto at = [&](std::string_view needle) { return kSource.find(needle); };

  // Searches with the full stop but wraps the five letters alone, bytes 34 to 39.
  const std::size_t m = at("plans.");
  const std::size_t l = at("[[lost link]]");
  const std::size_t r = at("[[Old Planner|the planner]]");
  // Given out of text order, at 34, 77 and 45, with offsets that count in the unchanged text. The
  // edits have to be placed by these original offsets; making them one by one from the front would
  // shift the later ones.
  const std::vector<InterlinkPatchOperation> patches = {
      WrapMentionPatch{"src", mention_region_id(m, m + 5, "is"), m, m + 5, "is", "plans"},
      DegradeStaleLinkPatch{"src", link_region_id(l, l + 13), l, l + 13, "lost link"},
      replace_link_patch("src", r, r + 27, "qp", "the planner"),
      AppendSentencePatch{"src", "append:end", "hj", "See also [[Hash Join]]."},
      // Overlaps the degrade patch accepted before it.
      ReplaceStaleLinkPatch{"src", link_region_id(l, l + 13), l, l + 13, "hj", "x"},
  };
  const auto response = run_apply(patches);
  EXPECT_EQ(file("wiki/src.md"),
            "# Source\n\nThe query planner picks [[wiki/index-scan.md|plans]]. See "
            "[[wiki/query-planner.md|the planner]] and lost link.\n\nSee also [[wiki/hash-join.md|Hash Join]].\n");
  EXPECT_EQ(response.pages_checked, 1u);
  EXPECT_EQ(response.pages_touched, 1u);
  EXPECT_EQ(response.touched_page_ids, std::vector<std::string>{"src"});
  // The wrapped mention and the appended sentence both count as inserted links.
  EXPECT_EQ(response.links_inserted, 2u);
  EXPECT_EQ(response.stale_links_repaired, 1u);
  EXPECT_EQ(response.stale_links_degraded, 1u);
  ASSERT_EQ(response.errors.size(), 1u);
  EXPECT_EQ(response.errors[0], (protocol::InterlinkPatchError{"src", "patch overlaps another accepted patch",
                                                               link_region_id(l, l + 13)}));
  EXPECT_EQ(response.skipped_unsafe_patches, 1u);
  // The target pages were seeded without text, so src.md must be the only entry. It also shows
  // that a target needs no file to be linked and that the write left nothing beside the page.
  EXPECT_EQ(names_in(vault.root() / "wiki"), (std::set<std::string>{"src.md"}));

  // The same patches again: every one is refused against the new text and
  // the file stays as it is.
  const std::string after = file("wiki/src.md");
  const auto again = run_apply(patches);
  EXPECT_EQ(file("wiki/src.md"), after);
  EXPECT_EQ(again.pages_touched, 0u);
  EXPECT_EQ(again.links_inserted + again.stale_links_repaired + again.stale_links_degraded, 0u);
  // All five are refused, the append among them, since the page links to its target by now.
  EXPECT_EQ(again.skipped_unsafe_patches, patches.size());
}

TEST_F(InterlinkVault, APatchWhoseRegionNoLongerHoldsItsTextWritesNothing) {
  auto s = seed();
  s.page({"src", "Source"}, kSource);
  s.page({"qp", "Query Planner", "wiki/query-planner.md"});
  s.page({"hj", "Hash Join", "wiki/hash-join.md"});
  const std::size_t m = kSource.find("plans");
  // With m at 34, the first patch differs from the text only in case, the second covers "lans." at
  // 35 to 40 and the third covers "# Sou". None of the three spans holds what its patch claims.
  const auto response = run_apply({
      WrapMentionPatch{"src", mention_region_id(m, m + 5, "hj"), m, m + 5, "hj", "PLANS"},
      WrapMentionPatch{"src", mention_region_id(m + 1, m + 6, "hj"), m + 1, m + 6, "hj", "plans"},
      DegradeStaleLinkPatch{"src", "l:0:5", 0, 5, "text"},
  });
  EXPECT_EQ(file("wiki/src.md"), kSource);
  EXPECT_EQ(names_in(vault.root() / "wiki"), (std::set<std::string>{"src.md"}));
  EXPECT_EQ(response.pages_touched, 0u);
  ASSERT_EQ(response.errors.size(), 3u);
  EXPECT_EQ(response.errors[0].reason, "mention text no longer matches");
  EXPECT_EQ(response.errors[1].reason, "mention text no longer matches");
  EXPECT_EQ(response.errors[2].reason, "span is not an existing wikilink");
}

TEST_F(InterlinkVault, PageLevelRefusalsCountOncePerPage) {
  auto s = seed();
  s.page({"frozen", "Frozen", "", "published", "anchored", true}, "[[x]]");
  s.page({"hub", "Index", "wiki/index.md", "published", "hub"}, "[[x]]");
  s.page({"cand", "Candidate", "", "candidate"}, "[[x]]");
  s.page({"nofile", "No File"});
  // Resolved, this path lies outside the vault. The page is refused with the same reason as one
  // that has no file.
  s.page({"outside", "Outside", "wiki/../../escape.md"});
  // The page id is filled in by the loop. The span fits the "[[x]]" of the seeded files, so the
  // refusals come from the page and not from the patch.
  const DegradeStaleLinkPatch patch{"", "l:0:5", 0, 5, "x"};
  std::vector<InterlinkPatchOperation> patches;
  // Seven patches for six pages: "frozen" comes twice but adds one error and one to the skipped
  // count. The errors follow the order in which the pages first appear.
  for (const std::string id : {"frozen", "hub", "frozen", "cand", "nofile", "missing", "outside"}) {
    auto p = patch;
    p.page_id = id;
    patches.push_back(p);
  }
  const auto response = run_apply(patches);
  EXPECT_EQ(response.pages_checked, 6u);
  EXPECT_EQ(response.skipped_unsafe_patches, 6u);
  // An error about a page carries no region id, because it does not concern a single patch.
  const std::vector<protocol::InterlinkPatchError> errors = {
      {"frozen", "page is not eligible for interlink", std::nullopt},
      {"hub", "page is not eligible for interlink", std::nullopt},
      {"cand", "page is not eligible for interlink", std::nullopt},
      {"nofile", "page markdown not found", std::nullopt},
      {"missing", "page not found", std::nullopt},
      {"outside", "page markdown not found", std::nullopt},
  };
  EXPECT_EQ(response.errors, errors);
  EXPECT_EQ(file("wiki/frozen.md"), "[[x]]");
}

TEST_F(InterlinkVault, EditsThatCancelOutWriteNothing) {
  auto s = seed();
  const std::string text = "A [[wiki/qp.md|QP]] link";
  s.page({"src", "Source"}, text);
  s.page({"qp", "Query Planner", "wiki/qp.md"});
  // The link takes bytes 2 to 19 and is already in canonical form, so the new text equals the old.
  // The patch is counted as a repair, but the page is not touched and nothing is written.
  const auto response = run_apply({replace_link_patch("src", 2, 19, "qp", "QP")});
  EXPECT_EQ(response.stale_links_repaired, 1u);
  EXPECT_EQ(response.pages_touched, 0u);
  EXPECT_TRUE(response.touched_page_ids.empty());
  EXPECT_EQ(file("wiki/src.md"), text);
}

TEST_F(InterlinkVault, AppendAddsABlankLineAfterTheLastLine) {
  auto s = seed();
  s.page({"a", "Alpha"}, "no newline at the end");
  s.page({"b", "Beta"}, "ends with a newline\n");
  s.page({"e", "Empty"}, "");
  s.page({"t", "Target Page"});
  std::vector<InterlinkPatchOperation> patches;
  for (const std::string id : {"a", "b", "e"}) {
    patches.push_back(AppendSentencePatch{id, "append:end", "t", "See [[Target Page]]."});
  }
  const auto response = run_apply(patches);
  EXPECT_EQ(response.links_inserted, 3u);
  EXPECT_EQ(response.touched_page_ids, (std::vector<std::string>{"a", "b", "e"}));
  // Text without a final newline gets two before the sentence and text with one gets one more. The
  // empty file has no final newline either, so it ends up starting with two.
  EXPECT_EQ(file("wiki/a.md"), "no newline at the end\n\nSee [[wiki/t.md|Target Page]].\n");
  EXPECT_EQ(file("wiki/b.md"), "ends with a newline\n\nSee [[wiki/t.md|Target Page]].\n");
  EXPECT_EQ(file("wiki/e.md"), "\n\nSee [[wiki/t.md|Target Page]].\n");
}

TEST_F(InterlinkVault, AFailedWriteEndsTheCommandAfterTheEarlierPages) {
  auto s = seed();
  s.page({"a", "Alpha"}, "a\n");
  s.page({"b", "Beta"}, "b\n");
  s.page({"t", "Target Page"});
  // A directory where b's temporary file would go makes b's write fail.
  fs::create_directories(vault.root() / "wiki" / ".b.md.interlink.tmp" / "keep");
  // Calls apply directly, as run_apply expects success. The directory made above has an entry in
  // it, so a plain filesystem remove of the temporary path cannot clear it.
  auto response = apply(conn, vault.root(),
                        {{AppendSentencePatch{"a", "append:end", "t", "[[Target Page]]"},
                          AppendSentencePatch{"b", "append:end", "t", "[[Target Page]]"}}});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, InterlinkError::Kind::FileSystem);
  EXPECT_NE(response.error().text().find(".b.md.interlink.tmp"), std::string::npos) << response.error().text();
  // Pages are written one after another without rollback: a keeps its new sentence when b fails,
  // and b keeps its old text.
  EXPECT_EQ(file("wiki/a.md"), "a\n\n[[wiki/t.md|Target Page]]\n");
  EXPECT_EQ(file("wiki/b.md"), "b\n");
}

TEST(WriteFileAtomic, ALeftoverBackupIsPutBackBeforeTheNewText) {
  testing::TempDir dir;
  const fs::path page = dir.path() / "wiki" / "p.md";
  // Sets up what an interrupted write can leave: a backup with the old text, a half-written
  // temporary file and no page.
  dir.write("wiki/.p.md.interlink.bak", "old");
  dir.write("wiki/.p.md.interlink.tmp", "half");
  ASSERT_TRUE(write_file_atomic(page, "new"));
  EXPECT_EQ(store::file_write::read_file(page), "new");
  // Both leftovers have to be gone, not just passed over.
  EXPECT_EQ(names_in(page.parent_path()), std::set<std::string>{"p.md"});
  // The directory "deep" does not exist yet, so the write has to create it.
  ASSERT_TRUE(write_file_atomic(dir.path() / "wiki" / "deep" / "q.md", "made"));
  EXPECT_EQ(store::file_write::read_file(dir.path() / "wiki" / "deep" / "q.md"), "made");
}

TEST_F(InterlinkVault, AnalyzeReportsHealthMentionsAndPatches) {
  auto s = seed();
  s.page({"a", "Alpha Page", "wiki/a.md"}, "alpha text\n");
  s.page({"qp", "Query Planner", "wiki/query-planner.md"}, "Planner page.\n");
  s.page({"hub", "Index", "wiki/index.md", "published", "hub"}, "[[a]]");
  s.page({"froz", "Frozen Topic", "", "published", "anchored", true}, "x");
  s.page({"cand", "Candidate Topic", "", "candidate"});
  s.page({"nofile", "Missing File"});
  // Makes "Old Planner" a former title of qp. The analysis uses it to propose a repair, while the
  // health figures still count that link as dead.
  s.retitle("qp", "Old Planner", "wiki/old-planner.md", "Query Planner", "wiki/query-planner.md");
  // The 1400 filler words bring the density under 8 links per 1000 words, with 11 links in all.
  // Without them the page would be far denser than the one at 10 per 1000 that
  // AnalyzeListsPagesWithMentionsAndFewLinks finds left out of the list.
  const std::string src =
      "[[wiki/a.md|A]] [[wiki/a.md]] [[Alpha Page]] [[wiki/a#Intro|A]] [[Old Planner]] [[lost|Query Planner]]\n"
      "[[gone]] [[gone|kept alias]] [[Source Page]] [[wiki/src.md|me]]\n"
      "```\n[[gone]] in code\n```\n"
      "Mentions: alpha page, query planner, candidate topic, frozen topic, Index, missing file.\n" +
      words(1400);
  s.page({"src", "Source Page"}, src);

  const auto response = run_analyze();
  // Checked: a, qp, nofile (unreadable) and src; skipped: hub, frozen,
  // candidate and nofile.
  EXPECT_EQ(response.summary, (protocol::InterlinkAnalyzeSummary{.pages_checked = 4,
                                                                  .pages_eligible = 1,
                                                                  .deterministic_patch_count = 8,
                                                                  .skipped_page_count = 4}));

  // Patches in link order; canonical links and the link in code get none.
  const auto at = [&](std::string_view needle) { return src.find(needle); };
  // The first occurrence is meant, so "[[gone]]" is the one on the second line and not the one in
  // the code block.
  const auto degrade = [&](std::string_view link, std::string replacement) {
    const std::size_t start = at(link);
    return DegradeStaleLinkPatch{"src", link_region_id(start, start + link.size()), start, start + link.size(),
                                 std::move(replacement)};
  };
  const auto replace = [&](std::string_view link, std::string target, std::string display) {
    return replace_link_patch("src", at(link), at(link) + link.size(), target, display);
  };
  // A link that resolves still gets a patch when it lacks the stored path or a display, the self
  // link "[[Source Page]]" included. A dead link is repaired through its display if that names a
  // page, and otherwise reduced to its display or, without one, to its target text.
  const std::vector<InterlinkPatchOperation> expected = {
      replace("[[wiki/a.md]]", "a", "Alpha Page"),
      replace("[[Alpha Page]]", "a", "Alpha Page"),
      replace("[[wiki/a#Intro|A]]", "a", "A"),
      replace("[[Old Planner]]", "qp", "Query Planner"),
      replace("[[lost|Query Planner]]", "qp", "Query Planner"),
      degrade("[[gone]]", "gone"),
      degrade("[[gone|kept alias]]", "kept alias"),
      replace("[[Source Page]]", "src", "Source Page"),
  };
  EXPECT_EQ(response.deterministic_patches, expected);

  ASSERT_EQ(response.pages.size(), 1u);
  const auto& page = response.pages[0];
  EXPECT_EQ(page.page,
            (protocol::PageLookupEntry{"src", "Source Page", "wiki/src.md", "anchored", "published", false}));
  EXPECT_EQ(page.append_region_id, "append:end");
  // Today: "a" four times, the page itself twice; the old name, the alias-only
  // link and the three "gone" links are dead.
  const double words_in_src = static_cast<double>(word_count(src));
  // The 11 links split into four to a, two to the page itself and five dead ones. Duplicates are
  // the links beyond the first to the same target: 3 for a and 1 for src, which makes 4.
  EXPECT_EQ(page.health, (protocol::InterlinkHealth{.outgoing_link_count = 11,
                                                    .unique_target_count = 2,
                                                    .dead_link_count = 5,
                                                    .self_link_count = 2,
                                                    .duplicate_target_count = 4,
                                                    .link_density_per_1000_words = 11 / words_in_src * 1000.0,
                                                    .unlinked_mention_count = 4}));
  std::vector<std::string> mentioned;
  for (const auto& c : page.mention_candidates) mentioned.push_back(c.target_page_id + ":" + c.surface_text);
  // The longest title comes first here, with 15, 13, 12 and 10 characters, unlike the order in the
  // text. A candidate page and a page without a file are offered, the frozen page and the hub are
  // not, and a is offered in spite of its four links.
  EXPECT_EQ(mentioned, (std::vector<std::string>{"cand:candidate topic", "qp:query planner", "nofile:missing file",
                                                 "a:alpha page"}));
}

// Front matter, comments, code and footnotes: links there are counted but
// never patched, titles there are never mentions, and patches there are
// refused.
TEST_F(InterlinkVault, ProtectedRegionsAreNeverRewritten) {
  auto s = seed();
  s.page({"qp", "Query Planner", "wiki/query-planner.md"}, "planner\n");
  s.retitle("qp", "Old Planner", "wiki/old-planner.md", "Query Planner", "wiki/query-planner.md");
  const std::string text =
      "---\naliases: Query Planner\nrelated: [[Old Planner]]\n---\n"
      "<!-- [[gone]] query planner -->\n"
      "```\nquery planner [[gone]]\n```\n"
      "Body `query planner` text[^query planner].\n\n[^1]: query planner [[gone]]\n";
  s.page({"src", "Source"}, text);

  // In body text "[[Old Planner]]" would get a repair to qp and "[[gone]]" would be degraded;
  // where they stand here neither gets a patch.
  const auto analysis = run_analyze();
  EXPECT_TRUE(analysis.deterministic_patches.empty());
  EXPECT_TRUE(analysis.pages.empty());  // no mention candidate anywhere

  const std::size_t fm = text.find("Query Planner");
  const std::size_t link = text.find("[[Old Planner]]");
  // The search is case-sensitive, so it passes over "Query Planner" in the front matter and stops
  // inside the HTML comment.
  const std::size_t comment = text.find("query planner");
  // Target, span, region id and surface text all fit, so the protected region is what refuses
  // these patches.
  const auto response = run_apply({
      WrapMentionPatch{"src", mention_region_id(fm, fm + 13, "qp"), fm, fm + 13, "qp", "Query Planner"},
      replace_link_patch("src", link, link + 15, "qp", ""),
      WrapMentionPatch{"src", mention_region_id(comment, comment + 13, "qp"), comment, comment + 13, "qp",
                       "query planner"},
  });
  EXPECT_EQ(file("wiki/src.md"), text);
  ASSERT_EQ(response.errors.size(), 3u);
  for (const auto& error : response.errors) EXPECT_EQ(error.reason, "patch touches a protected markdown region");
}

TEST_F(InterlinkVault, AnalyzeListsPagesWithMentionsAndFewLinks) {
  auto s = seed();
  s.page({"tt", "Target Topic"}, "The target.\n");
  s.page({"n150", "No Links 150"}, words(148) + "target topic");
  s.page({"n149", "No Links 149"}, words(147) + "target topic");
  // Has no links but mentions no other page either, so there is nothing to offer and it is not
  // listed.
  s.page({"nocand", "No Candidates"}, words(10));
  // With 97 + 2 + 1 words and one link this page has 10 links per 1000 words and is not listed.
  // The next one has 200 words, hence 1 / 200 * 1000 = 5, and is. The link contains no space and
  // counts as one word.
  s.page({"dense", "Dense"}, words(97) + "target topic [[wiki/tt.md|x]]");
  s.page({"sparse", "Sparse"}, words(197) + "target topic [[wiki/tt.md|x]]");
  const auto response = run_analyze();
  std::set<std::string> listed;
  for (const auto& page : response.pages) listed.insert(page.page.page_id);
  EXPECT_EQ(listed, (std::set<std::string>{"n150", "n149", "sparse"}));
  EXPECT_EQ(response.summary.pages_eligible, 3u);
  EXPECT_TRUE(response.deterministic_patches.empty());
  for (const auto& page : response.pages) {
    if (page.page.page_id == "sparse") {
      EXPECT_DOUBLE_EQ(page.health.link_density_per_1000_words, 5.0);
    }
    if (page.page.page_id == "n149") {
      // Without any link the density is zero, whatever the length of the page.
      EXPECT_EQ(page.health.link_density_per_1000_words, 0.0);
    }
  }
}

// A published page's footnotes cite its notes ("[[raw/….md#Heading]]"): they
// are not links between pages, so they count nowhere in its health, and a
// page whose body has no wikilink is listed as one without links.
TEST_F(InterlinkVault, CitationsAreNotLinks) {
  auto s = seed();
  s.page({"tt", "Target Topic"}, "The target.\n");
  const std::string body = words(160) + " target topic.[^1] More.[^2]";
  // The only wikilinks of this page stand in its footnote definitions. The next page has the same
  // body plus two links of its own, one dead and one to tt.
  s.page({"cited", "Cited"}, body + "\n\n[^1]: [[raw/n1.md#Growth]]\n[^2]: [[raw/n2.md]]");
  s.page({"mixed", "Mixed"}, body + " [[gone]] [[wiki/tt.md|Target Topic]]\n\n[^1]: [[raw/n1.md]]");
  const auto response = run_analyze();
  // Filled from the listed pages only, so the absence of a key means that the page was not listed.
  std::map<std::string, protocol::InterlinkHealth> health;
  for (const auto& page : response.pages) health[page.page.page_id] = page.health;
  // Has to be fatal and come first: operator[] below would insert a zeroed entry for an absent
  // page, and the three zero checks would then pass for nothing.
  ASSERT_TRUE(health.contains("cited")) << "listed: no wikilinks and enough words";
  EXPECT_EQ(health["cited"].outgoing_link_count, 0u);
  EXPECT_EQ(health["cited"].dead_link_count, 0u);
  EXPECT_EQ(health["cited"].link_density_per_1000_words, 0.0);
  EXPECT_FALSE(health.contains("mixed")) << "two body links in about 170 words: too dense";
  for (const auto& patch : response.deterministic_patches) {
    EXPECT_NE(protocol::patch_page_id(patch), "cited") << "citations are never patched";
  }
}

// Text cited from notes keeps its Markdown links whole: titles inside them
// are never offered or wrapped, and a second analysis and application after
// a first changes nothing.
TEST_F(InterlinkVault, MarkdownLinksSurviveTwoCycles) {
  auto s = seed();
  s.page({"yaml", "YAML"}, "YAML page.\n");
  s.page({"set", "Settings"}, "Settings page.\n");
  // The two titles appear in a Markdown link, in brackets, in an image, in URLs and in a
  // reference, and once each in plain prose. Only the plain "yaml" and "settings" near the end may
  // be wrapped.
  const std::string text = words(160) +
                           " Egenskaber gemmes i [YAML](https://yaml.org/about). Open the [Settings] pane, "
                           "![Settings](settings.png), <https://yaml.org>, https://settings.example/yaml and "
                           "[YAML][ref]. Plain yaml and settings.\n\n[ref]: https://yaml.org\n";
  s.page({"src", "Source"}, text);

  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    const std::string before = file("wiki/src.md");
    const auto analysis = run_analyze();
    // A copy, so that the wrap patches can be added while the analysis is still being read.
    std::vector<InterlinkPatchOperation> patches = analysis.deterministic_patches;
    for (const auto& page : analysis.pages) {
      for (const auto& c : page.mention_candidates) {
        // Region id, offsets and surface text are passed on unchanged. They fit because nothing
        // writes the file between the analysis and the application.
        patches.push_back(WrapMentionPatch{page.page.page_id, c.region_id, c.start, c.end, c.target_page_id,
                                           c.surface_text});
      }
    }
    run_apply(patches);
    const std::string after = file("wiki/src.md");
    // The first cycle does change the file, by wrapping the two plain words, so equality can be
    // asked for only from the second on.
    if (cycle == 2) {
      EXPECT_EQ(after, before) << "the second cycle changes nothing";
    }
    for (const char* kept : {"[YAML](https://yaml.org/about)", "the [Settings] pane", "![Settings](settings.png)",
                             "<https://yaml.org>", "https://settings.example/yaml", "[YAML][ref]",
                             "[ref]: https://yaml.org"}) {
      EXPECT_NE(after.find(kept), std::string::npos) << kept;
    }
    // Three brackets in a row would mean that a wikilink was put inside the brackets of a Markdown
    // link.
    EXPECT_EQ(after.find("[[["), std::string::npos);
    EXPECT_EQ(after.find("]]]"), std::string::npos);
  }
  // The display keeps the lower-case wording of the text instead of taking the page title, and the
  // words around it stay as they were.
  EXPECT_NE(file("wiki/src.md").find("Plain [[wiki/yaml.md|yaml]] and [[wiki/set.md|settings]]."),
            std::string::npos);
}

}  // namespace
}  // namespace vellicord::interlink
