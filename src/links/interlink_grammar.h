#pragma once
// The text toolkit of link editing: the wikilink grammar, the protected
// regions of a page, the soundness checks of an edit span and the region
// ids that tie a proposed edit to its span. Pure functions of the text.
//
// Offsets are byte offsets into UTF-8 text; every span is half-open, start
// included, end excluded.
//
// Wikilink grammar. From the scan position, the next "[[" opens a link and
// the first "]]" after it closes it; there is no nesting and no escaping
// ("[[a [[b]]" is one link whose inner text is "a [[b"). An inner text that
// is empty after trimming is no link. The inner text splits at its first
// "|": the target before it (trimmed, may be empty) and the display after it
// (trimmed; absent when empty). Scanning resumes after the "]]". An "[["
// with no later "]]" ends the scan.
//
// Region ids:
//   "l:{start}:{end}"                  a patch on an existing wikilink
//   "m:{start}:{end}:{target_page_id}" wrapping a plain-text mention
//   "append:end"                       appending a sentence to the page

#include <compare>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellicord::interlink {

struct WikiLink {
  std::string target;                  // may be empty
  std::optional<std::string> display;  // absent when there is none or it is blank
  std::size_t start = 0;               // the opening "[["
  std::size_t end = 0;                 // just after the closing "]]"

  bool operator==(const WikiLink&) const = default;
};

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;

  auto operator<=>(const Span&) const = default;
};

// A check's verdict: nothing, or the message that refuses the edit.
using Check = std::expected<void, std::string>;

inline constexpr std::string_view kAppendRegionId = "append:end";

inline constexpr std::string_view kSpanInvalid = "patch span is invalid";
inline constexpr std::string_view kSpanProtected = "patch touches a protected markdown region";
inline constexpr std::string_view kWikilinkSpanInvalid = "wikilink span is invalid";
inline constexpr std::string_view kNotAWikilink = "span is not an existing wikilink";
inline constexpr std::string_view kRegionIdMismatch = "region id does not match patch span";

// Every link of `text`, in text order.
std::vector<WikiLink> parse_wikilinks(std::string_view text);

// The target cut at its first "#", then at its first "^", trimmed; absent
// when nothing is left. "wiki/a.md#Intro" and "wiki/a.md^b" give "wiki/a.md".
std::optional<std::string> wikilink_base_target(std::string_view target);

// The regions no automatic edit may touch, sorted by start, then end; they
// may overlap and are not merged. Every span is non-empty.
//   - each link of `links` (pass none when links may be edited);
//   - fenced code: from a line starting (after white space) with "```" to the
//     end of the next such line, or to the end of the text;
//   - inline code: backtick to next backtick, over the whole text;
//   - footnote references: "[^" up to the first "]" on the same line;
//   - footnote definition blocks: a line starting (after white space) with
//     "[^" and holding "]:", with the blank or indented lines after it;
//   - front matter: from a first line "---" through the next line "---"
//     (both trimmed); none without the closing line;
//   - HTML comments: "<!--" through the next "-->", or to the end of the text;
//   - Markdown's own links: inline links and images ("[text](url)",
//     "![alt](url)": the bracketed text and the destination), reference
//     links ("[text][label]") and any other text in single brackets
//     ("[Settings]"), nested brackets included, each on one line; reference
//     definition lines ("[label]: url"); autolinks ("<https://…>") and bare
//     URLs ("https://…", "www.…", to the next white space).
// Page metadata and comments are never rewritten: a link written into YAML
// front matter would change its meaning, and one inside a comment is unseen.
// A wikilink written into a Markdown link would break both.
std::vector<Span> protected_spans(std::string_view text, const std::vector<WikiLink>& links);

// Everything protected but the links: protected_spans(text, {}).
std::vector<Span> non_link_protected_spans(std::string_view text);

// The footnote definition blocks alone (see protected_spans): the links in
// them are citations, not links between pages.
std::vector<Span> footnote_definition_blocks(std::string_view text);

// Whether [start, end) has a "[" just before it or a "]" just after it:
// wrapped as a wikilink it would run into that bracket ("[[[" or "]]]").
bool borders_bracket(std::string_view text, std::size_t start, std::size_t end);

// [start, end) is a non-empty span on character boundaries inside the text
// that touches no protected region; the text's wikilinks count as protected
// unless `links_editable`.
Check validate_editable_span(std::string_view text, std::size_t start, std::size_t end, bool links_editable);

// [start, end) is exactly one of the text's wikilinks, outside every other
// protected region.
Check validate_wikilink_span(std::string_view text, std::size_t start, std::size_t end);

// The same check against the text's links and non_link_protected_spans,
// computed once by the caller.
Check validate_wikilink_span(std::string_view text, std::size_t start, std::size_t end,
                             const std::vector<WikiLink>& links, const std::vector<Span>& non_link_spans);

// `region_id` is "{kind}:{start}:{end}", or "{kind}:{start}:{end}:{suffix}"
// when a suffix is given, byte for byte.
Check validate_region_id(std::string_view region_id, std::string_view kind, std::size_t start, std::size_t end,
                         std::optional<std::string_view> suffix = std::nullopt);

std::string link_region_id(std::size_t start, std::size_t end);
std::string mention_region_id(std::size_t start, std::size_t end, std::string_view target_page_id);

// The pieces between runs of white space that hold at least one letter or
// digit: "a - b" counts 2.
std::size_t word_count(std::string_view text);

}  // namespace vellicord::interlink
