#include "text/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

namespace vellicord::text {
namespace {

struct LabelCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(NormalizeLabel, Cases) {
  const std::vector<LabelCase> cases = {
      {"blanks around and inside", "  Query   Planner ", "query planner"},
      {"tabs and newlines are white space", "\tQuery\n\r planner\n", "query planner"},
      {"punctuation stays", "Query-Planner", "query-planner"},
      {"vertical tab and form feed are white space", "a\v\fB", "a b"},
      {"other control characters stay", "A\x1f\x7f B", "a\x1f\x7f b"},
      {"empty", "", ""},
      {"white space only", " \t\u3000\u00a0", ""},
      // Word-final capital sigma lower-cases to final sigma U+03C2, others to U+03C3.
      {"final sigma", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"final sigma per word", "\u03a3\u0391\u03a3 \u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2 \u03c3\u03b1\u03c2"},
      // Full lower-casing: dotted capital I becomes i + combining dot above.
      {"length-changing lower case", "\u0130stanbul", "i\u0307stanbul"},
      {"decomposed e-acute composes", "Cafe\u0301", "caf\u00e9"},
      {"composed capital e-acute", "CAF\u00c9", "caf\u00e9"},
      {"no-break spaces collapse", "a\u00a0\u00a0b", "a b"},
      {"ideographic space collapses", "\u3000\u6771\u4eac\u3000 \u30bf\u30ef\u30fc\u3000", "\u6771\u4eac \u30bf\u30ef\u30fc"},
      {"NEL, line separator and thin space", "a\u0085b\u2028c\u2009d", "a b c d"},
      {"zero-width space is not white space", "a\u200bb", "a\u200bb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_label(c.input), c.expected) << c.name;
  }
}

TEST(NormalizeLabel, IsIdempotent) {
  for (const std::string label : {"  Query   Planner ", "\u039f\u0394\u039f\u03a3", "Cafe\u0301 \u3000X"}) {
    const std::string once = normalize_label(label);
    EXPECT_EQ(normalize_label(once), once) << label;
  }
}

TEST(WhiteSpace, SplitAndTrimReturnViewsIntoTheInput) {
  const std::string text = "\u3000ab \xff\u00a0c\td\u2029";
  const auto pieces = split_white_space(text);
  // An invalid byte is not white space: it stays inside a piece.
  EXPECT_EQ(pieces, (std::vector<std::string_view>{"ab", "\xff", "c", "d"}));
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces[0].data() - text.data(), 3);  // after the three bytes of U+3000

  EXPECT_EQ(trim_white_space(text), "ab \xff\u00a0c\td");
  EXPECT_EQ(trim_white_space(" \u00a0 "), "");
  EXPECT_TRUE(split_white_space("").empty());
}

TEST(WhiteSpace, TrimCutsAtCharacterBoundariesAroundIllFormedBytes) {
  struct Case {
    std::string text, trimmed, end_trimmed;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {" \t\n", "", ""},
      {"\u2029a b\u3000\u00a0 ", "a b", "\u2029a b"},
      // A stray lead byte right before a multi-byte space: the space goes,
      // the stray byte stays.
      {"a\xe3\u3000", "a\xe3", "a\xe3"},
      // A truncated sequence at the end is not white space.
      {" a\xe3\x80", "a\xe3\x80", " a\xe3\x80"},
      {"\x80 a \x80", "\x80 a \x80", "\x80 a \x80"},
      // A lead and a trail byte with a space between are two ill-formed
      // bytes, neither of them U+00A0.
      {"\xc2 \xa0", "\xc2 \xa0", "\xc2 \xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(trim_end_white_space(c.text), c.end_trimmed) << c.text;
  }
}

TEST(WhiteSpace, ClassifiesTheWhiteSpaceProperty) {
  for (UChar32 c : {0x09, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << c;
  }
  for (UChar32 c : {0x200b, 0xfeff, 0x180e, 0x61, -1}) {
    EXPECT_FALSE(is_white_space(c)) << c;
  }
}

// The classifiers answer ASCII without ICU; they must agree with ICU's
// properties on every ASCII character.
TEST(Classifiers, AsciiAgreesWithTheUnicodeProperties) {
  for (UChar32 c = 0; c < 0x80; ++c) {
    EXPECT_EQ(is_white_space(c), u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0) << c;
    const bool alnum = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
    EXPECT_EQ(is_alphanumeric(c), alnum) << c;
  }
  EXPECT_TRUE(is_alphanumeric(0xe9));    // é
  EXPECT_TRUE(is_alphanumeric(0x65e5));  // 日
  EXPECT_TRUE(is_alphanumeric(0xbd));    // ½, a number
  EXPECT_FALSE(is_alphanumeric(0x2014)); // em dash
  EXPECT_FALSE(is_alphanumeric(-1));
}

}  // namespace
}  // namespace vellicord::text
