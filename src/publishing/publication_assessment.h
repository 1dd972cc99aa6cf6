#pragma once
// How a proposed page text compares with the page's current file, and how
// risky publishing it is. The assessment never refuses anything itself:
// publishing and the reports read its reasons and numbers.
//
// Risk, from the collected codes:
//   primary reasons, tested in this order:
//     "frozen_page"      the page is frozen
//     "merge_proposal", "split_proposal", "delete_proposal"
//                        the proposal kind is "merge", "split", "delete"
//     "large_rewrite"    the page is "active" or "published", and more than
//                        one top-level heading changed or more than half of
//                        the substantive blocks did
//   secondary signals, tested in this order:
//     "suspicious_size_change"  current words known and size ratio > 2.5 or < 0.4
//     "weak_support"            > 400 words and < 3 cited items or < 2 source notes
//     "possible_overlap"        the page has evidence neighbours
//     "weak_page_shape"         > 250 words and no "# " or "## " heading
//   high   with a primary reason (the first one is the primary reason);
//   medium with two or more secondary signals (the first one is);
//   low    otherwise, with no reason and no signals (a lone signal is dropped).
//   For high and medium, secondary_signals holds every collected code in
//   the order above except the primary reason.
//
// Substantive blocks (a simpler scan than the publish block scan): lines on
// '\n', trimmed; "```" toggles a fence; fenced lines, blank lines, headings
// and footnote definitions end the pending block; other lines join it. A
// block is its lines joined by spaces, lower-cased and with white space
// runs collapsed to one space.
//
// Heading set: the distinct trimmed lines that begin with "# " or "## ",
// normalised like blocks (so "# A" and "## A" differ).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "protocol/authority_records.h"
#include "protocol/publish_records.h"
#include "store/sqlite.h"
#include "tables/page_manifest.h"

namespace vellicord::publishing::publication_assessment {

// Maximal runs of non-white-space characters (Unicode White_Space).
std::uint64_t word_count(std::string_view text);

// Lower-cased (full Unicode mapping), split on white space, joined by
// single spaces.
std::string normalize_block(std::string_view text);

// Joins the pending lines, normalises them, keeps the result when it is not
// empty, and clears the pending lines.
void flush_block(std::vector<std::string_view>& pending, std::vector<std::string>& blocks);

// The normalised substantive blocks of a text, in document order,
// duplicates kept.
std::vector<std::string> substantive_blocks(std::string_view text);

std::unordered_set<std::string> heading_set(std::string_view text);

// Metrics of a proposed text against the current one (absent when there is
// no readable current file), given the page's neighbour count.
protocol::PublicationAssessmentMetrics measure(std::string_view proposed_markdown,
                                               std::span<const protocol::ValidatedCitation> citations,
                                               const std::optional<std::string>& current_markdown,
                                               std::uint64_t overlap_neighbor_count);

// Reasons, signals and risk class from the page, the proposal kind and the
// metrics.
protocol::PublicationAssessment classify(const tables::Page& page, std::string_view proposal_kind,
                                         const protocol::PublicationAssessmentMetrics& metrics);

// measure with the page's evidence neighbourhood counted, then classify.
// Only the proposal's kind is read. Fails only when the neighbourhood query
// does.
store::DbResult<protocol::PublicationAssessment> assess(store::Connection& conn, const tables::Page& page,
                                                        std::string_view proposed_markdown,
                                                        std::span<const protocol::ValidatedCitation> citations,
                                                        const protocol::ProposalIdentity& proposal,
                                                        const std::optional<std::string>& current_markdown);

}  // namespace vellicord::publishing::publication_assessment
