/*
 * Finds plain-text occurrences of page titles in a page and offers at most one candidate per
 * target. The constructor compiles the titles, ASCII case folded, into an Aho-Corasick automaton
 * in flat arrays; find runs the text through it once, groups the hits by title and lets the
 * targets claim spans in the order they were given. mention_targets puts longer titles first, so
 * "Foo Bar" claims its text before "Foo" can. find changes no member, so one finder can serve many
 * pages.
 */
#include "links/interlink_mentions.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "text/unicode.h"

namespace vellicord::interlink {

namespace {

// Folds ASCII letters alone and never changes a length, so an offset in folded text is the same
// offset in the page. "É" and "é" stay different.
std::uint8_t fold(char c) {
  const auto b = static_cast<std::uint8_t>(c);
  return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b + ('a' - 'A')) : b;
}

// The bytes of [start, end) covered by protected spans, answered in O(1)
// from a running count: covered_before[i] is the number of covered bytes
// before offset i. Every protected span is non-empty, so a span overlaps
// [start, end) exactly when one of its bytes lies inside it.
class ProtectedCover {
 public:
  ProtectedCover(std::size_t size, const std::vector<Span>& spans) : covered_before_(size + 1, 0) {
    // Each span adds 1 at its start and takes 1 off at its end; the running sum is how many spans
    // cover a byte, and a byte counts once however many do. Size 6 with [1,3) and [2,5) gives
    // depths 0,1,2,1,1,0 and counts 0,0,1,2,3,4,4.
    std::vector<std::int32_t> delta(size + 1, 0);
    for (const Span& span : spans) {
      const std::size_t end = std::min(span.end, size);
      if (span.start >= end) continue;
      ++delta[span.start];
      --delta[end];
    }
    std::int32_t depth = 0;
    for (std::size_t i = 0; i < size; ++i) {
      depth += delta[i];
      covered_before_[i + 1] = covered_before_[i] + (depth > 0 ? 1 : 0);
    }
  }
  bool overlaps(std::size_t start, std::size_t end) const { return covered_before_[end] != covered_before_[start]; }

 private:
  std::vector<std::uint32_t> covered_before_;
};

// The candidates taken so far: disjoint spans keyed by start.
class TakenSpans {
 public:
  bool overlaps(std::size_t start, std::size_t end) const {
    auto it = taken_.lower_bound(end);
    if (it == taken_.begin()) return false;
    --it;  // the last span starting before `end`; it ends last among them
    // With [4,9) taken, [2,5) overlaps since 9 > 2, while [9,12) does not. Looking at one
    // neighbour suffices because the taken spans are disjoint, so add must follow a negative
    // answer here.
    return it->second > start;
  }
  void add(std::size_t start, std::size_t end) { taken_.emplace(start, end); }

 private:
  std::map<std::size_t, std::size_t> taken_;
};

bool at_word_edges(std::string_view text, std::size_t start, std::size_t end) {
  if (borders_bracket(text, start, end)) return false;
  if (start > 0 && text::is_alphanumeric(text::previous_char(text, start))) return false;
  if (end < text.size()) {
    std::size_t i = end;
    if (text::is_alphanumeric(text::next_char(text, i))) return false;
  }
  return true;
}

}  // namespace

std::vector<LabelTarget> mention_targets(const PageIndex& index) {
  std::vector<LabelTarget> targets;
  for (const tables::Page& page : index.pages()) {
    if (page.page_class == "hub" || page.frozen) continue;
    targets.push_back({page.page_id, page.title});
  }
  // Claim order: longest title in bytes first, and ties keep the index order because the sort is
  // stable. Without it a short title could take a piece of a longer one.
  std::stable_sort(targets.begin(), targets.end(),
                   [](const LabelTarget& a, const LabelTarget& b) { return a.title.size() > b.title.size(); });
  return targets;
}

MentionFinder::MentionFinder(std::vector<LabelTarget> targets) : targets_(std::move(targets)) {
  // The trie, built with per-node edge lists and then flattened.
  std::vector<std::vector<Edge>> children(1);
  std::vector<std::int32_t> pattern_at(1, -1);
  std::unordered_map<std::string, std::uint32_t> pattern_of;

  for (std::uint32_t t = 0; t < targets_.size(); ++t) {
    const std::string& title = targets_[t].title;
    if (title.size() < kMinMentionTitleBytes) continue;
    std::string folded;
    folded.reserve(title.size());
    for (char c : title) folded.push_back(static_cast<char>(fold(c)));
    // Titles that fold alike share one pattern, whose id is its index in pattern_length_ and
    // pattern_targets_; those two grow together. Targets join in ascending order.
    auto [it, inserted] = pattern_of.emplace(folded, static_cast<std::uint32_t>(pattern_length_.size()));
    if (!inserted) {
      pattern_targets_[it->second].push_back(t);
      continue;
    }
    pattern_length_.push_back(static_cast<std::uint32_t>(folded.size()));
    pattern_targets_.push_back({t});

    std::uint32_t node = 0;
    for (char c : folded) {
      const std::uint8_t b = static_cast<std::uint8_t>(c);
      auto& edges = children[node];
      auto found = std::find_if(edges.begin(), edges.end(), [b](const Edge& e) { return e.byte == b; });
      if (found != edges.end()) {
        node = found->to;
        continue;
      }
      const auto next = static_cast<std::uint32_t>(children.size());
      edges.push_back({b, next});
      children.emplace_back();
      pattern_at.push_back(-1);
      node = next;
    }
    pattern_at[node] = static_cast<std::int32_t>(it->second);
  }

  nodes_.resize(children.size());
  for (std::size_t n = 0; n < children.size(); ++n) {
    auto& edges = children[n];
    // The binary search in child relies on this order.
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.byte < b.byte; });
    nodes_[n].first_edge = static_cast<std::uint32_t>(edges_.size());
    nodes_[n].edge_count = static_cast<std::uint32_t>(edges.size());
    nodes_[n].pattern = pattern_at[n];
    edges_.insert(edges_.end(), edges.begin(), edges.end());
    std::vector<Edge>().swap(edges);
  }
  for (std::uint32_t e = 0; e < nodes_[0].edge_count; ++e) {
    const Edge& edge = edges_[nodes_[0].first_edge + e];
    root_next_[edge.byte] = edge.to;
  }

  // Failure and output links, breadth first so a node's fail target is done
  // before the node.
  std::vector<std::uint32_t> queue;
  queue.reserve(nodes_.size());
  for (std::uint32_t e = 0; e < nodes_[0].edge_count; ++e) queue.push_back(edges_[nodes_[0].first_edge + e].to);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t u = queue[head];
    for (std::uint32_t e = 0; e < nodes_[u].edge_count; ++e) {
      const Edge edge = edges_[nodes_[u].first_edge + e];
      // The fail node is the longest proper suffix that is also a trie path. With "abcd" and "bc",
      // node "abc" fails to "bc"; its output is "bc" as well, the nearest suffix that ends a
      // title.
      const std::uint32_t fail = step(nodes_[u].fail, edge.byte);
      Node& v = nodes_[edge.to];
      v.fail = fail;
      v.output = nodes_[fail].pattern >= 0 ? fail : nodes_[fail].output;
      queue.push_back(edge.to);
    }
  }
}

std::uint32_t MentionFinder::child(std::uint32_t node, std::uint8_t byte) const {
  const Node& n = nodes_[node];
  const Edge* first = edges_.data() + n.first_edge;
  const Edge* last = first + n.edge_count;
  if (n.edge_count <= 8) {
    for (const Edge* e = first; e != last; ++e) {
      if (e->byte == byte) return e->to;
    }
    return 0;
  }
  const Edge* e = std::lower_bound(first, last, byte, [](const Edge& a, std::uint8_t b) { return a.byte < b; });
  return (e != last && e->byte == byte) ? e->to : 0;
}

std::uint32_t MentionFinder::step(std::uint32_t node, std::uint8_t byte) const {
  // Each fail link leads to a shorter suffix, so the loop ends at an edge or at the root, whose
  // table answers directly.
  while (node != 0) {
    if (const std::uint32_t next = child(node, byte)) return next;
    node = nodes_[node].fail;
  }
  return root_next_[byte];
}

std::vector<protocol::InterlinkMentionCandidate> MentionFinder::find(std::string_view text, std::string_view page_id,
                                                                     const std::vector<Span>& protected_spans) const {
  std::vector<protocol::InterlinkMentionCandidate> out;
  if (pattern_length_.empty()) return out;

  // Every occurrence of every title, as (pattern, start). Occurrences come
  // out by end offset, so those of one pattern come out by start.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hits;
  std::uint32_t node = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    node = step(node, fold(text[i]));
    // Walks the titles ending at this byte, longest first. A title of length 2 ending at i = 2
    // starts at 2 + 1 - 2 = 1.
    std::uint32_t match = nodes_[node].pattern >= 0 ? node : nodes_[node].output;
    while (match != 0) {
      const auto pattern = static_cast<std::uint32_t>(nodes_[match].pattern);
      hits.emplace_back(pattern, static_cast<std::uint32_t>(i + 1 - pattern_length_[pattern]));
      match = nodes_[match].output;
    }
  }
  if (hits.empty()) return out;
  // Stability keeps each pattern's starts ascending, which the resume test below depends on.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // The targets whose title occurs, in claim order, with their occurrences.
  struct Claim {
    std::uint32_t target;
    std::size_t first_hit;
    std::size_t end_hit;
  };
  std::vector<Claim> claims;
  for (std::size_t lo = 0; lo < hits.size();) {
    std::size_t hi = lo;
    while (hi < hits.size() && hits[hi].first == hits[lo].first) ++hi;
    for (std::uint32_t target : pattern_targets_[hits[lo].first]) claims.push_back({target, lo, hi});
    lo = hi;
  }
  // Grouping by pattern disturbs target order when titles are shared: with "Foo", "Bar", "foo" the
  // claims come out 0, 2, 1. Sorting restores the order that decides who claims first.
  std::sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) { return a.target < b.target; });

  const ProtectedCover cover(text.size(), protected_spans);
  TakenSpans taken;
  for (const Claim& claim : claims) {
    const LabelTarget& target = targets_[claim.target];
    if (target.page_id == page_id) continue;
    const std::size_t length = target.title.size();
    std::size_t resume = 0;  // the search goes on from the end of a refused occurrence
    for (std::size_t h = claim.first_hit; h < claim.end_hit; ++h) {
      const std::size_t start = hits[h].second;
      // An occurrence overlapping a refused one is passed over: "ana" in "banana" is refused at 1,
      // setting resume to 4, so the hit at 3 is skipped.
      if (start < resume) continue;
      const std::size_t end = start + length;
      // A target refused here tries its next occurrence, so two pages with the same title can each
      // claim a different one.
      if (!at_word_edges(text, start, end) || cover.overlaps(start, end) || taken.overlaps(start, end)) {
        resume = end;
        continue;
      }
      taken.add(start, end);
      // surface_text keeps the page's own capitals, which may differ from target_title. Candidates
      // come out in claim order, not text order.
      out.push_back({.region_id = mention_region_id(start, end, target.page_id),
                     .start = start,
                     .end = end,
                     .surface_text = std::string(text.substr(start, length)),
                     .target_page_id = target.page_id,
                     .target_title = target.title});
      break;
    }
  }
  return out;
}

}  // namespace vellicord::interlink
