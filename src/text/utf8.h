#pragma once
// UTF-8 well-formedness (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF) and character-boundary tests on byte offsets.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vellicord::text {

bool is_valid_utf8(std::string_view bytes);

// The length of the sequence starting at p (before end) when it is a
// well-formed one of two to four bytes, else 0. For loops that walk bytes
// themselves and take ASCII on their own.
inline std::size_t utf8_sequence_length(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t c = *p;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;       // no overlong forms
    else if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;       // no overlong forms
    else if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return len;
}

// True when `offset` is 0, the size, or the start of a character in
// well-formed `text` (i.e. not a continuation byte).
bool is_char_boundary(std::string_view text, std::size_t offset);

}  // namespace vellicord::text
