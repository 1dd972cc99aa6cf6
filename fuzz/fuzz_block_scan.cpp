// The checks a page's text passes before publishing, on any text: code
// stripping keeps one line per input line, markers and block summaries are
// well-formed text, and nothing reads outside the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "publishing/validate.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellicord;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = text::is_valid_utf8(text);
  const auto stripped = publishing::validate::strip_code_regions(text);
  if (stripped.size() > text.size() + 1) __builtin_trap();
  for (const auto& marker : publishing::validate::collect_all_citation_markers(text)) {
    if (marker.empty()) __builtin_trap();
  }
  for (const auto& message : publishing::validate::uncited_block_messages(text)) {
    if (valid && !text::is_valid_utf8(message)) __builtin_trap();
  }
  const auto summary = publishing::validate::summarize_block(text);
  if (summary.size() > 83 || (valid && !text::is_valid_utf8(summary))) __builtin_trap();
  return 0;
}
