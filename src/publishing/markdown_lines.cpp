/*
 * Breaks Markdown text into line views and classifies a trimmed line by its opening characters,
 * for scans that walk a page line by line.
 */
#include "publishing/markdown_lines.h"

namespace vellicord::publishing {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    // For "a\n" this moves start to 2, the text's size, so the loop ends without an empty last
    // line; "a\n\nb" still yields its empty middle line.
    start = end + 1;
  }
  return lines;
}

bool is_fence_line(std::string_view trimmed) { return trimmed.starts_with("```"); }

bool is_heading_line(std::string_view trimmed) {
  std::size_t hashes = 0;
  while (hashes < trimmed.size() && trimmed[hashes] == '#') ++hashes;
  return hashes >= 1 && hashes <= 6 && hashes < trimmed.size() && trimmed[hashes] == ' ';
}

bool is_footnote_definition(std::string_view trimmed) {
  return trimmed.starts_with("[^") && trimmed.find("]:") != std::string_view::npos;
}

}  // namespace vellicord::publishing
