/*
 * Checks a page's generated Markdown and citation list before publication, gathering objections as
 * text messages and returning an error only when a database read or the assessment fails. The page
 * check loads the citeable evidence, parses the citation JSON and collects the markers in the
 * text, then matches the three against each other. It goes on to append the results of the
 * uncited-block scan and the wikilink lookup, and runs the publication assessment last if asked.
 * Marker and wikilink searches both work on text with code cut out, so an example inside code
 * neither cites nor links. The claim-reference check stands apart and only compares two id lists.
 */
#include "publishing/validate.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "publishing/markdown_lines.h"
#include "publishing/publication_assessment.h"
#include "tables/page_evidence_support.h"
#include "text/unicode.h"

namespace vellicord::publishing::validate {

namespace {

using text::trim_white_space;

std::string_view without_trailing_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Expects a trimmed line, so an indented nested item matches too. A bullet needs a space after it,
// ">" does not. A number must be followed by a full stop and a space: "12. x" matches, while "12)
// x" and "3.5 kg" do not.
bool is_list_item_or_quote(std::string_view trimmed) {
  if (trimmed.starts_with("- ") || trimmed.starts_with("* ") || trimmed.starts_with("+ ") ||
      trimmed.starts_with(">")) {
    return true;
  }
  std::size_t digits = 0;
  while (digits < trimmed.size() && trimmed[digits] >= '0' && trimmed[digits] <= '9') ++digits;
  return digits > 0 && trimmed.substr(digits).starts_with(". ");
}

// A table row whose cells, once its outer '|' are stripped, are all empty
// or made of '-' and ':' with at least one '-', and not all empty.
bool is_separator_row(std::string_view row) {
  if (!row.starts_with('|')) return false;
  while (row.starts_with('|')) row.remove_prefix(1);
  while (row.ends_with('|')) row.remove_suffix(1);
  bool any_cell = false;
  std::size_t start = 0;
  while (true) {
    const auto bar = row.find('|', start);
    const auto cell = trim_white_space(row.substr(start, bar == std::string_view::npos ? row.npos : bar - start));
    // An empty cell decides nothing: "| --- | |" is still a separator, while "| | |" leaves
    // any_cell false and stays a content row.
    if (!cell.empty()) {
      if (cell.find_first_not_of("-:") != std::string_view::npos) return false;
      if (cell.find('-') == std::string_view::npos) return false;
      any_cell = true;
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return any_cell;
}

std::string join_with_spaces(std::span<const std::string_view> parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(parts[i]);
  }
  return out;
}

// What the page's citeable evidence pack says about one evidence item.
struct CiteableEvidence {
  std::string window_id;
  std::string note_path;
  std::optional<std::int64_t> start_hint;
  std::string support_role;
};

// The page's citeable pack, by evidence id, read fresh for every check.
store::DbResult<std::unordered_map<std::string, CiteableEvidence>> read_citeable_pack(store::Connection& conn,
                                                                                     std::string_view page_id) {
  std::unordered_map<std::string, CiteableEvidence> pack;
  namespace support = tables::page_evidence_support;
  auto read = support::for_each_citeable(
      conn, page_id, support::CiteableOrder::Unordered, support::kNotePath | support::kStartHint,
      [&](const support::CiteableItem& row) -> store::DbResult<bool> {
        // The texts are copied into owned strings, so the map does not depend on the row once the
        // callback returns. Later lookups go by evidence id alone, which is why the read can be
        // unordered. If an id came twice, emplace would keep the first.
        pack.emplace(row.evidence_id(), CiteableEvidence{std::string(row.window_id()), std::string(row.note_path()),
                                                         row.start_hint(), std::string(row.support_role())});
        return true;
      });
  if (!read) return std::unexpected(read.error());
  return pack;
}

bool is_citeable_role(std::string_view role) { return role == "primary" || role == "shared_primary"; }

}  // namespace

// Only "active" and "published" pages count as updates; every other status, "draft" and
// "candidate" among them, makes the proposal a page creation.
std::string proposal_kind(const tables::Page& page) {
  return std::string(page.status == "active" || page.status == "published" ? protocol::kProposalPageUpdate
                                                                           : protocol::kProposalPageCreate);
}

// Writes one output line per input line: fence lines and the lines between them become empty, the
// others lose their inline code, so "a `b` c" becomes "a  c". Keeping the line breaks stops text
// before and after a removed fence from running together into a marker that was never there.
std::string strip_code_regions(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  bool in_fence = false;
  for (const std::string_view line : split_lines(text)) {
    if (is_fence_line(trim_white_space(line))) {
      in_fence = !in_fence;
    } else if (!in_fence) {
      // Runs between backticks alternate between kept text and code.
      bool in_code = false;
      // A failed find is clamped to the line's end, so the last run is handled like the others and
      // pos then steps past the end, closing the loop. in_code starts afresh on each line: an
      // unpaired backtick drops the rest of its own line and nothing after it.
      for (std::size_t pos = 0; pos <= line.size();) {
        const std::size_t tick = std::min(line.find('`', pos), line.size());
        if (!in_code) out.append(line.substr(pos, tick - pos));
        in_code = !in_code;
        pos = tick + 1;
      }
    }
    out.push_back('\n');
  }
  return out;
}

namespace {

// Calls `found(label)` for every marker of `text` outside code, in order,
// until it returns false.
template <class F>
void for_each_citation_marker(std::string_view text, F&& found) {
  const std::string stripped = strip_code_regions(text);
  const std::string_view s = stripped;
  std::size_t pos = 0;
  while ((pos = s.find("[^", pos)) != std::string_view::npos) {
    const std::size_t label_start = pos + 2;
    const std::size_t stop = s.find_first_of("]\n", label_start);
    // A label has to close on the line it opens on; without this stop an unclosed "[^" would
    // swallow text up to a "]" in some later paragraph.
    if (stop == std::string_view::npos || s[stop] == '\n') {
      pos = label_start;
      continue;
    }
    // Trimming here matches the trimming of citation markers in the page check, so "[^ a ]" pairs
    // with the entry "a". The label is a view into the local stripped copy: a callback that keeps
    // it must copy it.
    const auto label = trim_white_space(s.substr(label_start, stop - label_start));
    if (!label.empty() && !found(label)) return;
    pos = stop + 1;
  }
}

}  // namespace

std::unordered_set<std::string> collect_all_citation_markers(std::string_view text) {
  std::unordered_set<std::string> markers;
  for_each_citation_marker(text, [&](std::string_view label) {
    markers.emplace(label);
    return true;
  });
  return markers;
}

std::string summarize_block(std::string_view block) {
  if (block.size() <= kSummaryBytes) return std::string(block);
  // block[cut] is the first byte left out, and it exists because the block is longer than
  // kSummaryBytes. If a three-byte character starts at cut - 1, that byte is a continuation byte,
  // so cut moves back one and the whole character is dropped.
  std::size_t cut = kSummaryBytes;
  // Back off UTF-8 continuation bytes so the summary ends on a character.
  while (cut > 0 && (static_cast<unsigned char>(block[cut]) & 0xC0) == 0x80) --cut;
  return std::string(block.substr(0, cut)) + "...";
}

void check_block(std::string_view block, std::vector<std::string>& messages) {
  bool cited = false;
  // The callback sets cited and returns false, ending the search at the first marker. One marker
  // outside code is enough for the whole block, whatever its length.
  for_each_citation_marker(block, [&](std::string_view) { return !(cited = true); });
  if (!cited) {
    messages.push_back("uncited substantive block: " + summarize_block(block));
  }
}

// Does nothing when no paragraph is open, so callers can flush at every boundary without checking.
// The lines are joined first, which lets a marker on the last line cover the entire paragraph.
void flush_paragraph(std::vector<std::string_view>& paragraph, std::vector<std::string>& messages) {
  if (paragraph.empty()) return;
  check_block(join_with_spaces(paragraph), messages);
  paragraph.clear();
}

void flush_table(std::vector<std::string_view>& table, std::vector<std::string>& messages) {
  if (table.empty()) return;
  // Separator rows carry no statement, so a table made only of them is not reported. The remaining
  // rows, header included, are judged as one block and need one marker between them.
  std::erase_if(table, is_separator_row);
  if (!table.empty()) check_block(join_with_spaces(table), messages);
  table.clear();
}

std::vector<std::string> uncited_block_messages(std::string_view markdown) {
  std::vector<std::string_view> lines = split_lines(markdown);
  for (auto& line : lines) line = without_trailing_cr(line);

  std::size_t first = 0;
  // Front matter is skipped only when a closing "---" is found. Otherwise first stays 0 and the
  // text is checked from its first line, so a lone opening "---" cannot hide the page from the
  // check.
  if (!lines.empty() && trim_white_space(lines[0]) == "---") {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (trim_white_space(lines[i]) == "---") {
        first = i + 1;
        break;
      }
    }
  }

  std::vector<std::string> messages;
  std::vector<std::string_view> paragraph;
  std::vector<std::string_view> table;
  bool in_fence = false;
  // True from a footnote definition until a fence, a heading or an unindented line of content.
  // Blank lines leave it set, so an indented paragraph after a gap still belongs to the
  // definition.
  bool footnote = false;
  const auto flush_both = [&] {
    flush_paragraph(paragraph, messages);
    flush_table(table, messages);
  };
  for (std::size_t i = first; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view trimmed = trim_white_space(line);
    if (is_fence_line(trimmed)) {
      flush_both();
      in_fence = !in_fence;
      footnote = false;
    } else if (in_fence) {
      continue;
    } else if (trimmed.empty()) {
      flush_both();
    } else if (is_footnote_definition(trimmed)) {
      flush_both();
      footnote = true;
    } else if (footnote && (line.starts_with("    ") || line.starts_with('\t'))) {
      continue;
    } else if (is_heading_line(trimmed)) {
      flush_both();
      footnote = false;
    } else if (trimmed.starts_with('|')) {
      // A table row ends the open paragraph, so a citation in the table cannot cover the prose
      // above it, nor the reverse.
      flush_paragraph(paragraph, messages);
      table.push_back(trimmed);
      footnote = false;
    } else if (is_list_item_or_quote(trimmed)) {
      flush_both();
      footnote = false;
      // Each item or quote line is a block of its own and needs its own marker; one cited item
      // does not cover its neighbours.
      check_block(trimmed, messages);
    } else {
      paragraph.push_back(trimmed);
      footnote = false;
    }
  }
  // Text that ends without a blank line still has its last block open here; without this flush it
  // would go unchecked.
  flush_both();
  return messages;
}

store::DbResult<std::vector<std::string>> broken_wikilink_messages(store::Connection& conn,
                                                                   std::string_view markdown) {
  const std::string stripped = strip_code_regions(markdown);
  const std::string_view s = stripped;
  std::vector<std::string> messages;
  // A target is looked up once per call; the title lookup reads every page.
  std::unordered_map<std::string, bool> resolves;
  std::size_t pos = 0;
  while (true) {
    const auto open = s.find("[[", pos);
    if (open == std::string_view::npos) break;
    const auto close = s.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    pos = close + 2;
    const auto body = trim_white_space(s.substr(open + 2, close - open - 2));
    if (body.empty()) continue;
    // Reduces the link to the page it names by cutting at the first '|', '#' or '^':
    // "notes/a#Intro|A" gives "notes/a". A link such as "[[#Intro]]" leaves no target and is
    // passed over.
    std::string_view target = body.substr(0, body.find('|'));
    target = target.substr(0, target.find('#'));
    target = target.substr(0, target.find('^'));
    target = trim_white_space(target);
    if (target.empty()) continue;
    auto known = resolves.find(std::string(target));
    if (known == resolves.end()) {
      auto page = tables::page_manifest::fetch_by_wikilink_target(conn, target);
      if (!page) return std::unexpected(page.error());
      known = resolves.emplace(std::string(target), page->has_value()).first;
    }
    // Only the lookup is shared between repeats: a broken link used three times gives three
    // messages, each showing the full link body rather than the reduced target.
    if (!known->second) messages.push_back("broken internal wikilink: [[" + std::string(body) + "]]");
  }
  return messages;
}

store::DbResult<PageValidation> validate_page_publish_with_current(store::Connection& conn, const tables::Page& page,
                                                                   std::string_view generated_markdown,
                                                                   std::string_view citations_json,
                                                                   const std::optional<std::string>& current_markdown,
                                                                   Assess assess) {
  PageValidation result;
  result.proposal.proposal_kind = proposal_kind(page);
  auto& messages = result.messages;

  if (trim_white_space(generated_markdown).empty()) messages.emplace_back("generated markdown is empty");

  auto pack = read_citeable_pack(conn, page.page_id);
  if (!pack) return std::unexpected(pack.error());

  std::vector<protocol::Citation> citations;
  // Unreadable JSON does not end the check. The citation list stays empty, so every marker in the
  // text is also reported below as having no entry, and the later checks still run.
  if (auto parsed = protocol::parse_citations_json(citations_json)) {
    citations = std::move(*parsed);
  } else {
    messages.push_back("citations_json is invalid JSON: " + parsed.error());
  }

  const auto markers = collect_all_citation_markers(generated_markdown);

  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> validated_markers;
  // Each entry is reported for its first failing test only, and only one that passes them all
  // reaches result.citations, which keeps the order of the JSON list.
  for (const auto& citation : citations) {
    const std::string m(trim_white_space(citation.marker));
    const std::string e(trim_white_space(citation.evidence_id));
    if (m.empty()) {
      messages.emplace_back("citation marker must be non-empty");
      continue;
    }
    if (e.empty()) {
      messages.push_back("citation " + m + " must reference a non-empty evidence_id");
      continue;
    }
    // The marker is taken here, before its evidence is examined. A second entry for "1" is
    // therefore a duplicate even if the first one is then rejected for its evidence.
    if (!seen.insert(m).second) {
      messages.push_back("citation marker " + m + " is duplicated");
      continue;
    }
    const auto item = pack->find(e);
    if (item == pack->end()) {
      messages.push_back("citation " + m + " references evidence_id " + e +
                         " outside the page citeable evidence pack");
      continue;
    }
    if (!is_citeable_role(item->second.support_role)) {
      messages.push_back("citation " + m + " references non-citeable evidence_id " + e + " with support role " +
                         item->second.support_role);
      continue;
    }
    if (!markers.contains(m)) {
      messages.push_back("citation " + m + " is present in citations_json but missing from markdown");
      continue;
    }
    validated_markers.insert(m);
    result.citations.push_back(protocol::ValidatedCitation{
        .start_hint = item->second.start_hint,
        .marker = m,
        .evidence_id = e,
        .window_id = item->second.window_id,
        .note_path = item->second.note_path,
    });
  }

  std::vector<std::string> unmatched;
  for (const auto& marker : markers) {
    // Compared with the accepted entries, not with all of them: a marker whose entry was rejected
    // above is reported a second time here.
    if (!validated_markers.contains(marker)) unmatched.push_back(marker);
  }
  // The markers come from an unordered set; sorting gives the same message order on every run.
  std::sort(unmatched.begin(), unmatched.end());
  for (const auto& marker : unmatched) {
    messages.push_back("markdown contains citation marker " + marker + " with no matching citations_json entry");
  }

  for (auto& message : uncited_block_messages(generated_markdown)) messages.push_back(std::move(message));

  auto broken = broken_wikilink_messages(conn, generated_markdown);
  if (!broken) return std::unexpected(broken.error());
  for (auto& message : *broken) messages.push_back(std::move(message));

  // The assessment is not skipped when messages were found; it then sees only the citations that
  // were accepted.
  if (assess == Assess::No) return result;
  auto assessment = publication_assessment::assess(conn, page, generated_markdown, result.citations, result.proposal,
                                                   current_markdown);
  if (!assessment) return std::unexpected(assessment.error());
  result.assessment = std::move(*assessment);
  return result;
}

// Compares both ways. With c1 and c2 assigned and c2 and c3 referenced, it reports c1 as not
// referenced, then c3 as not assigned. With no references at all, the section message comes first
// and each assigned claim is still listed after it.
std::vector<std::string> validate_claim_refs_for_section(std::string_view section_id,
                                                         std::span<const std::string> assigned_claim_ids,
                                                         std::span<const std::string> claim_refs) {
  const std::string s(section_id);
  std::vector<std::string> messages;
  if (claim_refs.empty() && !assigned_claim_ids.empty()) messages.push_back("missing_claim_refs_for_section: " + s);
  // Both sets hold views into the caller's strings, which must stay unchanged during the call. The
  // loops walk the spans instead of the sets, so messages follow the input order and a repeated id
  // repeats its message.
  const std::unordered_set<std::string_view> refs(claim_refs.begin(), claim_refs.end());
  const std::unordered_set<std::string_view> assigned(assigned_claim_ids.begin(), assigned_claim_ids.end());
  for (const auto& claim : assigned_claim_ids) {
    if (!refs.contains(claim)) messages.push_back("assigned_claim_not_referenced: section " + s + " missing " + claim);
  }
  for (const auto& ref : claim_refs) {
    if (!assigned.contains(ref)) messages.push_back("claim_ref_not_assigned: section " + s + " references " + ref);
  }
  return messages;
}

}  // namespace vellicord::publishing::validate
