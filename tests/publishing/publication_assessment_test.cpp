// The publication assessment: word counts, substantive blocks and heading
// sets, the metrics against a current file, every reason and risk class,
// and the JSON form.

#include "publishing/publication_assessment.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "evidence/evidence_seed.h"
#include "store/store.h"

namespace vellicord {
namespace {

namespace pa = publishing::publication_assessment;
using protocol::PublicationAssessment;
using protocol::PublicationAssessmentMetrics;
using protocol::RiskClass;

// "{prefix}1 {prefix}2 ... {prefix}n".
std::string words(std::size_t n, const std::string& prefix = "w") {
  std::string out;
  // The words all differ and stand on one line, so the text is one block with no heading: words(3)
  // is "w1 w2 w3" and words(0) is empty.
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) out.push_back(' ');
    out += prefix + std::to_string(i);
  }
  return out;
}

tables::Page page_with(const std::string& status, bool frozen = false) {
  return tables::Page{"p", "Topic", "anchored", "wiki/p.md", status, 1, 1, frozen};
}

TEST(AssessmentText, WordsBlocksAndHeadings) {
  EXPECT_EQ(pa::word_count(""), 0u);
  // The no-break space and the em space part words as the tab does, and space at either end adds
  // none.
  EXPECT_EQ(pa::word_count("  one\ttwo\u00A0three\u2003four\n"), 4u);
  // Lower-casing goes beyond ASCII: É becomes é and the last Σ of a word becomes ς, not σ, while ß
  // stays. Runs of spaces and line breaks shrink to one space.
  EXPECT_EQ(pa::normalize_block("  ÉCOLE\u00A0 Straße\n  ΣΑΣ  "), "école straße σας");

  struct Case {
    std::string text;
    std::vector<std::string> blocks;
  };
  // Blank lines, headings, footnote definitions and fences end a block and are not part of one; a
  // blank line inside a fence starts none. Front matter, lists, tables and quotes are plain text
  // here and join into one block. Equal blocks are all kept, and "#NoSpace" is text because a
  // heading needs a space.
  const std::vector<Case> cases = {
      {"", {}},
      {"One  Line\nTwo\n\nThree", {"one line two", "three"}},
      {"# Heading\nBody\n## Sub\nMore", {"body", "more"}},
      {"Body [^1]\n[^1]: note\nafter def", {"body [^1]", "after def"}},
      {"Before\n```\ncode\n\nmore code\n```\nAfter", {"before", "after"}},
      {"---\ntitle: x\n---\n- a\n- b\n| t |\n> q", {"--- title: x --- - a - b | t | > q"}},
      {"Same\n\nsame\n\nSAME", {"same", "same", "same"}},
      {"#NoSpace\ntext\r\n", {"#nospace text"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pa::substantive_blocks(c.text), c.blocks) << c.text;

  // The key is the hashes plus the normalized title, so "# A" and "## A" are two headings while
  // "## A" and "##  a " are one. "### Deep" lies below the second level and "#Tight" has no space:
  // seven lines give three entries.
  EXPECT_EQ(pa::heading_set("# A\n## A\n##  a \n### Deep\n#Tight\n  # Indented  Title\nplain"),
            (std::unordered_set<std::string>{"# a", "## a", "# indented title"}));
}

TEST(AssessmentMetrics, WithoutACurrentFile) {
  // The first two citations name the same item, window and note under different markers. Repeats
  // count once, so three citations give two items and two notes.
  const std::vector<protocol::ValidatedCitation> citations = {
      {1, "1", "e1", "w1", "raw/a.md"}, {2, "2", "e1", "w1", "raw/a.md"}, {3, "3", "e2", "w2", "raw/b.md"}};
  // Hash marks count as words: "#", "T", "##", "U" and ten more make 14. The neighbour count is
  // passed in and comes back unchanged.
  const auto m = pa::measure("# T\n\n## U\n\n" + words(10), citations, std::nullopt, 3);
  EXPECT_EQ(m, (PublicationAssessmentMetrics{.proposed_word_count = 14,
                                             .current_word_count = std::nullopt,
                                             .cited_evidence_count = 2,
                                             .source_note_count = 2,
                                             .top_level_heading_count = 2,
                                             .overlap_neighbor_count = 3,
                                             .size_ratio = std::nullopt,
                                             .block_churn_ratio = std::nullopt,
                                             .changed_heading_count = 0}));
  EXPECT_EQ(protocol::to_json(m).dump(),
            R"({"proposed_word_count":14,"cited_evidence_count":2,"source_note_count":2,"top_level_heading_count":2,)"
            R"("overlap_neighbor_count":3,"changed_heading_count":0})");
}

TEST(AssessmentMetrics, AgainstACurrentFile) {
  struct Case {
    std::string name;
    std::string current;
    std::string proposed;
    std::optional<std::uint64_t> current_words;
    std::optional<double> size_ratio;
    double churn;
    std::uint64_t changed_headings;
  };
  // Churn is one minus the distinct shared blocks over the larger block count. Three A blocks and
  // a B against one A share one of four: 1 - 1/4 = 0.75. Two blocks against three with one kept
  // give 1 - 1/3. With no blocks on either side it is 0. Changed headings are those found on one
  // side only, so two renamed headings count as four.
  const std::vector<Case> cases = {
      {"no words in the current file", " \n\n ", "A b.", std::nullopt, std::nullopt, 1.0, 0},
      {"both empty", "", "", std::nullopt, std::nullopt, 0.0, 0},
      {"case and spacing only", "# Title\n\nThe  Quick\nfox.\n\nSecond.", "# TITLE\n\nthe quick fox.\n\n  second.  ",
       6, 1.0, 0.0, 0},
      {"one of two blocks kept", "Kept.\n\nDropped.", "Kept.\n\nAdded.\n\nAdded too.", 2, 2.0, 1.0 - 1.0 / 3.0, 0},
      {"duplicates count in n only", "A.\n\nA.\n\nA.\n\nB.", "A.", 4, 0.25, 0.75, 0},
      {"two renamed level-2 headings", "## One\nx\n## Two\ny", "## Uno\nx\n## Dos\ny", 6, 1.0, 0.0, 4},
      {"level changes count", "# A\n## B", "## A\n## B\n### C", 4, 1.5, 0.0, 2},
  };
  for (const auto& c : cases) {
    const auto m = pa::measure(c.proposed, {}, c.current, 0);
    // A current file with no words gives no count and no ratio instead of zero, since the ratio
    // would divide by that count; churn is still measured.
    EXPECT_EQ(m.current_word_count, c.current_words) << c.name;
    EXPECT_EQ(m.size_ratio, c.size_ratio) << c.name;
    ASSERT_TRUE(m.block_churn_ratio) << c.name;
    EXPECT_DOUBLE_EQ(*m.block_churn_ratio, c.churn) << c.name;
    EXPECT_EQ(m.changed_heading_count, c.changed_headings) << c.name;
  }
}

TEST(AssessmentClassify, EveryReasonAndRiskClass) {
  // A low-risk baseline: 100 words, one heading, a current file of the same size.
  const PublicationAssessmentMetrics base{.proposed_word_count = 100,
                                          .current_word_count = 100,
                                          .cited_evidence_count = 3,
                                          .source_note_count = 2,
                                          .top_level_heading_count = 1,
                                          .overlap_neighbor_count = 0,
                                          .size_ratio = 1.0,
                                          .block_churn_ratio = 0.0,
                                          .changed_heading_count = 0};
  struct Case {
    std::string name;
    tables::Page page;
    std::string kind;
    std::function<void(PublicationAssessmentMetrics&)> change;
    RiskClass risk;
    std::optional<std::string> primary;
    std::vector<std::string> secondary;
  };
  const auto none = [](PublicationAssessmentMetrics&) {};
  // Other cases set this signal as a partner: a lone signal is dropped, so a second one is needed
  // before the signal under test can be seen.
  const auto overlap = [](PublicationAssessmentMetrics& m) { m.overlap_neighbor_count = 1; };
  // Frozen pages, the merge, split and delete kinds and large rewrites are reasons and give High.
  // Otherwise two signals give Medium, and one or none gives Low with no reason named. The first
  // in a fixed order becomes the primary reason and the rest follow as secondary signals.
  const std::vector<Case> cases = {
      {"baseline", page_with("published"), "page-update", none, RiskClass::Low, std::nullopt, {}},
      {"frozen", page_with("draft", true), "page-create", none, RiskClass::High, "frozen_page", {}},
      {"merge", page_with("draft"), "merge", none, RiskClass::High, "merge_proposal", {}},
      {"split", page_with("draft"), "split", none, RiskClass::High, "split_proposal", {}},
      {"delete", page_with("draft"), "delete", none, RiskClass::High, "delete_proposal", {}},
      {"two changed headings on a published page", page_with("published"), "page-update",
       [](auto& m) { m.changed_heading_count = 2; }, RiskClass::High, "large_rewrite", {}},
      {"one changed heading is not a rewrite", page_with("active"), "page-update",
       [](auto& m) { m.changed_heading_count = 1; }, RiskClass::Low, std::nullopt, {}},
      {"churn above a half on an active page", page_with("active"), "page-update",
       [](auto& m) { m.block_churn_ratio = 0.51; }, RiskClass::High, "large_rewrite", {}},
      {"churn of exactly a half", page_with("active"), "page-update", [](auto& m) { m.block_churn_ratio = 0.5; },
       RiskClass::Low, std::nullopt, {}},
      {"churn on a draft page", page_with("draft"), "page-create",
       [](auto& m) {
         // Both rewrite measures are far over their bounds, but the rewrite rule holds for
         // published and active pages, not for drafts.
         m.block_churn_ratio = 1.0;
         m.changed_heading_count = 5;
       },
       RiskClass::Low, std::nullopt, {}},
      {"a lone signal is dropped", page_with("draft"), "page-create", overlap, RiskClass::Low, std::nullopt, {}},
      {"growth and overlap", page_with("draft"), "page-create",
       [](auto& m) {
         m.size_ratio = 2.6;
         m.overlap_neighbor_count = 2;
       },
       RiskClass::Medium, "suspicious_size_change", {"possible_overlap"}},
      {"shrinking and overlap", page_with("draft"), "page-create",
       [](auto& m) {
         m.size_ratio = 0.39;
         m.overlap_neighbor_count = 1;
       },
       RiskClass::Medium, "suspicious_size_change", {"possible_overlap"}},
      {"ratio bounds are exclusive", page_with("draft"), "page-create",
       [](auto& m) {
         // At exactly 2.5 the size signal must not fire. The overlap is there to show it: had the
         // size signal fired, the two together would give Medium instead of Low.
         m.size_ratio = 2.5;
         m.overlap_neighbor_count = 1;
       },
       RiskClass::Low, std::nullopt, {}},
      {"few cited items", page_with("draft"), "page-create",
       [](auto& m) {
         // 401 words is one over the length up to which support is not judged; two cited items are
         // then too few, although they come from two notes.
         m.proposed_word_count = 401;
         m.cited_evidence_count = 2;
         m.size_ratio = 1.0;
         m.overlap_neighbor_count = 1;
       },
       RiskClass::Medium, "weak_support", {"possible_overlap"}},
      {"one source note", page_with("draft"), "page-create",
       [](auto& m) {
         m.proposed_word_count = 401;
         // One note is too few even with three cited items, so either count alone makes the
         // support weak.
         m.source_note_count = 1;
         m.overlap_neighbor_count = 1;
       },
       RiskClass::Medium, "weak_support", {"possible_overlap"}},
      {"400 words are not weak support", page_with("draft"), "page-create",
       [](auto& m) {
         m.proposed_word_count = 400;
         m.cited_evidence_count = 0;
         m.overlap_neighbor_count = 1;
       },
       RiskClass::Low, std::nullopt, {}},
      {"no headings and overlap", page_with("draft"), "page-create",
       [](auto& m) {
         m.proposed_word_count = 251;
         // The overlap ranks ahead of the page's shape, so it becomes the primary reason and the
         // lack of headings the secondary one.
         m.top_level_heading_count = 0;
         m.overlap_neighbor_count = 1;
       },
       RiskClass::Medium, "possible_overlap", {"weak_page_shape"}},
      {"every signal", page_with("draft"), "page-create",
       [](auto& m) {
         m.proposed_word_count = 500;
         m.cited_evidence_count = 1;
         m.top_level_heading_count = 0;
         m.overlap_neighbor_count = 1;
         m.size_ratio = 5.0;
       },
       RiskClass::Medium, "suspicious_size_change", {"weak_support", "possible_overlap", "weak_page_shape"}},
      {"primary reasons come before signals", page_with("published", true), "merge",
       [](auto& m) {
         // Three reasons and one signal. The overlap is kept here although it is the only signal:
         // a lone signal is dropped when no reason stands beside it.
         m.changed_heading_count = 3;
         m.overlap_neighbor_count = 1;
       },
       RiskClass::High, "frozen_page", {"merge_proposal", "large_rewrite", "possible_overlap"}},
      {"no current file: no size signal", page_with("draft"), "page-create",
       [](auto& m) {
         // With nothing to compare against, the size and churn values are absent instead of zero;
         // a ratio of zero would look like heavy shrinking.
         m.current_word_count = std::nullopt;
         m.size_ratio = std::nullopt;
         m.block_churn_ratio = std::nullopt;
         m.overlap_neighbor_count = 1;
       },
       RiskClass::Low, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto metrics = base;
    c.change(metrics);
    const auto a = pa::classify(c.page, c.kind, metrics);
    EXPECT_EQ(a.risk_class, c.risk) << c.name;
    EXPECT_EQ(a.attention_required, c.risk != RiskClass::Low) << c.name;
    EXPECT_EQ(a.primary_reason, c.primary) << c.name;
    EXPECT_EQ(a.secondary_signals, c.secondary) << c.name;
    EXPECT_EQ(a.metrics, metrics) << c.name;
  }
}

TEST(AssessmentJson, MembersInOrder) {
  PublicationAssessment a;
  a.attention_required = true;
  a.risk_class = RiskClass::Medium;
  a.primary_reason = "possible_overlap";
  a.secondary_signals = {"weak_page_shape"};
  a.metrics = {.proposed_word_count = 300,
               .current_word_count = 200,
               .cited_evidence_count = 1,
               .source_note_count = 1,
               .top_level_heading_count = 0,
               .overlap_neighbor_count = 1,
               .size_ratio = 1.5,
               .block_churn_ratio = 0.0,
               .changed_heading_count = 0};
  // Comparing text rather than parsed trees pins the order of the members as well as their values,
  // and that 0.0 keeps its decimal.
  EXPECT_EQ(protocol::to_json(a).dump(),
            R"({"attention_required":true,"risk_class":"medium","primary_reason":"possible_overlap",)"
            R"("secondary_signals":["weak_page_shape"],"metrics":{"proposed_word_count":300,"current_word_count":200,)"
            R"("cited_evidence_count":1,"source_note_count":1,"top_level_heading_count":0,"overlap_neighbor_count":1,)"
            R"("size_ratio":1.5,"block_churn_ratio":0.0,"changed_heading_count":0}})");
  // A missing primary reason is written as null, while absent metrics are left out.
  EXPECT_EQ(protocol::to_json(PublicationAssessment{}).dump(),
            R"({"attention_required":false,"risk_class":"low","primary_reason":null,"secondary_signals":[],)"
            R"("metrics":{"proposed_word_count":0,"cited_evidence_count":0,"source_note_count":0,)"
            R"("top_level_heading_count":0,"overlap_neighbor_count":0,"changed_heading_count":0}})");
}

// assess reads the page's evidence neighbourhood: "p" shares window w1 with
// "q" when `shared` is set.
class AssessTest : public ::testing::Test {
 protected:
  // Each call opens a new, empty in-memory database in place of the old one, so a test may seed
  // twice without rows of the first run staying.
  void seed(bool shared) {
    auto opened = store::open(":memory:");
    ASSERT_TRUE(opened) << opened.error().message;
    conn = std::move(*opened);
    testing::EvidenceSeed s(conn);
    s.note("n1");
    s.window("w1", "n1");
    s.window("w2", "n1");
    s.page("p", "Topic");
    s.page("q", "Neighbour");
    s.page_evidence("p", "w1", 0.9);
    // Both windows belong to note n1, so the unshared form also shows that a common note alone
    // makes no neighbour.
    s.page_evidence("q", shared ? "w1" : "w2", 0.9);
  }

  PublicationAssessment assess(const tables::Page& page, const std::string& proposed,
                               const std::optional<std::string>& current) {
    auto a = pa::assess(conn, page, proposed, {}, protocol::ProposalIdentity{std::nullopt, "page-create", {}}, current);
    EXPECT_TRUE(a) << (a ? "" : a.error().message);
    return a.value_or(PublicationAssessment{});
  }

  store::Connection conn;
};

TEST_F(AssessTest, AShapelessDraftIsLowRiskUntilItHasANeighbour) {
  const std::string proposed = words(300);
  // 300 words over 200 is a ratio of 1.5, inside the bounds, and the lack of headings is the one
  // signal left; alone it is dropped.
  const std::string current = words(200);
  seed(false);
  const auto alone = assess(page_with("draft"), proposed, current);
  EXPECT_EQ(alone.risk_class, RiskClass::Low);
  EXPECT_EQ(alone.secondary_signals, std::vector<std::string>{});
  EXPECT_EQ(alone.metrics.overlap_neighbor_count, 0u);
  EXPECT_EQ(alone.metrics.size_ratio, 1.5);

  seed(true);
  const auto crowded = assess(page_with("draft"), proposed, current);
  EXPECT_EQ(crowded.risk_class, RiskClass::Medium);
  EXPECT_EQ(crowded.primary_reason, "possible_overlap");
  EXPECT_EQ(crowded.secondary_signals, std::vector<std::string>{"weak_page_shape"});
  EXPECT_EQ(crowded.metrics.overlap_neighbor_count, 1u);
}

TEST_F(AssessTest, RenamedHeadingsOfAnActivePageAreALargeRewrite) {
  seed(false);
  const std::string body = "First body.";
  // The bodies are equal, so churn is 0 and the headings alone decide: two gone and two new make
  // four, over the two that suffice.
  const auto a = assess(page_with("active"), "## New One\n" + body + "\n## New Two\nSecond body.",
                        "## Old One\n" + body + "\n## Old Two\nSecond body.");
  EXPECT_EQ(a.metrics.changed_heading_count, 4u);
  EXPECT_EQ(a.metrics.block_churn_ratio, 0.0);
  EXPECT_EQ(a.risk_class, RiskClass::High);
  EXPECT_EQ(a.primary_reason, "large_rewrite");

  // One renamed heading already makes two changes, enough for a rewrite. The frozen state comes
  // first and moves the rewrite to the secondary list.
  const auto frozen = assess(page_with("active", true), "## New One\n" + body, "## Old One\n" + body);
  EXPECT_EQ(frozen.primary_reason, "frozen_page");
  EXPECT_EQ(frozen.secondary_signals, std::vector<std::string>{"large_rewrite"});

  const auto no_file = assess(page_with("active"), "## New One\n" + body, std::nullopt);
  EXPECT_EQ(no_file.risk_class, RiskClass::Low) << "without a current file nothing is rewritten";
}

TEST_F(AssessTest, ANeighbourhoodFailureIsAnError) {
  seed(false);
  // Without the table the neighbour query cannot run. The call has to fail rather than answer zero
  // neighbours, which would pass for low risk.
  ASSERT_TRUE(store::execute(conn, "DROP TABLE page_evidence"));
  EXPECT_FALSE(pa::assess(conn, page_with("draft"), "x", {}, {}, std::nullopt));
}

}  // namespace
}  // namespace vellicord
