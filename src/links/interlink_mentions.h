#pragma once
// Plain-text mentions of other pages' titles that could become links.
//
// The rules, for one page:
//   - targets are every indexed page except the page itself, hubs and frozen
//     pages, longest title (in bytes) first, equal lengths in index order;
//     a title shorter than 4 bytes is never searched;
//   - a target's title matches where the bytes are equal after folding ASCII
//     letters to lower case (other bytes must be equal);
//   - its occurrences are tried left to right, each search resuming at the
//     end of the previous occurrence; an occurrence qualifies when the
//     characters around it are not letters or digits and it overlaps no used
//     span (the page's protected spans, then the candidates taken so far);
//   - the first qualifying occurrence is the target's candidate, and its span
//     is used from then on. Longer titles thus claim their text first.
//
// Searching every title in every page costs titles x text. MentionFinder
// instead builds one Aho-Corasick automaton over the folded titles and finds
// every occurrence of every title in one pass over the page; the rules then
// run over the occurrences found, target by target, in the order above.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "links/interlink_grammar.h"
#include "links/interlink_resolve.h"
#include "protocol/interlink_records.h"

namespace vellicord::interlink {

inline constexpr std::size_t kMinMentionTitleBytes = 4;

// A page mentions may link to.
struct LabelTarget {
  std::string page_id;
  std::string title;

  bool operator==(const LabelTarget&) const = default;
};

// Every page of the index that is neither a hub nor frozen, longest title
// first; equal lengths keep the index's order. Pages are not filtered by
// status or path.
std::vector<LabelTarget> mention_targets(const PageIndex& index);

class MentionFinder {
 public:
  // `targets` in the order they claim text (mention_targets).
  explicit MentionFinder(std::vector<LabelTarget> targets);

  // The candidates of the page `page_id` with text `text`, in claim order,
  // given its protected spans (sorted or not).
  std::vector<protocol::InterlinkMentionCandidate> find(std::string_view text, std::string_view page_id,
                                                        const std::vector<Span>& protected_spans) const;

 private:
  struct Node {
    std::uint32_t first_edge = 0;  // edges_[first_edge, first_edge + edge_count)
    std::uint32_t edge_count = 0;
    std::uint32_t fail = 0;     // longest proper suffix that is a trie node
    std::uint32_t output = 0;   // nearest node on the fail chain ending a pattern, or 0
    std::int32_t pattern = -1;  // the pattern ending here, if any
  };
  struct Edge {
    std::uint8_t byte = 0;
    std::uint32_t to = 0;
  };

  std::uint32_t step(std::uint32_t node, std::uint8_t byte) const;
  std::uint32_t child(std::uint32_t node, std::uint8_t byte) const;

  std::vector<LabelTarget> targets_;
  // Distinct folded titles; pattern_targets_[p] lists the targets (indices
  // into targets_, ascending) whose title folds to pattern p.
  std::vector<std::uint32_t> pattern_length_;
  std::vector<std::vector<std::uint32_t>> pattern_targets_;
  std::vector<Node> nodes_;  // node 0 is the root
  std::vector<Edge> edges_;  // each node's edges sorted by byte
  std::uint32_t root_next_[256] = {};
};

}  // namespace vellicord::interlink
