#pragma once
// Unicode text services over UTF-8 strings: White_Space classification,
// trimming and splitting on white space, full lower-casing and NFC.
//
// White space is the Unicode White_Space property (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). The splitting and trimming helpers return views into their input,
// so byte offsets into the original text stay meaningful. A byte sequence
// that is not valid UTF-8 is never white space; the transforming functions
// replace it with U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/umachine.h>

namespace vellicord::text {

bool is_white_space(UChar32 c);

// Decodes the character starting at byte `i` of `text` (i < size), advancing
// `i` past it. An invalid sequence yields a negative value and advances `i`
// by at least one byte, so a loop over any bytes ends.
UChar32 next_char(std::string_view text, std::size_t& i);

// The character that ends just before byte `i` (which must be > 0); an
// ill-formed sequence gives a negative value.
UChar32 previous_char(std::string_view text, std::size_t i);

// Unicode Alphabetic, or a number of any kind (Nd, Nl, No).
bool is_alphanumeric(UChar32 c);

// A letter (general category L), a mark (M: the combining marks and the
// vowel signs of scripts such as Devanagari, Bengali and Thai) or a decimal
// digit (Nd).
bool is_letter_mark_or_digit(UChar32 c);
bool is_letter(UChar32 c);  // general category L
bool is_mark(UChar32 c);    // general category M

// `text` without its leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

// `text` without its trailing white space (a prefix of it).
std::string_view trim_end_white_space(std::string_view text);

// The maximal runs of non-white-space characters, in text order.
std::vector<std::string_view> split_white_space(std::string_view text);

// Calls `visit` with each run split_white_space returns, without building
// the list.
template <class Visit>
void for_each_white_space_piece(std::string_view text, Visit&& visit);

// Full Unicode lower-casing with the root locale: context-sensitive (a
// word-final capital sigma becomes U+03C2) and possibly length-changing.
std::string to_lower(std::string_view text);

// Unicode canonical composition (NFC).
std::string to_nfc(std::string_view text);

// The one label normaliser: lower-case, trim white space, join the pieces
// between runs of white space with one U+0020, then NFC — in that order.
// Punctuation is kept.
std::string normalize_label(std::string_view label);

template <class Visit>
void for_each_white_space_piece(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  bool in_piece = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const bool space = is_white_space(next_char(text, i));
    if (space && in_piece) {
      visit(text.substr(start, at - start));
      in_piece = false;
    } else if (!space && !in_piece) {
      start = at;
      in_piece = true;
    }
  }
  if (in_piece) visit(text.substr(start));
}

}  // namespace vellicord::text
