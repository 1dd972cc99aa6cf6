/*
 * Checks how window text becomes evidence items and how those items reach the database. Text is
 * cut into byte ranges, the ranges are trimmed and normalised, and an id and a fingerprint are
 * hashed from the result; the tests follow the same path from segmentation to storage. The pure
 * functions are driven by case tables, while the storage tests seed notes and windows first and
 * compare the stored rows with what build_evidence_items returns. Expected hashes are computed
 * through testing::b3sum_hex, which pins down the hashed layout outside the library.
 */
#include "ingest/evidence_items.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/b3sum.h"
#include "support/store_fixture.h"

namespace vellicord::ingest {
namespace {

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// ---- Segmentation ----

struct SegmentCase {
  const char* name;
  std::string text;
  // Half-open byte ranges into text: "One. Two!" would give 0 to 4 and 5 to 9, and the space at 4
  // belongs to neither.
  Ranges expected;
};

// Offsets count UTF-8 bytes, not characters. In the NBSP case "a." ends at 2, NBSP takes two bytes
// and the ideographic space three, so "b" starts at 2 + 2 + 3 = 7. White space is skipped only
// after a terminator: leading white space stays in the first range, which is why a text of three
// white space characters comes back as 0 to 3.
TEST(SegmentEvidence, CutsAfterTerminatorsAndSkipsTheWhiteSpaceThatFollows) {
  // A terminator closes its segment at once, so runs are not merged: "Why?!" gives 0 to 4 and then
  // "!" alone at 4 to 5, and "3.14" splits inside the number. Zero width space is not skipped, so
  // it opens the next segment at 2.
  const std::vector<SegmentCase> cases = {
      {"empty text", "", {}},
      {"only white space is one segment", " \t\n", {{0, 3}}},
      {"outer white space stays until the terminator", "  Hello   World.  ", {{0, 16}}},
      {"two sentences and a fragment", "One. Two! three", {{0, 4}, {5, 9}, {10, 15}}},
      {"question mark then exclamation mark", "Why?!", {{0, 4}, {4, 5}}},
      {"a lone terminator", ".", {{0, 1}}},
      {"a terminator after white space stands alone", "Hi. !", {{0, 3}, {4, 5}}},
      {"no terminator", "no terminator here", {{0, 18}}},
      {"a terminator needs no space after it", "3.14", {{0, 2}, {2, 4}}},
      {"NBSP and ideographic space are white space", "a.\u00A0\u3000b", {{0, 2}, {7, 8}}},
      {"zero width space is not white space", "a.\u200Bb", {{0, 2}, {2, 6}}},
      {"other punctuation does not end a segment", "a; b: c, d\u2025e", {{0, 14}}},
      {"invalid bytes are characters of their own", "a\xFF. b\xC3", {{0, 3}, {4, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segment_evidence(c.text), c.expected);
  }
}

TEST(SegmentEvidence, EveryListedTerminatorEndsASegment) {
  const std::vector<std::string> terminators = {"!",      ".",      "?",      "\u061F", "\u06D4", "\u0964",
                                                "\u0965", "\u2026", "\u3002", "\uFF01", "\uFF1F"};
  for (const auto& t : terminators) {
    SCOPED_TRACE(t);
    // The expected ends follow from the terminator's byte length, which is one, two or three here.
    // For U+3002, with three bytes, the first segment is 0 to 4, the space sits at 4 and "y" is 5
    // to 6.
    const std::string text = "x" + t + " y";
    EXPECT_EQ(segment_evidence(text), (Ranges{{0, 1 + t.size()}, {2 + t.size(), 3 + t.size()}}));
  }
}

// ---- Normalisation ----

struct NormalizeCase {
  const char* name;
  std::string text;
  std::string expected;
};

// Lower-casing depends on context: a capital sigma at the end of a word takes its final form, also
// before a full stop or white space. The result can be longer than the input, as U+0130 has two
// bytes and becomes i plus U+0307, three bytes. Composition joins e and U+0301 into one character,
// so both spellings give equal text.
TEST(NormalizeEvidenceText, CollapsesWhiteSpaceLowerCasesAndComposes) {
  const std::vector<NormalizeCase> cases = {
      {"outer and inner white space", "  Hello   World.  ", "hello world."},
      {"every kind of white space", "\tTabs\nand\r\nbreaks\u2028too\u0085x\u00A0y\u3000z", "tabs and breaks too x y z"},
      {"white space only", "\u00A0\u3000 \t", ""},
      {"final sigma", "\u039F\u0394\u039F\u03A3.", "\u03BF\u03B4\u03BF\u03C2."},
      {"final sigma at the end of each word", "\u039F\u0394\u039F\u03A3  \u039F\u0394\u039F\u03A3",
       "\u03BF\u03B4\u03BF\u03C2 \u03BF\u03B4\u03BF\u03C2"},
      {"full lower-case mapping may grow the text", "\u0130", "i\u0307"},
      {"decomposed e acute", "CAFE\u0301", "caf\u00E9"},
      {"composed E acute", "CAF\u00C9", "caf\u00E9"},
      {"invalid bytes become replacement characters", "A\xFF", "a\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_evidence_text(c.text), c.expected);
  }
}

// ---- Building items ----

std::string le64(std::uint64_t v) {
  // Least significant byte first and eight bytes wide, so 100 becomes 0x64 followed by seven zero
  // bytes.
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// The length prefix keeps neighbouring fields apart in the hashed bytes; without it "ab" then "c"
// would hash like "a" then "bc".
std::string framed_text(const std::string& s) { return le64(s.size()) + s; }

// The segment covers bytes 0 to 16 of the window, so a start of 100 gives 100 to 116, although the
// trimmed text is only 14 bytes long.
TEST(BuildEvidenceItems, TrimsTheTextAndHashesTheDocumentedFields) {
  const SourceWindow window{"w1", "n1", 100, "  Hello   World.  "};
  const auto items = build_evidence_items(window, 42);
  ASSERT_EQ(items.size(), 1u);
  const EvidenceItem& item = items[0];
  EXPECT_EQ(item.window_id, "w1");
  EXPECT_EQ(item.note_id, "n1");
  EXPECT_EQ(item.ordinal, 0);
  EXPECT_EQ(item.text, "Hello   World.");
  EXPECT_EQ(item.normalized_text, "hello world.");
  EXPECT_EQ(item.start_hint, 100);
  EXPECT_EQ(item.end_hint, 116);
  EXPECT_EQ(item.evidence_item_version, 1);
  EXPECT_EQ(item.created_at, 42);

  // The id covers window id, normalised text, start, end and ordinal, in that order. Changing the
  // order, the framing or the number width would change the ids. The note id, the raw text and
  // created_at are not part of it.
  const std::string id = testing::b3sum_hex(framed_text("w1") + framed_text("hello world.") + le64(100) + le64(116) +
                                            le64(0));
  ASSERT_EQ(id.size(), 64u) << "b3sum did not run";
  EXPECT_EQ(item.evidence_id, id);
  // The fingerprint hashes the bare normalised text, with no length prefix.
  EXPECT_EQ(item.fingerprint, testing::b3sum_hex("hello world."));
}

struct Expected {
  std::int64_t ordinal;
  std::string text;
  std::string normalized;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
};

struct BuildCase {
  const char* name;
  std::string text;
  std::optional<std::int64_t> start_hint;
  std::vector<Expected> expected;
};

// In the second case the space and the ideographic space take 1 + 3 bytes, so "Hi." ends at 7, and
// the unterminated "Yo " runs to 11 although its text loses the last space. White space alone is
// one range for segment_evidence but makes no item here.
TEST(BuildEvidenceItems, PositionsAreTheUntrimmedSegmentsOffsetByTheWindowStart) {
  const std::vector<BuildCase> cases = {
      {"two sentences and a fragment",
       "One. Two! three",
       10,
       {{0, "One.", "one.", 10, 14}, {1, "Two!", "two!", 15, 19}, {2, "three", "three", 20, 25}}},
      {"leading white space is inside the first segment's range",
       " \u3000Hi. Yo ",
       0,
       {{0, "Hi.", "hi.", 0, 7}, {1, "Yo", "yo", 8, 11}}},
      {"a lone terminator is an item", "Why?!", 3, {{0, "Why?", "why?", 3, 7}, {1, "!", "!", 7, 8}}},
      {"no terminator gives one item", "just words", 0, {{0, "just words", "just words", 0, 10}}},
      {"white space only gives none", " \u00A0\u3000\n", 0, {}},
      {"a null window start gives null positions", "A. B", std::nullopt,
       {{0, "A.", "a.", std::nullopt, std::nullopt}, {1, "B", "b", std::nullopt, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto items = build_evidence_items(SourceWindow{"w", "n", c.start_hint, c.text}, 1);
    // Fatal on a mismatch, because the loop below indexes both vectors with the same i.
    ASSERT_EQ(items.size(), c.expected.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].ordinal, c.expected[i].ordinal);
      EXPECT_EQ(items[i].text, c.expected[i].text);
      EXPECT_EQ(items[i].normalized_text, c.expected[i].normalized);
      EXPECT_EQ(items[i].start_hint, c.expected[i].start);
      EXPECT_EQ(items[i].end_hint, c.expected[i].end);
    }
  }
}

// ASSERT macros need a void function, so a missing item is reported with EXPECT and replaced by an
// empty one instead of being read past the end.
EvidenceItem item_at(const SourceWindow& window, std::size_t index) {
  const auto items = build_evidence_items(window, 1);
  EXPECT_GT(items.size(), index);
  return items.size() > index ? items[index] : EvidenceItem{};
}

// A missing start must not hash like a start of 0. Capitals keep the id because the normalised
// text is hashed, and the end stays the same as both spellings have 14 bytes.
TEST(BuildEvidenceItems, IdsDependOnWindowAndPositionFingerprintsOnTextAlone) {
  const EvidenceItem base = item_at({"wa", "n1", 0, "Same sentence."}, 0);
  struct Variant {
    const char* name;
    SourceWindow window;
    std::size_t index;
    bool same_id;
  };
  const std::vector<Variant> variants = {
      {"the same sentence later in another window", {"wb", "n1", 40, "Other. Same sentence."}, 1, false},
      {"another window id only", {"wb", "n1", 0, "Same sentence."}, 0, false},
      {"another start only", {"wa", "n1", 7, "Same sentence."}, 0, false},
      {"no start instead of start 0", {"wa", "n1", std::nullopt, "Same sentence."}, 0, false},
      {"the same sentence in capitals", {"wa", "n1", 0, "SAME SENTENCE."}, 0, true},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    const EvidenceItem other = item_at(v.window, v.index);
    EXPECT_EQ(other.evidence_id == base.evidence_id, v.same_id);
    EXPECT_EQ(other.fingerprint, base.fingerprint);
  }
}

TEST(BuildEvidenceItems, ComposedAndDecomposedTextNormaliseAlike) {
  const auto composed = build_evidence_items({"w", "n", 0, "Caf\u00E9."}, 1);
  const auto decomposed = build_evidence_items({"w", "n", 0, "Cafe\u0301."}, 1);
  ASSERT_EQ(composed.size(), 1u);
  ASSERT_EQ(decomposed.size(), 1u);
  EXPECT_NE(composed[0].text, decomposed[0].text);
  EXPECT_EQ(composed[0].normalized_text, decomposed[0].normalized_text);
  EXPECT_EQ(composed[0].fingerprint, decomposed[0].fingerprint);
  // The decomposed text is one byte longer, so its end position and id differ.
  EXPECT_EQ(decomposed[0].end_hint, *composed[0].end_hint + 1);
  EXPECT_NE(composed[0].evidence_id, decomposed[0].evidence_id);
}

// ---- Persistence ----

class EvidenceItemsStoreTest : public testing::StoreTest {
 protected:
  // end_hint is left NULL, yet the items get end positions, because those come from start_hint
  // plus the byte range in the text.
  void seed_text_window(const std::string& window_id, const std::string& note_id, std::optional<std::int64_t> start,
                        const std::string& text) {
    sql("INSERT INTO window_manifest(window_id, note_id, fingerprint, start_hint, end_hint, text, window_version) "
        "VALUES (?1, ?2, 'fp-' || ?1, ?3, NULL, ?4, 1)",
        window_id, note_id, start, text);
  }

  // Rows come in window and ordinal order, so they can be compared with built items by index or as
  // a whole. The select list has to keep the member order of EvidenceItem, as the members are
  // filled by position.
  std::vector<EvidenceItem> stored_items() {
    std::vector<EvidenceItem> items;
    auto stmt = conn.prepare(
        "SELECT evidence_id, window_id, note_id, ordinal, text, normalized_text, start_hint, end_hint, fingerprint, "
        "evidence_item_version, created_at FROM evidence_item ORDER BY window_id, ordinal");
    EXPECT_TRUE(stmt);
    auto r = stmt->for_each([&](store::Statement& s) {
      items.push_back({s.text(0), s.text(1), s.text(2), s.int64(3), s.text(4), s.text(5), s.optional_int64(6),
                       s.optional_int64(7), s.text(8), s.int64(9), s.int64(10)});
    });
    EXPECT_TRUE(r) << r.error().message;
    return items;
  }

  // Returns the number of items inserted, or -1 on failure, which no expected count can match.
  std::int64_t ensure_note(const std::string& note_id, std::int64_t now) {
    auto r = ensure_evidence_items_for_note(conn, note_id, now);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(-1);
  }

  static std::vector<EvidenceItem> concat(std::vector<EvidenceItem> a, const std::vector<EvidenceItem>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

TEST_F(EvidenceItemsStoreTest, StoresEachWindowsItemsOnceAndWritesNoJournal) {
  seed_note("n1", "raw/a.md");
  seed_note("n2", "raw/b.md");
  seed_text_window("w1", "n1", 0, "Alpha one. Beta two.");
  seed_text_window("w2", "n1", std::nullopt, "Gamma");
  seed_text_window("w3", "n2", 0, "Other note.");

  // Two items from w1 and one from w2. The window of n2 must add nothing, which the comparison
  // with the whole table confirms.
  EXPECT_EQ(ensure_note("n1", 1000), 3);
  const auto expected = concat(build_evidence_items({"w1", "n1", 0, "Alpha one. Beta two."}, 1000),
                               build_evidence_items({"w2", "n1", std::nullopt, "Gamma"}, 1000));
  EXPECT_EQ(stored_items(), expected);

  // A second run finds every item stored and keeps its first created_at.
  EXPECT_EQ(ensure_note("n1", 2000), 0);
  EXPECT_EQ(stored_items(), expected);
  EXPECT_TRUE(journal().empty());
}

TEST_F(EvidenceItemsStoreTest, ChangedWindowTextReplacesOnlyTheItemsThatChanged) {
  seed_note("n1", "raw/a.md");
  seed_text_window("w1", "n1", 0, "Alpha one. Beta two.");
  seed_text_window("w2", "n1", 50, "Kept as is.");
  ASSERT_EQ(ensure_note("n1", 1000), 3);
  const auto before = stored_items();

  sql("UPDATE window_manifest SET text = ?1 WHERE window_id = 'w1'", std::string("Alpha one. Delta four! Five"));
  // "Alpha one." keeps its range 0 to 10 and ordinal 0, so its id and row survive. "Delta four!"
  // and "Five" are the 2 insertions; the removal of "Beta two." is not counted.
  EXPECT_EQ(ensure_note("n1", 2000), 2);

  const auto after = stored_items();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], before[0]);  // "Alpha one." at ordinal 0, created at 1000
  EXPECT_EQ(after[1].text, "Delta four!");
  EXPECT_EQ(after[1].created_at, 2000);
  EXPECT_EQ(after[2].text, "Five");
  EXPECT_EQ(after[2].created_at, 2000);
  EXPECT_EQ(after[3], before[2]);  // w2 untouched
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence_item WHERE normalized_text = 'beta two.'"), 0);

  // A moved window keeps its text but not its positions: every item goes.
  sql("UPDATE window_manifest SET start_hint = 10 WHERE window_id = 'w1'");
  EXPECT_EQ(ensure_note("n1", 3000), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence_item WHERE window_id = 'w1' AND created_at = 3000"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence_item"), 4);
}

TEST_F(EvidenceItemsStoreTest, WindowsAreTakenAsGivenAndCountedTogether) {
  seed_note("n1", "raw/a.md");
  seed_text_window("w1", "n1", 0, "stored text is not read.");
  seed_text_window("w2", "n1", 0, "x");
  const std::vector<SourceWindow> windows = {
      {"w1", "n1", 0, "One. Two."}, {"w2", "n1", 0, " \u3000 "}, {"w1", "n1", 0, "One. Two."}};
  // The windows passed in win over the stored text. w1 gives two items, the white space window
  // none, and the repeated w1 adds nothing, so 2 + 0 + 0 = 2.
  auto inserted = ensure_evidence_items_for_windows(conn, windows, 5);
  ASSERT_TRUE(inserted) << inserted.error().text();
  EXPECT_EQ(*inserted, 2);
  EXPECT_EQ(stored_items(), build_evidence_items(windows[0], 5));
  // A note without windows is not an error: the result is 0, not the helper's -1.
  EXPECT_EQ(ensure_note("absent", 5), 0);
}

}  // namespace
}  // namespace vellicord::ingest
