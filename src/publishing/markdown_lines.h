#pragma once
// Line-level Markdown shapes shared by the publishing checks. Each test
// takes a line already trimmed of surrounding white space.

#include <string_view>
#include <vector>

namespace vellicord::publishing {

// The lines of `text` split on '\n', as views into it; a final '\n' does
// not start another line, and an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// The line opens or closes a fenced code block: it begins with "```".
bool is_fence_line(std::string_view trimmed);

// One to six '#' followed by a space.
bool is_heading_line(std::string_view trimmed);

// Begins with "[^" and contains "]:".
bool is_footnote_definition(std::string_view trimmed);

}  // namespace vellicord::publishing
