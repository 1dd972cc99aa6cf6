#pragma once
// The page check run before a synthesized page is published: citations
// against the page's citeable evidence pack and the text's markers, a
// citation marker in every substantive block, internal wikilinks that
// resolve; then the proposal kind and the publication assessment.
//
// Messages come out in check order: the empty-text message; one per
// citation, in citations_json order, by the first rule it breaks; the
// markers without a validated citation, in byte order; uncited blocks in
// the order the block scan flushes them; broken wikilinks in document order.
// An empty list means the page may be published as far as this check goes.
//
// Text is read line by line on '\n'; "trimmed" means without surrounding
// Unicode White_Space.
//
// Block scan (which text must carry a citation marker):
//   - front matter: a first line "---" through the next "---" line, when
//     there is one, is skipped;
//   - a "```" line toggles a fence (flushing both pending blocks); fenced
//     lines are skipped;
//   - a blank line flushes the pending paragraph and table;
//   - "[^label]: ..." starts a footnote definition (not checked); lines
//     after it indented by four spaces or a tab continue it;
//   - "#" x 1..6 + " " is a heading (not checked);
//   - "|" lines collect into the pending table; its separator rows are
//     dropped and the rest checked as one block;
//   - "- ", "* ", "+ ", "1. " and ">" lines are checked one by one;
//   - any other line joins the pending paragraph (a pending table stays
//     pending), checked as one block joined by single spaces.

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

namespace vellicord::publishing::validate {

// Blocks of more than this many bytes are quoted cut short in messages.
inline constexpr std::size_t kSummaryBytes = 80;

// The outcome of the page check. The proposal identity has only its kind
// set; publishing adds the synthesis row id.
struct PageValidation {
  protocol::ProposalIdentity proposal;
  protocol::PublicationAssessment assessment;
  std::vector<protocol::ValidatedCitation> citations;  // in citations_json order
  std::vector<std::string> messages;
};

// "page-update" for a page whose status is "active" or "published",
// "page-create" for every other status.
std::string proposal_kind(const tables::Page& page);

// One output line, ended by '\n', per input line: a "```" line (after
// leading white space) toggles a fence and comes out empty, as do fenced
// lines; other lines lose their inline code, every backtick and whatever
// lies between a backtick and the next one on the line (or the line's end).
std::string strip_code_regions(std::string_view text);

// Every "[^label]" outside code, label trimmed and non-empty; footnote
// definitions count too. A "[^" with no "]" before the end of its line is
// not a marker.
std::unordered_set<std::string> collect_all_citation_markers(std::string_view text);

// The block itself when at most kSummaryBytes long, else its first
// kSummaryBytes bytes, cut back to a character boundary, and "...".
std::string summarize_block(std::string_view block);

// "uncited substantive block: {summary}" for a block without any marker.
void check_block(std::string_view block, std::vector<std::string>& messages);

// Checks the pending paragraph (its lines joined by single spaces) and
// empties it; nothing happens when it is empty.
void flush_paragraph(std::vector<std::string_view>& paragraph, std::vector<std::string>& messages);

// Drops the pending table's separator rows, checks the remaining rows
// joined by single spaces as one block, and empties it; a table of
// separator rows only is not checked.
void flush_table(std::vector<std::string_view>& table, std::vector<std::string>& messages);

// The block scan (above) of a whole text: its "uncited substantive block"
// messages.
std::vector<std::string> uncited_block_messages(std::string_view markdown);

// "broken internal wikilink: [[{body}]]" for every "[[body]]" outside code
// whose target (the body before any "|", then "#", then "^", trimmed) is
// not empty and names no page by the page manifest's wikilink lookup.
store::DbResult<std::vector<std::string>> broken_wikilink_messages(store::Connection& conn,
                                                                   std::string_view markdown);

// Whether the page check also assesses the text (a caller that needs only
// the messages skips it; the assessment is then left empty).
enum class Assess : bool { No, Yes };

// The whole page check. `current_markdown` is the page file as it stands
// (absent when it cannot be read), handed on to the assessment. Fails only
// when a database statement fails, the assessment's included; malformed
// citations_json is a message.
store::DbResult<PageValidation> validate_page_publish_with_current(store::Connection& conn, const tables::Page& page,
                                                                   std::string_view generated_markdown,
                                                                   std::string_view citations_json,
                                                                   const std::optional<std::string>& current_markdown,
                                                                   Assess assess = Assess::Yes);

// The claim references of one section against the claims assigned to it:
//   "missing_claim_refs_for_section: {section}" when refs are empty and
//   assigned ids are not; then "assigned_claim_not_referenced: section {}
//   missing {}" per assigned id not referenced, in assigned order; then
//   "claim_ref_not_assigned: section {} references {}" per ref not
//   assigned, in ref order.
std::vector<std::string> validate_claim_refs_for_section(std::string_view section_id,
                                                         std::span<const std::string> assigned_claim_ids,
                                                         std::span<const std::string> claim_refs);

}  // namespace vellicord::publishing::validate
