/*
 * Checks how a note's text is turned into an annotation and how that annotation is stored. The
 * first half feeds Markdown to annotate and compares headings, links, tags, lists, code fences and
 * front matter, including very deep nesting. The second half passes annotations to the upsert and
 * reads back the table and the journal. The upsert needs an existing note, and it takes part in a
 * transaction the caller has open.
 */
#include "ingest/annotate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/store_fixture.h"
#include "tables/note_annotation.h"

namespace vellicord::ingest {
namespace {

// One input and its full expected result. Parts that are not the point of a case are listed too,
// so a side effect on them is noticed.
struct AnnotateCase {
  const char* name;
  std::string text;
  // Compared as text, so spaces and escapes must be exactly what the JSON dump gives: no spaces
  // between tokens, and null when there is no front matter.
  std::string json;  // the expected annotation's JSON form
};

// Each case is checked through the annotation's JSON form, which is also the
// form stored and journalled, so key order and nulls are checked with it.
TEST(AnnotateTest, Cases) {
  // Two results worth tracing. In the CRLF case the cut after four bytes takes the dashes and the
  // carriage return, so the front matter starts with the line feed; the carriage return before the
  // closing line stays at its end. In the list case the pieces "a ", "b" and "after" are joined
  // with nothing between them, which gives "a bafter"; "Setextline" loses its line break the same
  // way.
  const std::vector<AnnotateCase> cases = {
      {"empty text", "",
       R"({"headings":[],"links":[],"tags":[],"lists":[],"code_fences":[],"frontmatter":null})"},
      {"front matter with one key line, then a heading: the heading's # is no tag",
       "---\ntitle: Note\n---\n# Heading\n",
       R"({"headings":["Heading"],"links":[],"tags":[],"lists":[],"code_fences":[],"frontmatter":"title: Note"})"},
      {"CRLF front matter is cut after the first four bytes; the body follows the closing line",
       "---\r\ntitle: x\r\n---\r\n#first tag\r\n",
       R"({"headings":[],"links":[],"tags":["first"],"lists":[],"code_fences":[],"frontmatter":"\ntitle: x\r"})"},
      {"closing without a line break: front matter, but the body is the whole text",
       "---\na: 1\n---",
       R"({"headings":["a: 1"],"links":[],"tags":[],"lists":[],"code_fences":[],"frontmatter":"a: 1"})"},
      {"a later LF closing wins over an earlier CRLF closing",
       "---\na\n---\r\nb\n---\n#c",
       R"({"headings":[],"links":[],"tags":["c"],"lists":[],"code_fences":[],"frontmatter":"a\n---\r\nb"})"},
      {"no closing line: no front matter, the opening is a thematic break",
       "---\nno closing #t\n",
       R"({"headings":[],"links":[],"tags":["t"],"lists":[],"code_fences":[],"frontmatter":null})"},
      {"three dashes alone are too short for front matter", "---",
       R"({"headings":[],"links":[],"tags":[],"lists":[],"code_fences":[],"frontmatter":null})"},
      {"tags: after space, tab or newline; not mid-word, not starting with a digit; repeats kept",
       "#start #1 a#b x\t#tab #a-b/c_d.end ##h #tag\n#tag",
       R"({"headings":[],"links":[],"tags":["start","tab","a-b/c_d","tag","tag"],"lists":[],"code_fences":[],)"
       R"("frontmatter":null})"},
      {"a # word inside a fence is not a tag; an unclosed fence hides the rest",
       "```\n#fenced\n```\n#open\n```\n#unclosed\n",
       R"({"headings":[],"links":[],"tags":["open"],"lists":[],"code_fences":[{"language":null,)"
       R"("content":"#fenced\n"},{"language":null,"content":"#unclosed\n"}],"frontmatter":null})"},
      {"a fence line must begin at column 0 to hide tags, though CommonMark still sees the block",
       " ```\n#shown\n ```\n",
       R"({"headings":[],"links":[],"tags":["shown"],"lists":[],"code_fences":[{"language":null,)"
       R"("content":"#shown\n"}],"frontmatter":null})"},
      {"wikilinks first (alias cut, trimmed, empty dropped), then Markdown link destinations",
       "[md](http://x) <http://auto> ![img](i.png) [[Target|alias]] [[ spaced ]] [[|x]] [[a]b]] [[open",
       R"({"headings":[],"links":["Target","spaced","a]b","http://x","http://auto"],"tags":[],"lists":[],)"
       R"("code_fences":[],"frontmatter":null})"},
      {"headings keep plain text only: inline code adds nothing",
       "# `code`\n\n## A *b* `c` [d](u)\n\nSetext\nline\n===\n",
       R"({"headings":["A b  d","Setextline"],"links":["u"],"tags":[],"lists":[],"code_fences":[],)"
       R"("frontmatter":null})"},
      {"code blocks: empty fence, info string, indented block",
       "```\n```\n\n```py linenos\nprint()\n```\n\n    indented\n",
       R"({"headings":[],"links":[],"tags":[],"lists":[],"code_fences":[{"language":null,"content":""},)"
       R"({"language":"py linenos","content":"print()\n"},{"language":null,"content":"indented\n"}],)"
       R"("frontmatter":null})"},
      {"list items: own text only, inner items before their parent, empty items dropped",
       "- a *b*\n  - inner\n    1. deepest\n\n  after\n- `only code`\n- last\n",
       R"({"headings":[],"links":[],"tags":[],"lists":["deepest","inner","a bafter","last"],"code_fences":[],)"
       R"("frontmatter":null})"},
      {"a code block inside an item counts as the item's text",
       "- item\n\n  ```\n  code\n  ```\n",
       R"({"headings":[],"links":[],"tags":[],"lists":["itemcode\n"],"code_fences":[{"language":null,)"
       R"("content":"code\n"}],"frontmatter":null})"},
      {"HTML blocks and inline HTML are not text", "<div>\nhtml\n</div>\n\n- <b>x</b>y\n",
       R"({"headings":[],"links":[],"tags":[],"lists":["xy"],"code_fences":[],"frontmatter":null})"},
  };
  for (const auto& c : cases) {
    // All cases share one assertion, so the name is what tells them apart in a failure. The check
    // is not fatal, and the remaining cases still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json(annotate(c.text)).dump(), c.json);
  }
}

// Deep nesting must neither crash nor lose the innermost item's text.
TEST(AnnotateTest, DeeplyNestedInputIsAnnotated) {
  // One line of half a million nested list items, about a megabyte. Code that made a call per
  // level could run out of stack here.
  std::string lists;
  for (int i = 0; i < 500000; ++i) lists += "- ";
  lists += "deep #t";
  const auto nested = annotate(lists);
  // The outer items have no text of their own and are dropped as empty, so one entry remains.
  EXPECT_EQ(nested.lists, std::vector<std::string>{"deep #t"});
  EXPECT_EQ(nested.tags, std::vector<std::string>{"t"});

  std::string quotes;
  for (int i = 0; i < 500000; ++i) quotes += "> ";
  quotes += "[x](deep)\n";
  // After the deep quote come 2000 lines whose quote depth runs from 0 to 99 and starts over, each
  // with a list item holding a wikilink.
  for (int line = 0; line < 2000; ++line) quotes += std::string(line % 100, '>') + " - [[w]]\n";
  const auto quoted = annotate(quotes);
  // The 2000 wikilinks plus the one Markdown link; repeated targets are kept. Wikilinks are listed
  // before Markdown destinations, so "deep" comes last although it stands first in the text.
  EXPECT_EQ(quoted.links.size(), 2001u);
  EXPECT_EQ(quoted.links.front(), "w");
  EXPECT_EQ(quoted.links.back(), "deep");
}

}  // namespace
}  // namespace vellicord::ingest

namespace vellicord::tables {
namespace {

using store::Statement;
using store::Transaction;
using store::WriteError;

// Reads stored annotations back as plain column values, so the tests see the text in the table and
// not a parsed form of it.
class UpsertAnnotationTest : public testing::StoreTest {
 protected:
  struct Row {
    std::string headings, links, tags, lists, code_fences;
    // Empty when the column is NULL, which is how a note without front matter is stored; the list
    // columns hold "[]" instead.
    std::optional<std::string> frontmatter;
    std::int64_t annotation_version;
    // Lets EXPECT_EQ compare whole vectors of rows, so an extra or missing row fails as well as a
    // wrong value.
    bool operator==(const Row&) const = default;
    // Found by gtest through the argument's type and used in failure messages. A NULL front matter
    // is printed as null.
    friend void PrintTo(const Row& r, std::ostream* os) {
      *os << "{" << r.headings << ", " << r.links << ", " << r.tags << ", " << r.lists << ", " << r.code_fences
          << ", " << r.frontmatter.value_or("null") << ", " << r.annotation_version << "}";
    }
  };

  std::vector<Row> rows(const std::string& note_id) {
    std::vector<Row> out;
    // The order of the columns must match the fields of Row, since they are read by position.
    // Result columns count from 0, while the bound parameter counts from 1.
    auto stmt = conn.prepare(
        "SELECT headings, links, tags, lists, code_fences, frontmatter, annotation_version FROM note_annotation "
        "WHERE note_id = ?1");
    EXPECT_TRUE(stmt);
    stmt->bind(1, note_id);
    EXPECT_TRUE(stmt->for_each([&](Statement& s) {
      out.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.optional_text(5), s.int64(6)});
    }));
    return out;
  }
};

TEST_F(UpsertAnnotationTest, InsertsThenReplacesAndJournals) {
  // The note has to exist first; without it the upsert fails with a foreign key error, as the last
  // test shows.
  seed_note("n1", "raw/n1.md");
  // One note that fills every column. The wikilink W is listed before u though it comes later in
  // the text, and the list item keeps the wikilink and the tag as they were typed.
  const auto first = ingest::annotate("---\nk: v\n---\n# H\n- [x](u) [[W|w]] #t\n\n```py\ncode\n```\n");
  ASSERT_TRUE(tables::note_annotation::upsert(conn, "n1", first, 1));
  EXPECT_EQ(rows("n1"), (std::vector<Row>{{R"(["H"])", R"(["W","u"])", R"(["t"])", R"(["x [[W|w]] #t"])",
                                           R"([{"language":"py","content":"code\n"}])", "k: v", 1}}));

  const auto second = ingest::annotate("plain text");
  ASSERT_TRUE(tables::note_annotation::upsert(conn, "n1", second, 2));
  // Nothing of the first annotation is left: the lists are empty, the front matter is NULL and the
  // version is 2. There is still one row.
  EXPECT_EQ(rows("n1"), (std::vector<Row>{{"[]", "[]", "[]", "[]", "[]", std::nullopt, 2}}));

  // The journalled form puts the note id in front of the annotation's fields and the version after
  // them.
  const std::string first_json =
      R"({"note_id":"n1","headings":["H"],"links":["W","u"],"tags":["t"],"lists":["x [[W|w]] #t"],)"
      R"("code_fences":[{"language":"py","content":"code\n"}],"frontmatter":"k: v","annotation_version":1})";
  const std::string second_json =
      R"({"note_id":"n1","headings":[],"links":[],"tags":[],"lists":[],"code_fences":[],"frontmatter":null,)"
      R"("annotation_version":2})";
  // The second entry is an update, but it has no before value although a row was replaced.
  EXPECT_EQ(journal(), (std::vector<testing::JournalRow>{
                           {"annotation", "n1", "insert", std::nullopt, first_json, std::nullopt},
                           {"annotation", "n1", "update", std::nullopt, second_json, std::nullopt},
                       }));
}

TEST_F(UpsertAnnotationTest, WritesInsideTheCallersTransaction) {
  seed_note("n1", "raw/n1.md");
  {
    // The guard rolls back when it leaves the block without a commit, and that is what the counts
    // after the block rely on.
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tables::note_annotation::upsert(conn, "n1", ingest::annotate("# H"), 1));
    // The upsert must not commit by itself, or the caller could no longer take the write back.
    EXPECT_TRUE(conn.in_transaction());
  }  // not committed
  // Both the annotation and its journal row are gone, so the two were written in the same
  // transaction.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_annotation"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc"), 0);
}

TEST_F(UpsertAnnotationTest, Failures) {
  auto unknown = tables::note_annotation::upsert(conn, "missing", ingest::annotate("# H"), 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, WriteError::Kind::ForeignKey);

  seed_note("n1", "raw/n1.md");
  // Filled by hand to get a tag that cannot be encoded: the byte ff does not occur in valid UTF-8,
  // and the JSON library refuses to write such a string.
  Annotation bad;
  bad.tags = {"\xff"};
  auto unencodable = tables::note_annotation::upsert(conn, "n1", bad, 1);
  ASSERT_FALSE(unencodable);
  // Reported as an error value of its own kind, so the caller can tell it from a missing note.
  EXPECT_EQ(unencodable.error().kind, WriteError::Kind::Json);
  // Covers both failed calls: neither the unknown note nor the bad tag left a row or a journal
  // entry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_annotation"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc"), 0);
}

}  // namespace
}  // namespace vellicord::tables
