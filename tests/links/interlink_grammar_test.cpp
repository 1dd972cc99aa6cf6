/*
 * Checks the text rules that links rest on: how wikilinks are parsed, which byte spans are closed
 * to edits, when a span or region id is accepted, and how words are counted. Parsing and
 * protection are separate steps: parse_wikilinks also returns links inside code, and
 * non_link_protected_spans reports the code around them, so a caller needs both to know whether a
 * link may be touched. Offsets are half-open byte positions, so an accented letter moves them by
 * two and a Japanese one by three.
 */
#include "links/interlink_grammar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vellicord::interlink {
namespace {

// Each expected link is {target, display, start, end}, and the range takes in the brackets: "see
// [[Query Planner]]." gives 4 to 4 + 2 + 13 + 2 = 21.
struct LinkCase {
  const char* name;
  std::string text;
  std::vector<WikiLink> links;
};

TEST(WikilinkGrammar, ParsesLinksByTheTable) {
  // The first bar splits target from display even after a backslash, so the backslash stays at the
  // end of the target.
  const std::string table = "| a | [[wiki/x.md\\|X]] |\n";
  // The first closer after an opener ends the link, and openers in between are plain text: "[[a
  // [[b]]" is one link to "a [[b", while "[[[x]]]" ends at 6 and leaves the last bracket outside.
  const std::vector<LinkCase> cases = {
      {"plain target", "see [[Query Planner]].", {{"Query Planner", std::nullopt, 4, 21}}},
      {"display text", "[[wiki/a.md|A page]]", {{"wiki/a.md", "A page", 0, 20}}},
      {"white space trimmed", "[[  a  |  b  ]]", {{"a", "b", 0, 15}}},
      {"blank display is absent", "[[a| ]]", {{"a", std::nullopt, 0, 7}}},
      {"empty target keeps display", "[[|x]]", {{"", "x", 0, 6}}},
      {"second bar stays in display", "[[a|b|c]]", {{"a", "b|c", 0, 9}}},
      {"heading and block reference",
       "[[a#Intro]] [[b^blk|B]]",
       {{"a#Intro", std::nullopt, 0, 11}, {"b^blk", "B", 12, 23}}},
      {"escaped pipe in a table is no escape", table, {{"wiki/x.md\\", "X", 6, 22}}},
      {"empty and blank are no links", "[[]] [[ ]] [[\t]]", {}},
      {"unterminated opener ends the scan", "[[a]] [[b and more", {{"a", std::nullopt, 0, 5}}},
      {"unterminated then a closer later", "[[a [[b]]", {{"a [[b", std::nullopt, 0, 9}}},
      {"nested brackets", "[[[x]]]", {{"[x", std::nullopt, 0, 6}}},
      {"closer before opener", "]] [[a]]", {{"a", std::nullopt, 3, 8}}},
      {"inside inline code still parsed", "`[[a]]`", {{"a", std::nullopt, 1, 6}}},
      {"multi-byte title", "x [[Café Ñandú|日本]] y", {{"Café Ñandú", "日本", 2, 26}}},
      {"unicode white space trimmed", "[[\u00a0a\u3000]]", {{"a", std::nullopt, 0, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_wikilinks(c.text), c.links);
  }
}

TEST(WikilinkGrammar, BaseTargetDropsHeadingAndBlock) {
  // The target is cut at whichever of # and ^ comes first, then trimmed, so "a^b#c" gives "a".
  // When nothing is left the result is absent, not an empty string.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"wiki/a.md", "wiki/a.md"},   {"wiki/a.md#Intro", "wiki/a.md"}, {"wiki/a.md^block", "wiki/a.md"},
      {"a^b#c", "a"},               {" a #x", "a"},                   {"#Intro", std::nullopt},
      {"", std::nullopt},           {"^b", std::nullopt},             {"日本#章", "日本"},
  };
  for (const auto& [target, base] : cases) EXPECT_EQ(wikilink_base_target(target), base) << target;
}

// Expected spans are sorted by start, then by end, and are not merged, so overlapping rules each
// leave an entry of their own.
struct SpanCase {
  const char* name;
  std::string text;
  std::vector<Span> spans;  // everything protected but links
};

TEST(ProtectedSpans, CodeAndFootnotesByTheTable) {
  // In the first row the backticks sit at 2, 3, 4, 12, 13 and 14. Paired in order they give {2,
  // 4}, {4, 13} and {13, 15}, beside the fence itself, {2, 16}, which takes in the newline of its
  // closing line.
  const std::vector<SpanCase> cases = {
      // The backticks of fence lines pair up as inline code too.
      {"fenced block with its closing line", "a\n```\n[[x]]\n```\nb\n", {{2, 4}, {2, 16}, {4, 13}, {13, 15}}},
      {"indented fence", "  ```c\nx\n  ```\n", {{0, 15}, {2, 4}, {4, 12}, {12, 14}}},
      {"unclosed fence runs to the end", "a\n```\nx [[y]]\n", {{2, 4}, {2, 14}}},
      {"inline code", "a `[[b]]` c", {{2, 9}}},
      {"unclosed backtick yields nothing", "a ` b", {}},
      {"double backticks are two spans", "``x``", {{0, 2}, {3, 5}}},
      {"footnote reference", "x[^1] y", {{1, 5}}},
      {"footnote reference stops at a line end", "x[^1\n] y", {}},
      {"definition with continuation and blank line", "[^1]: a\n    more\n\nnext\n", {{0, 4}, {0, 18}}},
      {"two definitions", "[^1]: a\n[^2]: b\ntext", {{0, 4}, {0, 8}, {8, 12}, {8, 16}}},
      {"definition also holds a reference", " [^n]: x", {{0, 8}, {1, 5}}},
      {"marker without colon is no definition", "[^1] a\nb", {{0, 4}}},
      {"front matter", "---\ntitle: [[a]]\n---\nbody", {{0, 21}}},
      {"front matter needs its closing line", "---\ntitle: x\nbody", {}},
      {"front matter only at the start", "a\n---\nb\n---\n", {}},
      {"html comment", "a <!-- [[x]] --> b", {{2, 16}}},
      {"unclosed comment runs to the end", "a <!-- b", {{2, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(non_link_protected_spans(c.text), c.spans);
  }
}

TEST(ProtectedSpans, MarkdownLinksByTheTable) {
  // One stretch of text can match several rules: in the last row the definition line gives {0, 17}
  // with its newline, the label {2, 5} and the URL {7, 16}.
  const std::vector<SpanCase> cases = {
      {"inline link: text and destination", "[a](u) b", {{0, 6}}},
      {"image", "x ![a](u)", {{2, 9}}},
      {"reference link", "[a][r] b", {{0, 6}}},
      {"nested brackets", "[a [b] c](u)", {{0, 12}}},
      {"a destination cut short leaves the text", "x [a](u", {{2, 5}}},
      {"text in single brackets", "the [Settings] pane", {{4, 14}}},
      {"wikilinks and footnotes are not Markdown links", "[[w]] [^1] [x]", {{6, 10}, {11, 14}}},
      {"brackets do not span lines", "a [b\nc](u)", {}},
      {"autolink", "<https://a.b/c> d", {{0, 15}}},
      {"angle brackets without a scheme", "<not a link>", {}},
      {"bare URL to the next white space", "see https://a.b/c. then", {{4, 18}}},
      {"www address", "www.example.org/x y", {{0, 17}}},
      {"reference definition line", "  [r]: https://x\nnext", {{0, 17}, {2, 5}, {7, 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(non_link_protected_spans(c.text), c.spans);
  }
  // The brackets that count are the byte before start and the byte at end. With start 0 there is
  // no byte before, so only the end can touch one.
  EXPECT_TRUE(borders_bracket("[Settings pane", 1, 9));
  EXPECT_TRUE(borders_bracket("Settings] pane", 0, 8));
  EXPECT_FALSE(borders_bracket("(Settings) pane", 1, 9));
}

TEST(ProtectedSpans, LinksPassedInAreProtectedAndSorted) {
  // The link at 4 has to land between the code at 0 and the footnote at 10, so appending the links
  // after the other spans would fail here.
  const std::string text = "`c` [[a]] [^1]";
  EXPECT_EQ(protected_spans(text, parse_wikilinks(text)), (std::vector<Span>{{0, 3}, {4, 9}, {10, 14}}));
}

TEST(SpanChecks, EditableSpan) {
  // The link lies at 6 to 14, the code at 15 to 21 and "café" starts at 22. Its last letter takes
  // bytes 25 and 26, so a span that ends at 26 splits it.
  const std::string text = "plain [[link]] `code` café end";
  const std::size_t cafe = text.find("café");
  struct Case {
    std::size_t start, end;
    bool links_editable;
    std::optional<std::string_view> error;
  };
  // An empty, reversed or overlong range, or one that splits a character, is an invalid span and
  // not a protected one. links_editable opens links only: {10, 17} is still refused because it
  // reaches into the code at 15.
  const std::vector<Case> cases = {
      {0, 5, false, std::nullopt},
      {3, 3, false, kSpanInvalid},
      {5, 3, false, kSpanInvalid},
      {0, text.size() + 1, false, kSpanInvalid},
      {cafe, cafe + 4, false, kSpanInvalid},  // inside "é"
      {cafe, cafe + 5, false, std::nullopt},
      {6, 14, false, kSpanProtected},
      {6, 14, true, std::nullopt},
      {10, 17, true, kSpanProtected},  // reaches into the code span
      {14, 15, false, std::nullopt},   // ends where the code span starts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << ".." << c.end << " links_editable=" << c.links_editable);
    const Check check = validate_editable_span(text, c.start, c.end, c.links_editable);
    // The error is read only once the check is known to have failed; in the other branch the
    // streamed text is evaluated only when the assertion fails.
    if (c.error) {
      ASSERT_FALSE(check);
      EXPECT_EQ(check.error(), *c.error);
    } else {
      EXPECT_TRUE(check) << check.error();
    }
  }
}

TEST(SpanChecks, WikilinkSpan) {
  // All four links parse, so the last three are refused for what surrounds them: inline code, a
  // fence and a footnote definition.
  const std::string text = "[[a]] `[[b]]`\n```\n[[c]]\n```\n[^1]: [[d]]\n";
  const std::size_t c = text.find("[[c]]");
  const std::size_t d = text.find("[[d]]");
  struct Case {
    std::size_t start, end;
    std::optional<std::string_view> error;
  };
  // The range must match one whole link, brackets included, so {0, 4} and {1, 5} fail although
  // both lie within [[a]].
  const std::vector<Case> cases = {
      {0, 5, std::nullopt},
      {0, 4, kNotAWikilink},
      {1, 5, kNotAWikilink},
      {5, 4, kWikilinkSpanInvalid},
      {0, text.size() + 2, kWikilinkSpanInvalid},
      {7, 12, kSpanProtected},  // inline code
      {c, c + 5, kSpanProtected},
      {d, d + 5, kSpanProtected},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.start << ".." << k.end);
    const Check check = validate_wikilink_span(text, k.start, k.end);
    if (k.error) {
      ASSERT_FALSE(check);
      EXPECT_EQ(check.error(), *k.error);
    } else {
      EXPECT_TRUE(check) << check.error();
    }
  }
}

TEST(SpanChecks, RegionIds) {
  // Ids must match character for character: a trailing space, a leading zero or a missing page id
  // is a mismatch even where the numbers agree.
  EXPECT_TRUE(validate_region_id("l:3:9", "l", 3, 9));
  EXPECT_TRUE(validate_region_id("m:3:9:p1", "m", 3, 9, "p1"));
  EXPECT_EQ(validate_region_id("l:3:9 ", "l", 3, 9).error(), kRegionIdMismatch);
  EXPECT_EQ(validate_region_id("m:3:9", "m", 3, 9, "p1").error(), kRegionIdMismatch);
  EXPECT_EQ(validate_region_id("l:03:9", "l", 3, 9).error(), kRegionIdMismatch);
  EXPECT_EQ(link_region_id(3, 9), "l:3:9");
  EXPECT_EQ(mention_region_id(3, 9, "p1"), "m:3:9:p1");
}

TEST(WordCount, CountsPiecesWithALetterOrDigit) {
  // Pieces are split at white space only, Unicode spaces included, so "one,two" and "[[x|y]]"
  // count as one word each, while a lone "-" counts as none.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},          {"a - b", 2},           {"| -- |", 0},       {"one,two three.", 2},
      {"42 ½", 2},      {"日本語 テキスト", 2}, {"a\u00a0b\u3000c", 3}, {"  lead and trail  ", 3},
      {"[[x|y]]", 1},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(word_count(text), count) << text;
}

}  // namespace
}  // namespace vellicord::interlink
