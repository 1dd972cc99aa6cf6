#pragma once
// UTF-8 well-formedness (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF) and character-boundary tests on byte offsets.

#include <cstddef>
#include <string_view>

namespace vellicord::text {

bool is_valid_utf8(std::string_view bytes);

// True when `offset` is 0, the size, or the start of a character in
// well-formed `text` (i.e. not a continuation byte).
bool is_char_boundary(std::string_view text, std::size_t offset);

}  // namespace vellicord::text
