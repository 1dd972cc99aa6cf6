// Windowing on any note text: windows lie inside the text in order, each
// window's text is its slice, every cut falls on a character boundary of
// valid text, and together the windows cover the whole text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/windowize.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellicord;
  if (size < 1) return 0;
  ingest::WindowConfig config;
  config.max_bytes = 16 + data[0] * 16u;  // small windows reach every rule
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!text::is_valid_utf8(text)) return 0;  // notes are checked before they are windowed
  const auto windows = ingest::windowize("note", text, config);
  std::size_t covered = 0;
  std::int64_t previous_start = -1;
  for (const auto& w : windows) {
    if (!w.start_hint || !w.end_hint) __builtin_trap();
    const auto start = static_cast<std::size_t>(*w.start_hint);
    const auto end = static_cast<std::size_t>(*w.end_hint);
    if (start >= end || end > text.size() || *w.start_hint <= previous_start || start > covered) __builtin_trap();
    if (!text::is_char_boundary(text, start) || !text::is_char_boundary(text, end)) __builtin_trap();
    if (w.text != text.substr(start, end - start)) __builtin_trap();
    previous_start = *w.start_hint;
    covered = std::max(covered, end);
  }
  if (!text.empty() && covered != text.size()) __builtin_trap();
  return 0;
}
