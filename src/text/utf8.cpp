/*
 * Validates UTF-8 by stepping over whole sequences, and tests a split offset by its one byte,
 * without validating the text.
 */
#include "text/utf8.h"

#include <cstdint>

namespace vellicord::text {

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Fast path for runs of ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      __builtin_memcpy(&chunk, p, 8);
      if (chunk & 0x8080808080808080ULL) break;
      p += 8;
    }
    // The chunk loop may consume the last byte; reading *p would then pass the end.
    if (p == end) break;
    const std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    const std::size_t len = utf8_sequence_length(p, end);
    if (len == 0) return false;
    p += len;
  }
  return true;
}

bool is_char_boundary(std::string_view text, std::size_t offset) {
  if (offset == 0 || offset == text.size()) return true;
  if (offset > text.size()) return false;
  // Continuation bytes are 10xxxxxx: in C3 A9, offset 1 gives A9 & C0 = 80, so false.
  return (static_cast<std::uint8_t>(text[offset]) & 0xC0) != 0x80;
}

}  // namespace vellicord::text
