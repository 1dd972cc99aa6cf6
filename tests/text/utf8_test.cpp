#include "text/utf8.h"

#include <gtest/gtest.h>

namespace vellicord::text {
namespace {

TEST(Utf8, WellFormedness) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii that is longer than eight bytes", true},
      {std::string("nul\0inside", 10), true},
      {"é ñ € 𝄞 你好", true},
      {"\xc3", false},                  // truncated two-byte sequence
      {"\xc0\xaf", false},              // overlong "/"
      {"\xe0\x80\xaf", false},          // overlong three-byte
      {"\xed\xa0\x80", false},          // surrogate U+D800
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xf0\x9f\x98", false},          // truncated four-byte
      {"abcdefgh\xff", false},          // bad byte after the fast path
      {"\x80", false},                  // lone continuation
      {"\xef\xbf\xbf", true},           // U+FFFF
      {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, CharBoundaries) {
  const std::string s = "aé€";  // a | c3 a9 | e2 82 ac
  const bool expected[] = {true, true, false, true, false, false, true};
  for (std::size_t i = 0; i <= s.size(); ++i) EXPECT_EQ(is_char_boundary(s, i), expected[i]) << i;
  EXPECT_FALSE(is_char_boundary(s, s.size() + 1));
}

}  // namespace
}  // namespace vellicord::text
