/*
 * Rates how risky it is to publish a proposed page text. assess is the entry: it counts the page's
 * evidence neighbours in the database, has measure turn the texts and citations into numbers, and
 * has classify turn those numbers, the page and the proposal kind into codes and a risk class.
 * measure and classify touch neither the database nor files, so the same input gives the same
 * answer. The block and heading helpers reduce both texts to normalised strings, so that changes
 * of case or spacing do not count as rewriting.
 */
#include "publishing/publication_assessment.h"

#include <algorithm>
#include <utility>

#include "evidence/evidence.h"
#include "publishing/markdown_lines.h"
#include "text/unicode.h"

namespace vellicord::publishing::publication_assessment {

namespace {

// The limits below are compared strictly, so a value equal to one does not trip it: going from 400
// to 1000 words is a ratio of exactly 2.5 and passes, 1001 words does not.
constexpr double kLargeRewriteChurn = 0.5;
constexpr std::uint64_t kLargeRewriteHeadings = 1;
constexpr double kMaxSizeRatio = 2.5;
constexpr double kMinSizeRatio = 0.4;
constexpr std::uint64_t kWeakSupportWords = 400;
constexpr std::uint64_t kMinCitedEvidence = 3;
constexpr std::uint64_t kMinSourceNotes = 2;
constexpr std::uint64_t kShapelessWords = 250;

std::string_view without_trailing_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool is_live_page_status(std::string_view status) { return status == "active" || status == "published"; }

}  // namespace

std::uint64_t word_count(std::string_view text) {
  std::uint64_t words = 0;
  text::for_each_white_space_piece(text, [&](std::string_view) { ++words; });
  return words;
}

std::string normalize_block(std::string_view text) {
  const std::string lowered = text::to_lower(text);
  std::string out;
  // The lower-cased copy sets the capacity, since collapsing white space can only shorten it: "
  // Foo\t BAR " becomes "foo bar".
  out.reserve(lowered.size());
  text::for_each_white_space_piece(lowered, [&](std::string_view word) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  });
  return out;
}

// With nothing pending this adds no block, so callers can flush at each boundary without checking
// first.
void flush_block(std::vector<std::string_view>& pending, std::vector<std::string>& blocks) {
  std::string joined;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined.append(pending[i]);
  }
  pending.clear();
  std::string block = normalize_block(joined);
  if (!block.empty()) blocks.push_back(std::move(block));
}

std::vector<std::string> substantive_blocks(std::string_view text) {
  std::vector<std::string> blocks;
  std::vector<std::string_view> pending;
  bool in_fence = false;
  for (const auto raw : split_lines(text)) {
    const auto line = text::trim_white_space(without_trailing_cr(raw));
    if (is_fence_line(line)) {
      // Text before a fence must not join text after it. As each fence line flips the state, a
      // fence left open hides the rest of the text from the blocks.
      flush_block(pending, blocks);
      in_fence = !in_fence;
    } else if (in_fence) {
      continue;
    } else if (line.empty() || is_heading_line(line) || is_footnote_definition(line)) {
      flush_block(pending, blocks);
    } else {
      pending.push_back(line);
    }
  }
  // The last paragraph may have no boundary line after it.
  flush_block(pending, blocks);
  return blocks;
}

std::unordered_set<std::string> heading_set(std::string_view text) {
  std::unordered_set<std::string> headings;
  for (const auto raw : split_lines(text)) {
    const auto line = text::trim_white_space(raw);
    if (line.size() >= 2 && (line.starts_with("# ") || line.starts_with("## "))) {
      headings.insert(normalize_block(line));
    }
  }
  return headings;
}

protocol::PublicationAssessmentMetrics measure(std::string_view proposed_markdown,
                                               std::span<const protocol::ValidatedCitation> citations,
                                               const std::optional<std::string>& current_markdown,
                                               std::uint64_t overlap_neighbor_count) {
  protocol::PublicationAssessmentMetrics metrics;
  metrics.proposed_word_count = word_count(proposed_markdown);
  if (current_markdown) {
    const auto words = word_count(*current_markdown);
    // An empty current text counts as unknown length, which keeps the size ratio below from
    // dividing by zero and the size signal from being raised.
    if (words != 0) metrics.current_word_count = words;
  }

  // The sets hold views into the citations and count distinct values: three citations of two items
  // from one note give 2 and 1.
  std::unordered_set<std::string_view> evidence_ids;
  std::unordered_set<std::string_view> note_paths;
  for (const auto& citation : citations) {
    evidence_ids.insert(citation.evidence_id);
    note_paths.insert(citation.note_path);
  }
  metrics.cited_evidence_count = evidence_ids.size();
  metrics.source_note_count = note_paths.size();

  const auto proposed_headings = heading_set(proposed_markdown);
  metrics.top_level_heading_count = proposed_headings.size();
  metrics.overlap_neighbor_count = overlap_neighbor_count;

  if (current_markdown) {
    const auto current_blocks = substantive_blocks(*current_markdown);
    const auto proposed_blocks = substantive_blocks(proposed_markdown);
    const std::size_t n = std::max(current_blocks.size(), proposed_blocks.size());
    if (n == 0) {
      metrics.block_churn_ratio = 0.0;
    } else {
      // Distinct blocks shared by both texts; n counts duplicates.
      const std::unordered_set<std::string_view> current_set(current_blocks.begin(), current_blocks.end());
      std::unordered_set<std::string_view> shared;
      for (const auto& block : proposed_blocks) {
        if (current_set.contains(block)) shared.insert(block);
      }
      // With 4 current and 5 proposed blocks, 3 of them shared, churn is 1 - 3/5 = 0.4. Repeated
      // blocks raise n but not the shared count, so a text made of one paragraph twice scores 0.5
      // against itself.
      metrics.block_churn_ratio = 1.0 - static_cast<double>(shared.size()) / static_cast<double>(n);
    }
    const auto current_headings = heading_set(*current_markdown);
    // Headings found in one text only are counted from both sides, so renaming one heading counts
    // as 2, which is already over kLargeRewriteHeadings.
    std::uint64_t changed = 0;
    for (const auto& heading : proposed_headings) changed += current_headings.contains(heading) ? 0 : 1;
    for (const auto& heading : current_headings) changed += proposed_headings.contains(heading) ? 0 : 1;
    metrics.changed_heading_count = changed;
  }

  if (metrics.current_word_count) {
    metrics.size_ratio =
        static_cast<double>(metrics.proposed_word_count) / static_cast<double>(*metrics.current_word_count);
  }
  return metrics;
}

protocol::PublicationAssessment classify(const tables::Page& page, std::string_view proposal_kind,
                                         const protocol::PublicationAssessmentMetrics& metrics) {
  std::vector<std::string> primary;
  if (page.frozen) primary.emplace_back("frozen_page");
  if (proposal_kind == "merge") primary.emplace_back("merge_proposal");
  if (proposal_kind == "split") primary.emplace_back("split_proposal");
  if (proposal_kind == "delete") primary.emplace_back("delete_proposal");
  if (is_live_page_status(page.status) &&
      (metrics.changed_heading_count > kLargeRewriteHeadings ||
       (metrics.block_churn_ratio && *metrics.block_churn_ratio > kLargeRewriteChurn))) {
    primary.emplace_back("large_rewrite");
  }

  std::vector<std::string> secondary;
  if (metrics.current_word_count && metrics.size_ratio &&
      (*metrics.size_ratio > kMaxSizeRatio || *metrics.size_ratio < kMinSizeRatio)) {
    secondary.emplace_back("suspicious_size_change");
  }
  if (metrics.proposed_word_count > kWeakSupportWords &&
      (metrics.cited_evidence_count < kMinCitedEvidence || metrics.source_note_count < kMinSourceNotes)) {
    secondary.emplace_back("weak_support");
  }
  if (metrics.overlap_neighbor_count > 0) secondary.emplace_back("possible_overlap");
  if (metrics.proposed_word_count > kShapelessWords && metrics.top_level_heading_count == 0) {
    secondary.emplace_back("weak_page_shape");
  }

  protocol::PublicationAssessment assessment;
  assessment.metrics = metrics;
  if (!primary.empty()) {
    assessment.risk_class = protocol::RiskClass::High;
  } else if (secondary.size() >= 2) {
    assessment.risk_class = protocol::RiskClass::Medium;
  } else {
    // The metrics are still returned for a low risk; only the codes are left out.
    return assessment;
  }
  assessment.attention_required = true;
  // Primary codes go in front, so the front code is a primary one whenever there is one. Later
  // primary codes end up among the signals: a frozen page with a merge proposal has "frozen_page"
  // as its reason and "merge_proposal" as a signal. At least one code exists here, which makes
  // begin() + 1 valid.
  std::vector<std::string> codes = std::move(primary);
  codes.insert(codes.end(), std::make_move_iterator(secondary.begin()), std::make_move_iterator(secondary.end()));
  assessment.primary_reason = codes.front();
  assessment.secondary_signals.assign(std::make_move_iterator(codes.begin() + 1), std::make_move_iterator(codes.end()));
  return assessment;
}

store::DbResult<protocol::PublicationAssessment> assess(store::Connection& conn, const tables::Page& page,
                                                        std::string_view proposed_markdown,
                                                        std::span<const protocol::ValidatedCitation> citations,
                                                        const protocol::ProposalIdentity& proposal,
                                                        const std::optional<std::string>& current_markdown) {
  // The neighbour count is the one number that needs the database; a failed query ends the
  // assessment before anything is measured.
  auto neighbors = evidence::evidence_neighbor_count(conn, page.page_id);
  if (!neighbors) return std::unexpected(neighbors.error());
  return classify(page, proposal.proposal_kind, measure(proposed_markdown, citations, current_markdown, *neighbors));
}

}  // namespace vellicord::publishing::publication_assessment
