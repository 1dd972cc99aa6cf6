#include "ingest/annotate.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cmark.h>

#include "text/unicode.h"

namespace vellicord::ingest {
namespace {

struct Split {
  std::optional<std::string> frontmatter;
  std::string_view body;
};

Split split_front_matter(std::string_view text) {
  if (text.size() <= 3 || !(text.starts_with("---\n") || text.starts_with("---\r\n"))) return {std::nullopt, text};
  const std::string_view rest = text.substr(4);
  for (const std::string_view closing : {std::string_view("\n---\n"), std::string_view("\n---\r\n")}) {
    if (const auto at = rest.find(closing); at != std::string_view::npos) {
      return {std::string(rest.substr(0, at)), rest.substr(at + closing.size())};
    }
  }
  if (const auto at = rest.find("\n---"); at != std::string_view::npos) {
    return {std::string(rest.substr(0, at)), text};
  }
  return {std::nullopt, text};
}

// A byte range [begin, end) of the body.
struct Range {
  std::size_t begin;
  std::size_t end;
};

// Fence ranges in body order, not overlapping.
std::vector<Range> code_fence_ranges(std::string_view body) {
  constexpr std::size_t kClosed = std::string_view::npos;
  std::vector<Range> ranges;
  std::size_t open = kClosed;  // where the open fence's first line starts
  for (std::size_t line = 0; line < body.size();) {
    const auto newline = body.find('\n', line);
    const std::size_t next = newline == std::string_view::npos ? body.size() : newline + 1;
    if (body.substr(line).starts_with("```")) {
      if (open != kClosed) {
        ranges.push_back({open, next});
        open = kClosed;
      } else {
        open = line;
      }
    }
    line = next;
  }
  if (open != kClosed) ranges.push_back({open, body.size()});
  return ranges;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_tag_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == '_';
}

void collect_tags(std::string_view body, std::vector<std::string>& tags) {
  const auto fences = code_fence_ranges(body);
  auto fence = fences.begin();  // the first range that does not end at or before i
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '#') continue;
    if (i > 0 && body[i - 1] != ' ' && body[i - 1] != '\t' && body[i - 1] != '\n') continue;
    while (fence != fences.end() && fence->end <= i) ++fence;
    if (fence != fences.end() && fence->begin <= i) continue;
    std::size_t end = i + 1;
    while (end < body.size() && is_tag_char(body[end])) ++end;
    if (end > i + 1 && is_ascii_letter(body[i + 1])) tags.emplace_back(body.substr(i + 1, end - i - 1));
  }
}

void collect_wikilinks(std::string_view body, std::vector<std::string>& links) {
  std::size_t from = 0;
  while (true) {
    const auto open = body.find("[[", from);
    if (open == std::string_view::npos) return;
    const auto close = body.find("]]", open + 2);
    if (close == std::string_view::npos) return;
    std::string_view target = body.substr(open + 2, close - open - 2);
    target = text::trim_white_space(target.substr(0, target.find('|')));
    if (!target.empty()) links.emplace_back(target);
    from = close + 2;
  }
}

std::string_view literal_of(cmark_node* node) {
  const char* literal = cmark_node_get_literal(node);
  return literal ? std::string_view(literal) : std::string_view();
}

// Walks the parsed body once. Headings cannot nest, so one buffer and flag
// serve them. List items nest: the item buffer holds the text of every open
// item, outermost first, and `item_starts` where each open item's text
// begins. Text goes to the innermost item only (at the buffer's end); when
// an item ends its text is cut off the buffer's end, which leaves the
// enclosing item's text contiguous again.
void collect_commonmark(std::string_view body, Annotation& out) {
  const std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(
      cmark_parse_document(body.data(), body.size(), CMARK_OPT_DEFAULT), &cmark_node_free);
  if (!document) return;
  const std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(document.get()),
                                                                      &cmark_iter_free);
  if (!iter) return;

  bool in_heading = false;
  std::string heading;
  std::string items;
  std::vector<std::size_t> item_starts;
  const auto append_text = [&](std::string_view text) {
    if (in_heading) heading.append(text);
    if (!item_starts.empty()) items.append(text);
  };

  for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    const bool enter = event == CMARK_EVENT_ENTER;
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
        append_text(literal_of(node));
        break;
      case CMARK_NODE_HEADING:
        if (enter) {
          heading.clear();
          in_heading = true;
        } else {
          if (!heading.empty()) out.headings.push_back(heading);
          in_heading = false;
        }
        break;
      case CMARK_NODE_CODE_BLOCK: {  // a leaf: entered once, its text is its literal
        // An indented block has an empty info string, like a bare fence.
        const char* info = cmark_node_get_fence_info(node);
        std::optional<std::string> language;
        if (info && *info) language = info;
        const auto content = literal_of(node);
        append_text(content);
        out.code_fences.push_back({std::move(language), std::string(content)});
        break;
      }
      case CMARK_NODE_ITEM:
        if (enter) {
          item_starts.push_back(items.size());
        } else if (!item_starts.empty()) {
          const std::size_t start = item_starts.back();
          item_starts.pop_back();
          if (start < items.size()) out.lists.push_back(items.substr(start));
          items.resize(start);
        }
        break;
      case CMARK_NODE_LINK:
        if (enter) {
          const char* url = cmark_node_get_url(node);
          out.links.emplace_back(url ? url : "");
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

Annotation annotate(std::string_view text) {
  Annotation out;
  auto [frontmatter, body] = split_front_matter(text);
  out.frontmatter = std::move(frontmatter);
  collect_tags(body, out.tags);
  collect_wikilinks(body, out.links);
  collect_commonmark(body, out);
  return out;
}

}  // namespace vellicord::ingest
