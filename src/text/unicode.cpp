#include "text/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace vellicord::text {

UChar32 next_char(std::string_view text, std::size_t& i) {
  UChar32 c = 0;
  auto pos = static_cast<std::int32_t>(i);
  // ICU's decoding macro narrows internally; the narrowing is its own and safe.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
  U8_NEXT(text.data(), pos, static_cast<std::int32_t>(text.size()), c);
#pragma GCC diagnostic pop
  i = static_cast<std::size_t>(pos);
  return c;
}

UChar32 previous_char(std::string_view text, std::size_t i) {
  UChar32 c = 0;
  auto pos = static_cast<std::int32_t>(i);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
  U8_PREV(text.data(), 0, pos, c);
#pragma GCC diagnostic pop
  return c;
}

bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  // ASCII answers without a property lookup: only the letters and the
  // digits are Alphabetic or numbers there.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

bool is_letter_mark_or_digit(UChar32 c) {
  if (c < 0) return false;
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0;
}

bool is_letter(UChar32 c) { return c >= 0 && (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0; }
bool is_mark(UChar32 c) { return c >= 0 && (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }

bool is_white_space(UChar32 c) {
  if (c < 0) return false;
  // The ASCII White_Space characters are U+0009..U+000D and U+0020.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0d) || c == 0x20;
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_char(text, next))) break;
    begin = next;
  }
  return trim_end_white_space(text.substr(begin));
}

// Decodes backwards from the end, so a long text with a short white-space
// tail costs only the tail. ICU's backward decoding groups ill-formed bytes
// as the forward decoding does, and an ill-formed sequence is never white
// space, so the cut lands where a forward walk would put it.
std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    auto pos = static_cast<std::int32_t>(end);
    UChar32 c = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
    U8_PREV(text.data(), 0, pos, c);
#pragma GCC diagnostic pop
    if (!is_white_space(c)) break;
    end = static_cast<std::size_t>(pos);
  }
  return text.substr(0, end);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  for_each_white_space_piece(text, [&](std::string_view piece) { pieces.push_back(piece); });
  return pieces;
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string to_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  icu::UnicodeString composed;
  // The NFC data is built into the ICU library; a failure here means a
  // broken installation, and the text is then returned uncomposed.
  if (U_SUCCESS(status)) composed = nfc->normalize(u, status);
  if (U_FAILURE(status)) composed = u;
  std::string out;
  composed.toUTF8String(out);
  return out;
}

namespace {

// normalize_label of a text of ASCII bytes only, without ICU: lower-casing
// maps only 'A'..'Z' there, the White_Space characters are U+0009..U+000D
// and U+0020, and ASCII text is already in NFC, so the result is the same.
std::optional<std::string> normalize_ascii_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  bool pending_space = false;
  for (const char ch : label) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return std::nullopt;
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : ch);
  }
  return out;
}

}  // namespace

std::string normalize_label(std::string_view label) {
  // Titles and selectors are mostly ASCII; a page lookup normalises every
  // page title.
  if (auto ascii = normalize_ascii_label(label)) return std::move(*ascii);
  const std::string lower = to_lower(label);
  std::string joined;
  joined.reserve(lower.size());
  for (std::string_view piece : split_white_space(lower)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  return to_nfc(joined);
}

}  // namespace vellicord::text
