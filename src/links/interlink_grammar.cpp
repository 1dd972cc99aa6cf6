/*
 * Reads page text for wikilinks and for the regions an automatic edit must leave alone, and judges
 * proposed edit spans against both. Each span collector makes its own pass over the text and
 * appends to one vector, so spans of different kinds may overlap; protected_spans runs them all
 * and sorts the result. The validators refuse an edit that shares a byte with one of those spans,
 * and the region id functions tie a span to its offsets. No state outlives a call, so offsets hold
 * just for the exact text they were computed from.
 */
#include "links/interlink_grammar.h"

#include <algorithm>

#include "text/unicode.h"
#include "text/utf8.h"

namespace vellicord::interlink {

namespace {

std::string_view strip_leading_white_space(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t next = i;
    if (!text::is_white_space(text::next_char(line, next))) break;
    i = next;
  }
  return line.substr(i);
}

bool is_blank(std::string_view line) { return strip_leading_white_space(line).empty(); }

// Calls f(start, end) for every line of `text`, each including its "\n".
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    // The last line may lack its newline: "a\nb" gives [0,2) and [2,3). Text that ends in a
    // newline yields no empty line after it.
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    f(start, end);
    start = end;
  }
}

constexpr std::size_t kNone = std::string_view::npos;

// A toggle: `open` holds the start of the opening fence line until the next line starting with
// "```" closes it, whatever follows the backticks there. Both fence lines belong to the span.
void fenced_code_spans(std::string_view text, std::vector<Span>& out) {
  std::size_t open = kNone;
  for_each_line(text, [&](std::size_t start, std::size_t end) {
    if (!strip_leading_white_space(text.substr(start, end - start)).starts_with("```")) return;
    if (open == kNone) {
      open = start;
    } else {
      out.push_back({open, end});
      open = kNone;
    }
  });
  if (open != kNone) out.push_back({open, text.size()});
}

// A backtick is one byte that never occurs inside a multi-byte character, so
// walking bytes is walking characters here.
void inline_code_spans(std::string_view text, std::vector<Span>& out) {
  // Pairs backticks strictly in order, those of fences too. "```\nx\n```" gives [0,2), [2,7) and
  // [7,9), so a fence's six backticks leave the pairing even for the text after it. A last
  // backtick without a partner protects nothing.
  std::size_t open = kNone;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '`') continue;
    if (open == kNone) {
      open = i;
    } else {
      out.push_back({open, i + 1});
      open = kNone;
    }
  }
}

void footnote_reference_spans(std::string_view text, std::vector<Span>& out) {
  std::size_t j = 0;
  while (j + 2 < text.size()) {
    if (text[j] == '[' && text[j + 1] == '^') {
      std::size_t k = j + 2;
      while (k < text.size() && text[k] != ']' && text[k] != '\n') ++k;
      if (k < text.size() && text[k] == ']') {
        out.push_back({j, k + 1});
        j = k + 1;
        continue;
      }
    }
    ++j;
  }
}

void footnote_definition_spans(std::string_view text, std::vector<Span>& out) {
  // `block` is the definition being extended. Blank and indented lines lengthen it, a new
  // definition closes it and starts the next, and any other line closes it without being included.
  std::optional<Span> block;
  for_each_line(text, [&](std::size_t start, std::size_t end) {
    const std::string_view line = text.substr(start, end - start);
    const bool definition =
        strip_leading_white_space(line).starts_with("[^") && line.find("]:") != std::string_view::npos;
    if (!block) {
      if (definition) block = Span{start, end};
      return;
    }
    if (definition) {
      out.push_back(*block);
      block = Span{start, end};
    } else if (is_blank(line) || line.front() == ' ' || line.front() == '\t') {
      block->end = end;
    } else {
      out.push_back(*block);
      block.reset();
    }
  });
  if (block) out.push_back(*block);
}

// The position of the "]" (or `close`) that closes the bracket (or
// parenthesis) opening at `open`, on the same line, brackets nested inside
// counted and a backslash escaping the next character; kNone when the line
// ends first.
std::size_t matching_close(std::string_view text, std::size_t open, char close) {
  const char opening = text[open];
  // The opening character itself raises depth to 1, so depth cannot fall below zero before the
  // return. For "[a [b] c]" from 0 the result is 8, not 5.
  std::size_t depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') return kNone;
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == opening) ++depth;
    if (c == close && --depth == 0) return i;
  }
  return kNone;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_url_char(char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '<' && c != '>'; }

// The end of a URL scheme and "://" or ":" starting at `i` ("https://",
// "mailto:"): kNone when there is none. A scheme is an ASCII letter, then
// letters, digits, "+", "." or "-", at most 32 in all.
std::size_t scheme_end(std::string_view text, std::size_t i) {
  if (i >= text.size() || !is_ascii_alpha(text[i])) return kNone;
  std::size_t j = i + 1;
  while (j < text.size() && j - i < 32 &&
         (is_ascii_alpha(text[j]) || (text[j] >= '0' && text[j] <= '9') || text[j] == '+' || text[j] == '.' ||
          text[j] == '-')) {
    ++j;
  }
  if (j - i < 2 || j >= text.size() || text[j] != ':') return kNone;
  return j + 1;
}

// Markdown's own links, which a wikilink written into them would break:
//   - inline links and images, "[text](destination)" and "![alt](...)",
//     the bracketed text and the destination; reference links
//     "[text][label]"; any other text in single brackets ("[Settings]", a
//     shortcut reference), nested brackets included; each on one line;
//   - reference definitions: a line starting (after up to three spaces)
//     with "[label]:";
//   - autolinks "<scheme:...>" and bare URLs "scheme://..." or "www."
//     up to the next white space.
// Wikilinks ("[[" ... "]]") and footnotes ("[^") are not Markdown links
// here; their own rules protect them.
void markdown_link_spans(std::string_view text, std::vector<Span>& out) {
  // First pass: reference definitions, protected as whole lines. They depend on the start of the
  // line, which the byte scan below does not track; the label's span found there again merely
  // overlaps.
  for_each_line(text, [&](std::size_t start, std::size_t end) {
    std::size_t i = start;
    while (i < end && i - start < 3 && text[i] == ' ') ++i;
    if (i < end && text[i] == '[' && (i + 1 >= end || (text[i + 1] != '[' && text[i + 1] != '^'))) {
      const std::size_t close = matching_close(text, i, ']');
      if (close != kNone && close + 1 < end && text[close + 1] == ':') out.push_back({start, end});
    }
  });
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Wikilinks are stepped over whole. Read as ordinary brackets, "[[a]]" would become a
    // protected span and validate_wikilink_span would refuse it. An unclosed "[[" is passed by two
    // bytes and the scan goes on inside it.
    if (c == '[' && i + 1 < text.size() && text[i + 1] == '[') {
      const std::size_t close = text.find("]]", i + 2);
      i = close == kNone ? i + 2 : close + 2;
      continue;
    }
    // A wikilink nested in single brackets, as in "[see [[b]] too]", is covered here, because the
    // outer bracket comes first and matching_close counts the inner ones.
    if (c == '[' && (i + 1 >= text.size() || text[i + 1] != '^')) {
      const std::size_t close = matching_close(text, i, ']');
      if (close == kNone) {
        ++i;
        continue;
      }
      const std::size_t begin = i > 0 && text[i - 1] == '!' ? i - 1 : i;
      std::size_t span_end = close + 1;
      // The destination or label joins the span when it closes on the same line: "[a](b)" gives
      // [0,6). Otherwise the bracketed text alone is protected.
      if (span_end < text.size() && (text[span_end] == '(' || text[span_end] == '[')) {
        const std::size_t target = matching_close(text, span_end, text[span_end] == '(' ? ')' : ']');
        if (target != kNone) span_end = target + 1;
      }
      out.push_back({begin, span_end});
      i = span_end;
      continue;
    }
    if (c == '<') {
      const std::size_t after_scheme = scheme_end(text, i + 1);
      if (after_scheme != kNone) {
        std::size_t j = after_scheme;
        while (j < text.size() && is_url_char(text[j])) ++j;
        if (j < text.size() && text[j] == '>') {
          out.push_back({i, j + 1});
          i = j + 1;
          continue;
        }
      }
    }
    const bool word_start = i == 0 || !(is_ascii_alpha(text[i - 1]) || (text[i - 1] >= '0' && text[i - 1] <= '9'));
    if (word_start) {
      std::size_t body = kNone;
      const std::size_t after_scheme = scheme_end(text, i);
      // Bare schemes need "//", so prose like "note:this" stays editable, while an autolink in
      // "<...>" is accepted without it.
      if (after_scheme != kNone && text.substr(after_scheme).starts_with("//")) body = after_scheme + 2;
      if (text.substr(i, 4) == "www." || text.substr(i, 4) == "WWW.") body = i + 4;
      if (body != kNone && body < text.size() && is_url_char(text[body])) {
        std::size_t j = body;
        while (j < text.size() && is_url_char(text[j])) ++j;
        out.push_back({i, j});
        i = j;
        continue;
      }
    }
    ++i;
  }
}

// Front matter: when the first line, trimmed, is "---", every line up to
// and including the next line that trimmed is "---". Without that closing
// line there is none.
void front_matter_span(std::string_view text, std::vector<Span>& out) {
  bool first = true;
  bool open = false;
  for_each_line(text, [&](std::size_t start, std::size_t end) {
    const bool fence = text::trim_white_space(text.substr(start, end - start)) == "---";
    if (first) {
      first = false;
      open = fence;
    } else if (open && fence) {
      out.push_back({0, end});
      open = false;
    }
  });
}

// HTML comments: "<!--" to just after the next "-->", or to the end of the
// text when none follows.
void html_comment_spans(std::string_view text, std::vector<Span>& out) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find("<!--", pos);
    if (open == std::string_view::npos) return;
    // Searching from open + 4 keeps the dashes of "<!--" out of the close: "<!-->" does not close
    // itself.
    const std::size_t close = text.find("-->", open + 4);
    const std::size_t end = close == std::string_view::npos ? text.size() : close + 3;
    out.push_back({open, end});
    pos = end;
  }
}

bool overlaps(const Span& a, std::size_t start, std::size_t end) { return a.start < end && start < a.end; }

Check check_failed(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

std::vector<WikiLink> parse_wikilinks(std::string_view text) {
  std::vector<WikiLink> links;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find("[[", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view inner = text.substr(open + 2, close - open - 2);
    // Moved on before the blank test, so "[[ ]]" is consumed and the loop advances even though no
    // link is recorded.
    pos = close + 2;
    if (text::trim_white_space(inner).empty()) continue;

    WikiLink link;
    link.start = open;
    link.end = close + 2;
    // Later bars stay in the display: "[[a|b|c]]" has target "a" and display "b|c". "[[|x]]" keeps
    // an empty target.
    const std::size_t bar = inner.find('|');
    if (bar == std::string_view::npos) {
      link.target = std::string(text::trim_white_space(inner));
    } else {
      link.target = std::string(text::trim_white_space(inner.substr(0, bar)));
      const std::string_view display = text::trim_white_space(inner.substr(bar + 1));
      if (!display.empty()) link.display = std::string(display);
    }
    links.push_back(std::move(link));
  }
  return links;
}

std::optional<std::string> wikilink_base_target(std::string_view target) {
  // find returns npos when there is no "#", which keeps the whole target. "#Intro" has nothing
  // before the "#" and gives nullopt.
  std::string_view base = target.substr(0, target.find('#'));
  base = base.substr(0, base.find('^'));
  base = text::trim_white_space(base);
  if (base.empty()) return std::nullopt;
  return std::string(base);
}

std::vector<Span> non_link_protected_spans(std::string_view text) { return protected_spans(text, {}); }

std::vector<Span> footnote_definition_blocks(std::string_view text) {
  std::vector<Span> spans;
  footnote_definition_spans(text, spans);
  return spans;
}

std::vector<Span> protected_spans(std::string_view text, const std::vector<WikiLink>& links) {
  std::vector<Span> spans;
  spans.reserve(links.size());
  for (const WikiLink& link : links) spans.push_back({link.start, link.end});
  fenced_code_spans(text, spans);
  inline_code_spans(text, spans);
  footnote_reference_spans(text, spans);
  footnote_definition_spans(text, spans);
  front_matter_span(text, spans);
  html_comment_spans(text, spans);
  markdown_link_spans(text, spans);
  // Duplicates and overlaps stay, for example inline code pairs within a fence. Callers that test
  // span by span, or count covered bytes, need no merging.
  std::sort(spans.begin(), spans.end());
  return spans;
}

bool borders_bracket(std::string_view text, std::size_t start, std::size_t end) {
  return (start > 0 && start <= text.size() && text[start - 1] == '[') || (end < text.size() && text[end] == ']');
}

Check validate_editable_span(std::string_view text, std::size_t start, std::size_t end, bool links_editable) {
  // The range test comes first, so is_char_boundary gets offsets within the text. An edit that cut
  // a character in half would leave invalid UTF-8.
  if (start >= end || end > text.size() || !text::is_char_boundary(text, start) || !text::is_char_boundary(text, end)) {
    return check_failed(kSpanInvalid);
  }
  const std::vector<Span> spans =
      protected_spans(text, links_editable ? std::vector<WikiLink>{} : parse_wikilinks(text));
  for (const Span& span : spans) {
    if (overlaps(span, start, end)) return check_failed(kSpanProtected);
  }
  return {};
}

Check validate_wikilink_span(std::string_view text, std::size_t start, std::size_t end) {
  return validate_wikilink_span(text, start, end, parse_wikilinks(text), non_link_protected_spans(text));
}

Check validate_wikilink_span(std::string_view text, std::size_t start, std::size_t end,
                             const std::vector<WikiLink>& links, const std::vector<Span>& non_link_spans) {
  // An empty span gets past this test and is refused below as kNotAWikilink, since a parsed link
  // is at least five bytes long.
  if (end < start || end > text.size() || !text::is_char_boundary(text, start) || !text::is_char_boundary(text, end)) {
    return check_failed(kWikilinkSpanInvalid);
  }
  const bool is_link = std::any_of(links.begin(), links.end(),
                                   [&](const WikiLink& link) { return link.start == start && link.end == end; });
  if (!is_link) return check_failed(kNotAWikilink);
  // A link is never empty, so only the protected regions remain to check.
  for (const Span& span : non_link_spans) {
    if (overlaps(span, start, end)) return check_failed(kSpanProtected);
  }
  return {};
}

Check validate_region_id(std::string_view region_id, std::string_view kind, std::size_t start, std::size_t end,
                         std::optional<std::string_view> suffix) {
  // Builds the one accepted spelling and compares whole strings, so "l:05:9" does not pass for 5
  // and 9. A suffix that is given but empty still adds its colon.
  std::string expected = std::string(kind) + ":" + std::to_string(start) + ":" + std::to_string(end);
  if (suffix) expected += ":" + std::string(*suffix);
  if (region_id != expected) return check_failed(kRegionIdMismatch);
  return {};
}

// Must stay in step with validate_region_id for kind "l" without a suffix, or ids made here would
// be refused.
std::string link_region_id(std::size_t start, std::size_t end) {
  return "l:" + std::to_string(start) + ":" + std::to_string(end);
}

std::string mention_region_id(std::size_t start, std::size_t end, std::string_view target_page_id) {
  return "m:" + std::to_string(start) + ":" + std::to_string(end) + ":" + std::string(target_page_id);
}

// A piece counts once, when white space or the end of the text closes it: "[[A]] -- b2" counts 2.
std::size_t word_count(std::string_view text) {
  std::size_t count = 0;
  bool in_piece = false;
  bool piece_counts = false;
  for (std::size_t i = 0; i < text.size();) {
    const UChar32 c = text::next_char(text, i);
    if (text::is_white_space(c)) {
      if (in_piece && piece_counts) ++count;
      in_piece = false;
      piece_counts = false;
      continue;
    }
    in_piece = true;
    piece_counts = piece_counts || text::is_alphanumeric(c);
  }
  if (in_piece && piece_counts) ++count;
  return count;
}

}  // namespace vellicord::interlink
