#pragma once
// The mention search written the plain way: every title searched for in the
// page from offset 0, one target after the other, straight from the rules.
// Costs titles x text per page; kept only to check MentionFinder against,
// in the tests and as the baseline of bench/interlink.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "links/interlink_grammar.h"
#include "links/interlink_mentions.h"
#include "protocol/interlink_records.h"
#include "text/unicode.h"

namespace vellicord::interlink::reference {

inline char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The first offset >= from where `title` occurs with ASCII letters folded.
inline std::size_t find_folded(std::string_view text, std::string_view title, std::size_t from) {
  if (title.size() > text.size()) return std::string_view::npos;
  for (std::size_t s = from; s + title.size() <= text.size(); ++s) {
    std::size_t i = 0;
    while (i < title.size() && fold_ascii(text[s + i]) == fold_ascii(title[i])) ++i;
    if (i == title.size()) return s;
  }
  return std::string_view::npos;
}

inline bool qualifies(std::string_view text, std::size_t s, std::size_t e, const std::vector<Span>& used) {
  if ((s > 0 && text[s - 1] == '[') || (e < text.size() && text[e] == ']')) return false;
  if (s > 0 && text::is_alphanumeric(text::previous_char(text, s))) return false;
  if (e < text.size()) {
    std::size_t i = e;
    if (text::is_alphanumeric(text::next_char(text, i))) return false;
  }
  for (const Span& span : used) {
    if (span.start < e && s < span.end) return false;
  }
  return true;
}

// `targets` in claim order (mention_targets), possibly holding the page
// itself, which is skipped.
inline std::vector<protocol::InterlinkMentionCandidate> literal_mention_candidates(
    std::string_view text, std::string_view page_id, const std::vector<LabelTarget>& targets,
    const std::vector<Span>& protected_spans) {
  std::vector<protocol::InterlinkMentionCandidate> out;
  std::vector<Span> used = protected_spans;
  for (const LabelTarget& target : targets) {
    if (target.page_id == page_id) continue;
    const std::string& title = target.title;
    if (title.size() < kMinMentionTitleBytes || title.size() > text.size()) continue;
    std::size_t from = 0;
    while (true) {
      const std::size_t s = find_folded(text, title, from);
      if (s == std::string_view::npos) break;
      const std::size_t e = s + title.size();
      if (qualifies(text, s, e, used)) {
        out.push_back({mention_region_id(s, e, target.page_id), s, e, std::string(text.substr(s, e - s)),
                       target.page_id, target.title});
        used.push_back({s, e});
        break;
      }
      from = e;
    }
  }
  return out;
}

}  // namespace vellicord::interlink::reference
