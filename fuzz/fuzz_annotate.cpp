// Note annotation (CommonMark, front matter, tags, links) on any valid
// note text: it never fails, and every string it yields is valid text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/annotate.h"
#include "tables/note_annotation.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellicord;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!text::is_valid_utf8(text)) return 0;  // notes are checked before they are annotated
  const auto annotation = ingest::annotate(text);
  auto check = [](const auto& list) {
    for (const auto& item : list) {
      if (!text::is_valid_utf8(item)) __builtin_trap();
    }
  };
  check(annotation.headings);
  check(annotation.links);
  check(annotation.tags);
  return 0;
}
