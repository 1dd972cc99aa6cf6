/*
 * Checks how windowize cuts a note's text into overlapping byte ranges, and which ids,
 * fingerprints and contexts the windows carry. A table gives exact offsets for built texts, while
 * expect_sound_windows holds windows to general rules and serves both that table and the large
 * generated inputs. Offsets are half-open byte positions, not character counts. Expected hashes
 * are put together with le and framed and passed to b3sum_hex, so a change in the hashed byte
 * layout fails here even when the cuts stay right.
 */
#include "ingest/windowize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/b3sum.h"
#include "text/utf8.h"

namespace vellicord::ingest {
namespace {

using namespace std::string_literals;
using Span = std::pair<std::int64_t, std::int64_t>;

// Takes a string_view, so text with NUL bytes has to come in as a std::string such as "x\0"s; a
// plain literal would end at its first NUL.
std::string rep(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A missing hint turns into -1, which no expected span contains, so a window without offsets fails
// the comparison instead of passing for one at 0.
std::vector<Span> spans(const std::vector<tables::WindowEntry>& windows) {
  std::vector<Span> out;
  for (const auto& w : windows) out.emplace_back(w.start_hint.value_or(-1), w.end_hint.value_or(-1));
  return out;
}

// The invariants every windowing must keep, whatever the text.
void expect_sound_windows(std::string_view text, const std::vector<tables::WindowEntry>& windows,
                          const WindowConfig& config) {
  // Empty text must give no windows, and the early return keeps front() and back() below off an
  // empty vector. The ASSERT macros leave only this helper, so the calling test goes on after a
  // fatal failure here.
  if (text.empty()) {
    EXPECT_TRUE(windows.empty());
    return;
  }
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows.front().start_hint, 0);
  EXPECT_EQ(windows.back().end_hint, static_cast<std::int64_t>(text.size()));
  const bool utf8 = text::is_valid_utf8(text);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto& w = windows[i];
    const auto start = static_cast<std::size_t>(*w.start_hint);
    const auto end = static_cast<std::size_t>(*w.end_hint);
    ASSERT_LT(start, end) << "window " << i;
    if (config.max_bytes >= 1) {
      EXPECT_LE(end - start, config.max_bytes) << "window " << i;
    }
    ASSERT_EQ(w.text, text.substr(start, end - start)) << "window " << i;
    EXPECT_TRUE(ids.insert(w.window_id).second) << "window " << i << " repeats an id";
    // A UTF-8 character takes up to 4 bytes, so a smaller limit can force a cut inside one: "é"
    // with max_bytes 1 gives {0, 1} and {1, 2}. In text that is not valid UTF-8 there are no
    // boundaries to keep.
    if (utf8 && config.max_bytes >= 4) {
      EXPECT_TRUE(text::is_char_boundary(text, start)) << "window " << i;
      EXPECT_TRUE(text::is_char_boundary(text, end)) << "window " << i;
    }
    if (i == 0) {
      EXPECT_FALSE(w.context_before.has_value());
      continue;
    }
    const auto& prev = windows[i - 1];
    const auto prev_end = static_cast<std::size_t>(*prev.end_hint);
    // Starts must move forward, or windowing would not end. A start may equal prev_end, as with
    // overlap 0, but not pass it, since the bytes in between would be in no window.
    ASSERT_GT(*w.start_hint, *prev.start_hint) << "window " << i;
    ASSERT_LE(start, prev_end) << "window " << i << " leaves a gap";
    if (config.max_bytes >= 7) {
      ASSERT_GT(end, prev_end) << "window " << i << " nests in its predecessor";
    }
    // The difference cannot wrap, as start <= prev_end was asserted above. An absent optional is
    // unequal to any string, so without overlap both contexts must hold "" and not be missing.
    const std::string shared(text.substr(start, prev_end - start));
    EXPECT_EQ(w.context_before, shared) << "window " << i;
    EXPECT_EQ(prev.context_after, shared) << "window " << i - 1;
  }
  EXPECT_FALSE(windows.back().context_after.has_value());
}

struct BoundsCase {
  const char* name;
  std::string text;
  WindowConfig config;
  std::vector<Span> expected;
};

// A cut goes after the last blank line within max_bytes, else after the last sentence end, else at
// the limit, moved back to a character boundary. A blank line that ends inside the previous window
// does not count: after a cut at 1002 the next window starts at 802, passes over the blank line
// ending at 1002 and takes the sentence end at 3004.
TEST(Windowize, CutsAtParagraphThenSentenceThenHardCut) {
  const std::string a = "a";
  const std::string euro = "\xE2\x82\xAC";            // 3 bytes
  const std::string grin = "\xF0\x9F\x98\x80";        // 4 bytes
  const std::string e_acute = "\xC3\xA9";              // 2 bytes
  const WindowConfig def;
  // The overlap is a share of the window's actual length, rounded down. In the row with two blank
  // lines the cut is at 1000 + 2 + 1998 + 2 = 3002, a fifth of that is 600, and the next window
  // starts at 2402. The 3600 bytes left from there fit into 4000, so that window is the last.
  const std::vector<BoundsCase> cases = {
      {"empty text", "", def, {}},
      {"short text", "hello", def, {{0, 5}}},
      {"exactly max_bytes", rep(a, 4000), def, {{0, 4000}}},
      {"one byte over: hard cut, then a fifth of it as overlap", rep(a, 4001), def, {{0, 4000}, {3200, 4001}}},
      {"after the last blank line, ahead of a later sentence end",
       rep(a, 1000) + "\n\n" + rep(a, 1998) + "\n\n" + rep(a, 500) + ". B" + rep(a, 2497), def,
       {{0, 3002}, {2402, 6002}}},
      {"a single newline is no paragraph break", rep(a, 3000) + "\n" + rep(a, 1500), def,
       {{0, 4000}, {3200, 4501}}},
      {"a blank line straddling the probe's end is not in it", rep(a, 3999) + "\n\n" + rep(a, 1000), def,
       {{0, 4000}, {3200, 5001}}},
      {"sentence end before a capital", rep(a, 3500) + ". T" + rep(a, 1000), def, {{0, 3502}, {2802, 4503}}},
      {"full stop and space before a lower-case letter is no sentence end",
       rep(a, 3500) + ". t" + rep(a, 1000), def, {{0, 4000}, {3200, 4503}}},
      {"the last sentence end wins", rep(a, 1000) + ". A" + rep(a, 1000) + ". B" + rep(a, 2500), def,
       {{0, 2005}, {1604, 4506}}},
      {"a 3-byte character straddling max_bytes stays whole", rep(a, 3999) + euro + rep(a, 1000), def,
       {{0, 3999}, {3200, 5002}}},
      {"a 4-byte character straddling max_bytes stays whole", rep(a, 3998) + grin + rep(a, 1000), def,
       {{0, 3998}, {3199, 5002}}},
      {"a next start inside a character moves forward", rep(a, 3199) + e_acute + rep(a, 801), def,
       {{0, 4000}, {3201, 4002}}},
      {"a blank line inside the overlap is passed over for the hard cut",
       rep("word ", 399) + "\n\n" + rep("lorem ipsum dolor sit amet ", 300), def,
       {{0, 1997}, {1598, 5598}, {4798, 8798}, {7998, 10097}}},
      {"a blank line inside the overlap is passed over for a sentence end beyond it",
       rep(a, 1000) + "\n\n" + rep(a, 2000) + ". Y" + rep(a, 2000), def,
       {{0, 1002}, {802, 3004}, {2564, 5005}}},
      {"overlap 0", rep(a, 4001), {4000, 0.0}, {{0, 4000}, {4000, 4001}}},
      {"negative overlap means none", rep(a, 4001), {4000, -0.3}, {{0, 4000}, {4000, 4001}}},
      {"NaN overlap means none", rep(a, 4001), {4000, std::nan("")}, {{0, 4000}, {4000, 4001}}},
      {"overlap 0.25", rep(a, 4001), {4000, 0.25}, {{0, 4000}, {3000, 4001}}},
      {"overlap 0.5", rep(a, 4001), {4000, 0.5}, {{0, 4000}, {2000, 4001}}},
      {"overlap above 0.5 acts as 0.5", rep(a, 4001), {4000, 0.9}, {{0, 4000}, {2000, 4001}}},
      {"small max_bytes", "abcdefghijklmnopqrstuvwxyz", {10, 0.2}, {{0, 10}, {8, 18}, {16, 26}}},
      {"a cut of 0 becomes 1", e_acute, {1, 0.2}, {{0, 1}, {1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto windows = windowize("raw/note.md", c.text, c.config);
    EXPECT_EQ(spans(windows), c.expected);
    expect_sound_windows(c.text, windows, c.config);
  }
}

// Framing written out by hand, independent of the hasher under test:
// texts as u64 LE length + bytes, integers little-endian.
std::string le(std::uint64_t v, int bytes) {
  std::string out;
  // Lowest byte first, whatever the machine's own order: le(3200, 4) gives 80 0C 00 00. The byte
  // count must not exceed 8, as shifting a 64-bit value by 64 or more is undefined.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
// The length in front keeps joined fields apart: "ab" then "c" and "a" then "bc" give different
// bytes.
std::string framed(std::string_view s) { return le(s.size(), 8) + std::string(s); }

TEST(Windowize, IdsCountOccurrencesAndFingerprintsBindPositions) {
  // Ten paragraphs of 800 bytes: the first two windows both hold five
  // paragraphs, byte for byte, at different places.
  const std::string note_id = "n\0te"s;
  // The windows overlap by 800 bytes, exactly one paragraph, which is what makes the first two
  // line up byte for byte. The third holds just the last 1600 bytes.
  const std::string text = rep(rep("b", 798) + "\n\n", 10);
  const auto windows = windowize(note_id, text, {});
  ASSERT_EQ(spans(windows), (std::vector<Span>{{0, 4000}, {3200, 7200}, {6400, 8000}}));
  ASSERT_EQ(windows[0].text, windows[1].text);

  // The number of earlier windows with the same text: the second repeats the first and gets 1, the
  // third is new and gets 0.
  const std::vector<std::uint32_t> occurrences = {0, 1, 0};
  for (std::size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& w = windows[i];
    // The id covers the occurrence number but no offsets; the fingerprint below covers the offsets
    // but not the number.
    const auto id = testing::b3sum_hex(framed(note_id) + framed(w.text) + le(occurrences[i], 4));
    const auto start = static_cast<std::uint64_t>(*w.start_hint);
    const auto end = static_cast<std::uint64_t>(*w.end_hint);
    const auto fp = testing::b3sum_hex(framed(note_id) + framed(w.text) + le(start, 8) + le(end, 8));
    ASSERT_EQ(id.size(), 64u) << "b3sum did not run";
    EXPECT_EQ(w.window_id, id);
    EXPECT_EQ(w.fingerprint, fp);
    EXPECT_EQ(w.note_id, note_id);
    EXPECT_EQ(w.window_version, 1);
  }
  EXPECT_NE(windows[0].window_id, windows[1].window_id);
  expect_sound_windows(text, windows, {});
}

TEST(Windowize, NulBytesAreOrdinaryBytes) {
  // The s suffix keeps the NULs, so the text has 5 + 2 * 2100 = 4205 bytes. Code that measured it
  // as a C string would stop after "ab".
  const std::string text = "ab\0cd"s + rep("x\0"s, 2100);
  const auto windows = windowize("n", text, {});
  ASSERT_EQ(spans(windows), (std::vector<Span>{{0, 4000}, {3200, 4205}}));
  EXPECT_EQ(windows[0].text.size(), 4000u);
  EXPECT_EQ(windows[0].window_id, testing::b3sum_hex(framed("n") + framed(text.substr(0, 4000)) + le(0, 4)));
  expect_sound_windows(text, windows, {});
}

TEST(Windowize, ContextsAreTheBytesSharedWithNeighbours) {
  const auto one = windowize("n", rep("a", 4000), {});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(one[0].context_before.has_value());
  EXPECT_FALSE(one[0].context_after.has_value());

  const std::string text = rep("0123456789", 400) + "!";
  const auto two = windowize("n", text, {});
  ASSERT_EQ(spans(two), (std::vector<Span>{{0, 4000}, {3200, 4001}}));
  EXPECT_FALSE(two[0].context_before.has_value());
  // The second window starts at 4000 - 800 = 3200, so both neighbours must report the same bytes
  // from 3200 to 4000.
  EXPECT_EQ(two[0].context_after, text.substr(3200, 800));
  EXPECT_EQ(two[1].context_before, text.substr(3200, 800));
  EXPECT_FALSE(two[1].context_after.has_value());

  // No overlap: neighbours share nothing, and the contexts say so.
  const auto apart = windowize("n", text, {4000, 0.0});
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_EQ(apart[0].context_after, "");
  EXPECT_EQ(apart[1].context_before, "");
}

TEST(Windowize, SameTextGivesSameWindowsAndAnEditKeepsTheWindowsBeforeIt) {
  // head has 6004 bytes. The first window ends at 3002 and the second runs from 2402 to 6004, so
  // their texts and contexts lie wholly in head. The third starts at 6004 - 720 = 5284 and is the
  // one that holds the edited tail.
  const std::string head = rep("a", 3000) + "\n\n" + rep("b", 3000) + "\n\n";
  const auto before = windowize("n", head + rep("c", 3000), {});
  EXPECT_EQ(windowize("n", head + rep("c", 3000), {}), before);
  const auto after = windowize("n", head + rep("d", 3000), {});
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_NE(after[2].window_id, before[2].window_id);
}

// A seed gives the same text on every platform, since the standard fixes mt19937's output and the
// draws use % instead of a library distribution. The result can pass size by part of one word and
// separator, which the 16 extra reserved bytes cover.
std::string random_text(std::size_t size, std::uint32_t seed, bool breaks, bool multibyte) {
  std::mt19937 rng(seed);
  // "e.g." followed by "Mr." puts a full stop and a space before a capital, so even texts without
  // breaks contain sentence ends.
  const std::vector<std::string> plain = {"lorem", "ipsum", "dolor", "sit", "amet", "e.g.", "Mr."};
  const std::vector<std::string> wide = {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE6\x97\xA5"};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    // One roll decides both word and separator: of 100 values 2 give a blank line, 4 a sentence
    // end and 4 a newline. With multibyte on, these low rolls also pick a wide word, so breaks
    // then follow wide words only.
    const auto roll = rng() % 100;
    if (multibyte && roll < 30) {
      out += wide[rng() % wide.size()];
    } else {
      out += plain[rng() % plain.size()];
    }
    if (breaks && roll < 2) {
      out += "\n\n";
    } else if (breaks && roll < 6) {
      out += ". The ";
    } else if (breaks && roll < 10) {
      out += "\n";
    } else {
      out += " ";
    }
  }
  return out;
}

TEST(Windowize, LargeAndOddTextsKeepEveryInvariant) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"5 MB without line breaks", random_text(5'000'000, 1, false, false)},
      {"5 MB with paragraphs, sentences and lines", random_text(5'000'000, 2, true, false)},
      {"5 MB of mixed-width characters", random_text(5'000'000, 3, true, true)},
      {"a blank line every three bytes", rep("a\n\n", 20'000)},
      {"a sentence end every four bytes", rep("a. B", 20'000)},
      {"NUL bytes throughout", rep("\0\0\0a"s, 20'000)},
      {"continuation bytes only", std::string(20'000, '\x80')},
  };
  const WindowConfig config;
  // No offsets are listed for these texts, so the general rules are the whole test. The row of
  // continuation bytes is not valid UTF-8 and skips the boundary checks, but sizes, order, ids and
  // contexts still count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_sound_windows(c.text, windowize("n", c.text, config), config);
  }
}

}  // namespace
}  // namespace vellicord::ingest
