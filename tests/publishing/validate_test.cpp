// The page check before publishing: code stripping, citation markers, the
// block scan, the wikilink check, every message of the page check, and the
// per-section claim-reference check.

#include "publishing/validate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "evidence/evidence_seed.h"
#include "store/store.h"

namespace vellicord {
namespace {

namespace validate = publishing::validate;
using Messages = std::vector<std::string>;

// Compares the page check's results with exact expected values. Tables of small texts go straight
// to the text functions, which need no database; PageCheckTest then runs the whole check on a
// seeded in-memory store. Messages are held as ordered vectors, so their order is tested as well
// as their wording, while markers come back in an unordered set and are sorted here first. The
// fixture seeds its rows before each test and then loads page p, which check() hands to the
// validator with a text and its citations.
std::vector<std::string> sorted(const std::unordered_set<std::string>& set) {
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

// A line inside a fence becomes an empty line, so the line count is kept. Elsewhere a backtick
// opens a code span and the next one on the same line closes it. Each output line ends in a
// newline even if the input's last line had none, but empty input stays empty.
TEST(StripCodeRegions, BlanksFencesAndInlineCodeLineByLine) {
  struct Case {
    std::string text;
    std::string stripped;
  };
  // The open-span state ends with the line: in the two-line case the first backtick drops the rest
  // of line one, and the backtick on line two opens a new span that drops " c". Three backticks in
  // the middle of a line are no fence; they work as single toggles, which leaves "text  more".
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain\n"},
      {"a `b` c", "a  c\n"},
      {"a``b", "ab\n"},
      {"x `unclosed rest", "x \n"},
      {"l1 `a\nl2 b` c", "l1 \nl2 b\n"},
      {"```\ncode [^1]\n```\nafter", "\n\n\nafter\n"},
      {"  ```py\nx\n  ```\ny\n", "\n\n\ny\n"},
      {"```\nnever closed\nstill code", "\n\n\n"},
      {"text ```inline fence``` more", "text  more\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate::strip_code_regions(c.text), c.stripped) << c.text;
}

// A label runs from "[^" to the next "]" on the same line and is trimmed. Blank labels are
// dropped, repeated ones collapse in the set, and a label without its closing bracket yields
// nothing.
TEST(CollectAllCitationMarkers, TrimmedLabelsOutsideCode) {
  struct Case {
    std::string text;
    std::vector<std::string> markers;
  };
  const std::vector<Case> cases = {
      {"A [^1] and [^ two ] and [^1] again.", {"1", "two"}},
      {"[^] and [^  ]", {}},
      {"[^a\nb]", {}},
      {"[^a [^b]", {"a [^b"}},
      {"[^x]] [^y", {"x"}},
      {"`[^code]` [^real]", {"real"}},
      {"```\n[^fenced]\n```", {}},
      {"[^1]: a definition counts", {"1"}},
      {"[^é]", {"é"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(validate::collect_all_citation_markers(c.text)), c.markers) << c.text;
}

// The limit is 80 bytes, not characters, and the three dots come on top of it: 80 bytes pass
// unchanged, while 81 give the first 80 plus "...".
TEST(SummarizeBlock, CutsLongBlocksAtACharacterBoundary) {
  const std::string eighty(80, 'a');
  EXPECT_EQ(validate::summarize_block(eighty), eighty);
  EXPECT_EQ(validate::summarize_block(eighty + "b"), eighty + "...");
  // Byte 80 falls inside "é" (bytes 79 and 80): the cut moves back to 79.
  const std::string split = std::string(79, 'a') + "é" + "tail";
  EXPECT_EQ(validate::summarize_block(split), std::string(79, 'a') + "...");
  // "€" takes bytes 78..80 here; the cut lands before it.
  EXPECT_EQ(validate::summarize_block(std::string(78, 'a') + "€x"), std::string(78, 'a') + "...");
  // Here "€" takes bytes 77 to 79 and ends exactly at the limit, so it is kept whole and just the
  // "x" is cut.
  EXPECT_EQ(validate::summarize_block(std::string(77, 'a') + "€x"), std::string(77, 'a') + "€...");
}

TEST(BlockScan, ReportsOnlyUncitedSubstantiveBlocks) {
  struct Case {
    std::string name;
    std::string markdown;
    Messages uncited;  // block summaries, in report order
  };
  // This is 100 bytes long, so its summary is the marker "- ", 78 of the x's and the dots.
  const std::string hundred = "- " + std::string(98, 'x');
  // Paragraph lines and table rows are gathered separately. In "| t |" followed by "para", the
  // table is still open when the paragraph starts, and at the end of the text the paragraph is
  // reported before it. A separator row is left out of the summary; an empty cell may stand in
  // one, but a lone colon may not. Front matter without its closing line is read as ordinary text,
  // which gives "--- title: x".
  const std::vector<Case> cases = {
      {"cited paragraph", "Text [^1].", {}},
      {"paragraph lines join", "line one\n  line two  \n\nnext [^1]", {"line one line two"}},
      {"any marker counts", "Text [^uncited-anywhere].", {}},
      {"marker only in inline code", "Text `[^1]` here.", {"Text `[^1]` here."}},
      {"marker only in a fence", "Paragraph.\n```\n[^1]\n```", {"Paragraph."}},
      {"fence text is never checked", "```\nno marker\n```\n\n```\nunclosed", {}},
      {"headings", "# Title\n###### Six\n## Section [^1]", {}},
      {"not headings", "####### Seven\n\n#NoSpace", {"####### Seven", "#NoSpace"}},
      {"footnote definition and continuation",
       "Body [^1].\n\n[^1]: Source note\n    continued line\n\tand a tab line", {}},
      {"continuation survives a blank line", "[^1]: def\n\n    indented after blank", {}},
      {"unindented line ends the footnote", "[^1]: def\nplain line", {"plain line"}},
      {"a heading ends the footnote", "[^1]: def\n# H\n    indented", {"indented"}},
      {"indent without a footnote is a paragraph", "    indented", {"indented"}},
      {"cited table", "| A | B |\n|---|:-:|\n| x [^1] | y |", {}},
      {"uncited table without its separator", "| A | B |\n| --- | --- |\n| x | y |", {"| A | B | | x | y |"}},
      {"separator rows only", "|---|---|\n| :-- | |", {}},
      {"colons alone do not separate", "| : | --- |", {"| : | --- |"}},
      {"a paragraph line does not flush the table", "| t |\npara\n", {"para", "| t |"}},
      {"a table row flushes the paragraph", "para\n| t [^1] |\n", {"para"}},
      {"front matter", "---\ntitle: x\ntags: [a]\n---\nBody [^1]", {}},
      {"unclosed front matter", "---\ntitle: x", {"--- title: x"}},
      {"front matter only on the first line", "Body [^1]\n\n---\nx\n---", {"--- x ---"}},
      {"list items one by one", "- one [^1]\n- two\n* three\n+ four\n12. five\n> quote",
       {"- two", "* three", "+ four", "12. five", "> quote"}},
      {"a list item flushes the paragraph", "para line\n- item [^1]", {"para line"}},
      {"not list items", "-dash\n1.5 ratio", {"-dash 1.5 ratio"}},
      {"carriage returns", "# H\r\nText [^1]\r\n\r\nMore\r\n", {"More"}},
      {"long list item", hundred, {hundred.substr(0, 80) + "..."}},
  };
  for (const auto& c : cases) {
    Messages expected;
    // The table holds bare summaries; the prefix is added here, so a change of wording touches one
    // place.
    for (const auto& s : c.uncited) expected.push_back("uncited substantive block: " + s);
    EXPECT_EQ(validate::uncited_block_messages(c.markdown), expected) << c.name;
  }
}

// With c1 and c2 assigned and c3, c1, c4 referenced, c2 is reported first as not referenced, then
// c3 and c4 as not assigned. The section-wide message comes first, and just when claims are
// assigned but there are no references at all. The order of the references alone is no error.
TEST(ClaimRefsForSection, MessagesInAssignedThenRefOrder) {
  struct Case {
    std::vector<std::string> assigned;
    std::vector<std::string> refs;
    Messages messages;
  };
  const std::vector<Case> cases = {
      {{"c1", "c2"}, {"c2", "c1"}, {}},
      {{}, {}, {}},
      {{"c1", "c2"},
       {},
       {"missing_claim_refs_for_section: s1", "assigned_claim_not_referenced: section s1 missing c1",
        "assigned_claim_not_referenced: section s1 missing c2"}},
      {{"c1", "c2"},
       {"c3", "c1", "c4"},
       {"assigned_claim_not_referenced: section s1 missing c2", "claim_ref_not_assigned: section s1 references c3",
        "claim_ref_not_assigned: section s1 references c4"}},
      {{}, {"c9"}, {"claim_ref_not_assigned: section s1 references c9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate::validate_claim_refs_for_section("s1", c.assigned, c.refs), c.messages);
  }
}

// The status is compared exactly, case included, so "Published" counts as a new page.
TEST(ProposalKind, UpdateOnlyForLivePages) {
  for (const auto& [status, kind] : std::vector<std::pair<std::string, std::string>>{
           {"active", "page-update"},
           {"published", "page-update"},
           {"draft", "page-create"},
           {"candidate", "page-create"},
           {"Published", "page-create"}}) {
    tables::Page page;
    page.status = status;
    EXPECT_EQ(validate::proposal_kind(page), kind) << status;
  }
}

// Page "p" (a candidate) with citeable items e1 (primary, start hint 42), e2
// (shared_primary, its window's start hint 7) and e3 (marked citeable, yet
// with the role "background"); e4 is a weak, non-citeable item of the page; e5 is citeable
// for another page only. Page "other" is titled "Other Page".
class PageCheckTest : public ::testing::Test {
 protected:
  // Rows are added so that each names one that exists already: a window its note, an item its
  // window, a support row its page and item.
  void SetUp() override {
    auto opened = store::open(":memory:");
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a connection
    // that was not opened.
    ASSERT_TRUE(opened) << opened.error().message;
    conn = std::move(*opened);
    testing::EvidenceSeed seed(conn);
    seed.note("n1");
    seed.note("n2");
    seed.window("w1", "n1");
    seed.window("w2", "n2");
    seed.page("p", "Topic");
    seed.page("other", "Other Page");
    seed.item("e1", "w1", 0, "one.", "f1");
    seed.item("e2", "w2", 0, "two.", "f2");
    seed.item("e3", "w1", 1, "three.", "f3");
    seed.item("e4", "w1", 2, "four.", "f4");
    seed.item("e5", "w2", 1, "five.", "f5");
    // The two hints sit in different tables: e1 carries its own, while e2 is expected to come out
    // with the 7 of its window.
    seed.sql("UPDATE evidence_item SET start_hint = 42 WHERE evidence_id = 'e1'");
    seed.sql("UPDATE window_manifest SET start_hint = 7 WHERE window_id = 'w2'");
    seed.support("p", "e1", "primary", "direct_owned_label", 0.9, true);
    seed.support("p", "e2", "shared_primary", "shared_direct_support", 0.8, true);
    // The flag says citeable but the role does not, which is the one way to reach the
    // "non-citeable" message instead of "outside the pack".
    seed.support("p", "e3", "background", "background_context", 0.7, true);
    seed.support("p", "e4", "weak", "weak_label_only", 0.2, false);
    seed.support("other", "e5", "primary", "direct_owned_label", 0.9, true);
    auto page = tables::page_manifest::fetch_by_id(conn, "p");
    ASSERT_TRUE(page && *page);
    page_p = **page;
  }

  // On a database error this records a failure and returns an empty result, so the caller carries
  // on without reading a missing value. It has to use EXPECT, because ASSERT needs a function that
  // returns void.
  validate::PageValidation check(const std::string& markdown, const std::string& citations_json,
                                 const std::optional<std::string>& current = std::nullopt) {
    auto result = validate::validate_page_publish_with_current(conn, page_p, markdown, citations_json, current);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result.value_or(validate::PageValidation{});
  }

  store::Connection conn;
  tables::Page page_p;
};

// Nothing is escaped, so a marker or id with a quote or backslash would break the JSON. Spaces are
// kept, which lets the tests check trimming.
std::string cite(const std::string& marker, const std::string& evidence_id) {
  return R"({"marker":")" + marker + R"(","evidence_id":")" + evidence_id + R"("})";
}

// One row per message of the page check, each a small page text with the
// exact list it yields.
TEST_F(PageCheckTest, EveryMessage) {
  struct Case {
    std::string name;
    std::string markdown;
    std::string citations_json;
    Messages messages;
  };
  const std::string no_entry = " with no matching citations_json entry";
  // A rejected citation does not count as a match, so its marker in the text gets a second
  // message. With a duplicate the first entry stays valid: " 1 " trims to "1", is reported once,
  // and [^1] still has its match. Messages follow the citations in their own order, then unmatched
  // markers in byte order, then uncited blocks, then wikilinks. Empty text ends the check after
  // one message.
  const std::vector<Case> cases = {
      {"a clean page", "# Topic\n\nCited [^1] and [^2].\n\n[^1]: n1\n[^2]: n2",
       "[" + cite("1", "e1") + "," + cite("2", "e2") + "]", {}},
      {"empty text", " \n\t", "[]", {"generated markdown is empty"}},
      {"citations_json not an array", "Text [^1].", R"({"marker":"1"})",
       {"citations_json is invalid JSON: expected an array, got object",
        "markdown contains citation marker 1" + no_entry}},
      {"citation missing a member", "Text [^1].", R"([{"marker":"1"}])",
       {"citations_json is invalid JSON: element 0: missing member \"evidence_id\"",
        "markdown contains citation marker 1" + no_entry}},
      {"empty marker", "Text [^1].", "[" + cite("  ", "e1") + "]",
       {"citation marker must be non-empty", "markdown contains citation marker 1" + no_entry}},
      {"empty evidence id", "Text [^1].", "[" + cite("1", " ") + "]",
       {"citation 1 must reference a non-empty evidence_id", "markdown contains citation marker 1" + no_entry}},
      {"duplicated marker, first stays valid", "Text [^1].", "[" + cite("1", "e1") + "," + cite(" 1 ", "e2") + "]",
       {"citation marker 1 is duplicated"}},
      {"evidence outside the pack", "Text [^1] [^2].", "[" + cite("1", "e4") + "," + cite("2", "e5") + "]",
       {"citation 1 references evidence_id e4 outside the page citeable evidence pack",
        "citation 2 references evidence_id e5 outside the page citeable evidence pack",
        "markdown contains citation marker 1" + no_entry, "markdown contains citation marker 2" + no_entry}},
      {"citeable row with another role", "Text [^1].", "[" + cite("1", "e3") + "]",
       {"citation 1 references non-citeable evidence_id e3 with support role background",
        "markdown contains citation marker 1" + no_entry}},
      {"citation not in the text", "Text [^1].", "[" + cite("1", "e1") + "," + cite("2", "e2") + "]",
       {"citation 2 is present in citations_json but missing from markdown"}},
      {"citation only in code", "Text [^1] `[^2]`.", "[" + cite("1", "e1") + "," + cite("2", "e2") + "]",
       {"citation 2 is present in citations_json but missing from markdown"}},
      {"markers without citations, in byte order", "Text [^b] [^1] [^a].", "[" + cite("1", "e1") + "]",
       {"markdown contains citation marker a" + no_entry, "markdown contains citation marker b" + no_entry}},
      {"uncited block", "Cited [^1].\n\nUncited paragraph.", "[" + cite("1", "e1") + "]",
       {"uncited substantive block: Uncited paragraph."}},
      {"empty citations, one plain paragraph", "Just a paragraph.", "[]",
       {"uncited substantive block: Just a paragraph."}},
      {"broken wikilink quotes the whole body",
       "See [[Missing Page|shown text]], [[Other Page]], [[wiki/other]], [[#local]] [^1].", "[" + cite("1", "e1") + "]",
       {"broken internal wikilink: [[Missing Page|shown text]]"}},
      {"checks in order",
       "Para [^a].\n\nNo marker here.\n\n[[Nowhere]] [^z]",
       "[" + cite("a", "e1") + "," + cite("b", "e1") + "," + cite("", "") + "]",
       {"citation b is present in citations_json but missing from markdown", "citation marker must be non-empty",
        "markdown contains citation marker z" + no_entry, "uncited substantive block: No marker here.",
        "broken internal wikilink: [[Nowhere]]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.markdown, c.citations_json).messages, c.messages) << c.name;

  // The reader's own words follow the prefix for text that is not JSON.
  const auto unreadable = check("Text.", "[{").messages;
  // Two messages are expected: the unreadable JSON and the uncited block "Text.". The size is
  // asserted first because the lines below index the vector.
  ASSERT_EQ(unreadable.size(), 2u);
  EXPECT_EQ(unreadable[0].rfind("citations_json is invalid JSON: ", 0), 0u);
  EXPECT_GT(unreadable[0].size(), std::string("citations_json is invalid JSON: ").size());
  // The JSON library starts its exception texts with this tag, which must not reach the message.
  EXPECT_EQ(unreadable[0].find("[json.exception"), std::string::npos) << unreadable[0];
}

TEST_F(PageCheckTest, ValidatedCitationsCarryThePackInCitationOrder) {
  // Both the marker and the evidence id are given with spaces around them and must come back
  // trimmed. Listing b before a shows that the result keeps the citation order and is not sorted.
  const auto result = check("B [^b] then A [^a].", "[" + cite(" b ", " e2 ") + "," + cite("a", "e1") + "]");
  EXPECT_EQ(result.messages, Messages{});
  EXPECT_EQ(result.citations, (std::vector<protocol::ValidatedCitation>{
                                  {7, "b", "e2", "w2", "raw/n2.md"},
                                  {42, "a", "e1", "w1", "raw/n1.md"},
                              }));
  EXPECT_EQ(result.proposal, (protocol::ProposalIdentity{std::nullopt, "page-create", {}}));
  EXPECT_EQ(result.assessment.metrics.cited_evidence_count, 2u);
  EXPECT_EQ(result.assessment.metrics.source_note_count, 2u);
  EXPECT_EQ(result.assessment.metrics.block_churn_ratio, std::nullopt) << "no current file";

  const auto against_current = check("B [^b].", "[" + cite("b", "e2") + "]", "B [^b].");
  // An empty optional is not equal to 0.0, so this also checks that a ratio was computed once a
  // current text was given.
  EXPECT_EQ(against_current.assessment.metrics.block_churn_ratio, 0.0);
}

// The target is what stands before "|", "#" or "^"; if that is blank, the link is skipped. It may
// match a page's path, with or without ".md", or its title regardless of case and repeated spaces.
// A broken link is reported each time it occurs, trimmed but with its section and display text.
// Front matter is searched here, though the block scan skips it.
TEST_F(PageCheckTest, WikilinkTargets) {
  struct Case {
    std::string markdown;
    Messages messages;
  };
  const std::vector<Case> cases = {
      {"[[wiki/other.md]] [[wiki/other]] [[other   page]] [[Other Page#Section|shown]] [[Other Page^block]]", {}},
      {"[[ ]] [[#heading only]] [[|display]] [[^block]]", {}},
      {"`[[Missing]]` and\n```\n[[Fenced Missing]]\n```", {}},
      {"[[Missing]] then [[ Missing ]] again",
       {"broken internal wikilink: [[Missing]]", "broken internal wikilink: [[Missing]]"}},
      {"[[Missing#Part|Shown]]", {"broken internal wikilink: [[Missing#Part|Shown]]"}},
      {"[[Other Page]] [[unclosed", {}},
      {"---\nlink: \"[[In Front Matter]]\"\n---", {"broken internal wikilink: [[In Front Matter]]"}},
  };
  for (const auto& c : cases) {
    auto messages = validate::broken_wikilink_messages(conn, c.markdown);
    ASSERT_TRUE(messages) << messages.error().message;
    EXPECT_EQ(*messages, c.messages) << c.markdown;
  }
}

TEST_F(PageCheckTest, ADatabaseFailureIsAnError) {
  // The citation list is empty, yet the missing table still has to surface as an error and not as
  // a list of messages.
  ASSERT_TRUE(store::execute(conn, "DROP TABLE page_evidence_support"));
  auto result = validate::validate_page_publish_with_current(conn, page_p, "Text [^1].", "[]", std::nullopt);
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace vellicord
