// The wikilink grammar and protected spans on any text: every span lies
// inside the text, starts before it ends, and falls on character boundaries
// of valid text; links come in text order and do not overlap.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "links/interlink_grammar.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellicord;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = text::is_valid_utf8(text);
  const auto links = interlink::parse_wikilinks(text);
  std::size_t previous_end = 0;
  for (const auto& link : links) {
    if (link.start < previous_end || link.start >= link.end || link.end > text.size()) __builtin_trap();
    if (text.substr(link.start, 2) != "[[" || text.substr(link.end - 2, 2) != "]]") __builtin_trap();
    if (valid && (!text::is_char_boundary(text, link.start) || !text::is_char_boundary(text, link.end))) {
      __builtin_trap();
    }
    previous_end = link.end;
    (void)interlink::validate_wikilink_span(text, link.start, link.end);
  }
  for (const auto& span : interlink::protected_spans(text, links)) {
    if (span.start > span.end || span.end > text.size()) __builtin_trap();
  }
  (void)interlink::word_count(text);
  if (size >= 2) (void)interlink::validate_editable_span(text, data[0] % (size + 1), data[1] % (size + 1), false);
  return 0;
}
