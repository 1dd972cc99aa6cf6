/*
 * Finds links and unlinked mentions worth patching in wiki pages, and checks and applies such
 * patches to the page files. analyze only reads: it loads the link graph, examines the text of
 * each eligible page and returns page health with ready-made patches. apply takes patches back,
 * groups them by page, passes each through validate_patch and rewrites a page file once with the
 * accepted ones. Patches carry byte offsets into the text they were made from, so the checks run
 * against the file's present text before anything is replaced. A refused patch is reported as
 * skipped and the rest go on, while database and file system errors end the call.
 */
#include "links/interlink.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "links/interlink_mentions.h"
#include "store/file_journal.h"
#include "store/vault_path.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace vellicord::interlink {

namespace {

using protocol::AppendSentencePatch;
using protocol::DegradeStaleLinkPatch;
using protocol::InterlinkPatchOperation;
using protocol::ReplaceStaleLinkPatch;
using protocol::WrapMentionPatch;

using PatchVerdict = std::expected<ValidatedPatch, std::string>;

PatchVerdict refuse(std::string_view message) { return std::unexpected(std::string(message)); }

constexpr std::string_view kTargetNotFound = "target page not found";
constexpr std::string_view kAlreadyLinks = "page already links to target";

// Visitor with one overload per patch kind, each returning either an edit to make or the reason
// for refusal. It holds views and references only, so the page text, index and histories must
// outlive it; validate_patch builds one per call.
struct Checker {
  std::string_view page_id;
  std::string_view text;
  const PageIndex& index;
  const RenameHistory& renames;
  const RenameHistory& tombstones;

  bool links_to(std::string_view target_page_id) const {
    return page_links_to(text, page_id, target_page_id, index, renames, tombstones);
  }

  // The span checks come before substr and the length subtraction, which need start <= end and a
  // start inside the text. Comparing the bytes with surface_text then catches a page that changed
  // since the patch was made, even if the offsets still fit.
  PatchVerdict operator()(const WrapMentionPatch& p) const {
    const tables::Page* target = index.find(p.target_page_id);
    if (target == nullptr) return refuse(kTargetNotFound);
    if (auto ok = validate_region_id(p.region_id, "m", p.start, p.end, p.target_page_id); !ok)
      return refuse(ok.error());
    if (auto ok = validate_editable_span(text, p.start, p.end, false); !ok) return refuse(ok.error());
    if (borders_bracket(text, p.start, p.end)) return refuse(kSpanProtected);
    if (text.substr(p.start, p.end - p.start) != p.surface_text) return refuse("mention text no longer matches");
    if (p.end - p.start > kMaxMentionBytes) return refuse("mention is too large to wrap");
    if (links_to(p.target_page_id)) return refuse(kAlreadyLinks);
    return PatchEdit{p.start, p.end, inline_link(*target, p.surface_text), PatchCountKind::LinksInserted};
  }

  // The link text is built from the index's page and the patch's display_text, not from the old
  // link. links_to is not consulted here: the patch swaps a link already on the page rather than
  // adding one.
  PatchVerdict operator()(const ReplaceStaleLinkPatch& p) const {
    const tables::Page* target = index.find(p.target_page_id);
    if (target == nullptr) return refuse(kTargetNotFound);
    if (auto ok = validate_region_id(p.region_id, "l", p.start, p.end); !ok) return refuse(ok.error());
    if (auto ok = validate_wikilink_span(text, p.start, p.end); !ok) return refuse(ok.error());
    if (p.end - p.start > kMaxStaleLinkBytes) return refuse("stale link span is too large");
    return PatchEdit{p.start, p.end, inline_link(*target, p.display_text), PatchCountKind::StaleLinksRepaired};
  }

  // Turns a link into plain text, so no target is looked up. Emptiness is judged after trimming
  // but the size limit before it: "  Foo " is written as "Foo", and a replacement of blanks alone
  // is refused.
  PatchVerdict operator()(const DegradeStaleLinkPatch& p) const {
    if (auto ok = validate_region_id(p.region_id, "l", p.start, p.end); !ok) return refuse(ok.error());
    if (auto ok = validate_wikilink_span(text, p.start, p.end); !ok) return refuse(ok.error());
    const std::string_view replacement = text::trim_white_space(p.replacement_text);
    if (replacement.empty()) return refuse("replacement text is empty");
    if (p.replacement_text.size() > kMaxReplacementBytes) return refuse("replacement text is too large");
    return PatchEdit{p.start, p.end, std::string(replacement), PatchCountKind::StaleLinksDegraded};
  }

  // Has no span to check, as the sentence goes to the end of the page. The size limit applies to
  // the sentence as sent, before its links are rewritten.
  PatchVerdict operator()(const AppendSentencePatch& p) const {
    if (p.region_id != kAppendRegionId) return refuse("append region is not valid");
    if (p.sentence.size() > kMaxAppendSentenceBytes) return refuse("append sentence is too large");
    if (p.sentence.find("[^") != std::string::npos) return refuse("append sentence must not touch citation markers");
    if (index.find(p.target_page_id) == nullptr) return refuse(kTargetNotFound);
    if (p.target_page_id == page_id) return refuse(kSentenceSelfLink);
    if (links_to(p.target_page_id)) return refuse(kAlreadyLinks);
    auto sentence = canonicalize_sentence_links(p.sentence, page_id, index, renames, tombstones);
    if (!sentence) return refuse(sentence.error());
    // Parsed again after canonicalization, so the target link is looked for in the very text that
    // will be written.
    const std::vector<WikiLink> links = parse_wikilinks(*sentence);
    const bool links_target = std::any_of(links.begin(), links.end(), [&](const WikiLink& link) {
      return resolve_current_wikilink_target(link, index) == p.target_page_id;
    });
    if (!links_target) return refuse("append sentence must contain a valid link to the target");
    return AppendedSentence{std::string(text::trim_white_space(*sentence))};
  }
};

// The page's file under the vault; an unsafe stored path counts as a file
// that cannot be read.
std::optional<std::filesystem::path> page_file(const std::filesystem::path& vault_root, const tables::Page& page) {
  auto path = store::resolve_in_vault(vault_root, page.path);
  if (!path) return std::nullopt;
  return *path;
}

// The analysis of one page: its health, mentions and ready-made patches.
struct PageAnalysis {
  protocol::InterlinkHealth health;
  std::vector<protocol::InterlinkMentionCandidate> candidates;
  std::vector<InterlinkPatchOperation> patches;
  // Decides only whether the page appears in the response's pages; its patches are returned either
  // way.
  bool listed = false;
};

PageAnalysis analyze_page(const tables::Page& page, std::string_view text, const LinkGraph& graph,
                          const MentionFinder& finder) {
  PageAnalysis out;
  const std::vector<WikiLink> links = parse_wikilinks(text);
  const std::vector<Span> code = non_link_protected_spans(text);
  // Links in footnote definitions are the page's citations of its notes, not
  // links to other pages: they count nowhere in its health.
  const std::vector<Span> footnotes = footnote_definition_blocks(text);
  // A link must lie wholly within one footnote block to count as a citation.
  const auto is_citation = [&](const WikiLink& link) {
    return std::any_of(footnotes.begin(), footnotes.end(),
                       [&](const Span& s) { return s.start <= link.start && link.end <= s.end; });
  };

  // Distinct resolved targets, against which repeats are counted. With links to A, A, B and one
  // dead link, counted is 4, resolving 3 and the set holds 2, giving one duplicate and one dead
  // link.
  std::unordered_set<std::string> targets;
  std::uint64_t resolving = 0;
  std::uint64_t counted = 0;
  for (const WikiLink& link : links) {
    if (is_citation(link)) continue;  // protected as well: never patched
    ++counted;
    // Only the current index is consulted here, while the repair below also gets renames and
    // tombstones. A link counted as dead can therefore still receive a replacement patch instead
    // of being degraded.
    if (const auto resolved = resolve_current_wikilink_target(link, graph.index)) {
      ++resolving;
      if (*resolved == page.page_id) ++out.health.self_link_count;
      targets.insert(*resolved);
    } else {
      ++out.health.dead_link_count;
    }

    // A link inside code, a footnote, front matter or a comment is counted
    // but never patched.
    if (!validate_wikilink_span(text, link.start, link.end, links, code)) continue;
    const auto repaired = repair_target_and_display(link, graph.index, graph.renames, graph.tombstones);
    if (!repaired) {
      // With no target to point to, the link falls back to the words it showed: its display text,
      // or the raw target when it has none.
      out.patches.push_back(DegradeStaleLinkPatch{page.page_id, link_region_id(link.start, link.end), link.start,
                                                  link.end, link.display ? *link.display : link.target});
      continue;
    }
    const auto& [target, display] = *repaired;
    const auto base = wikilink_base_target(link.target);
    // A link without display text is patched even when its path is already right, because the
    // canonical form carries both.
    if (base && *base == target->path && link.display) continue;  // already canonical
    out.patches.push_back(replace_link_patch(page.page_id, link.start, link.end, target->page_id, display));
  }

  // Citations and links that cannot be patched are included too, so the finder is told of every
  // link on the page as well as the protected spans.
  std::vector<Span> used = code;
  for (const WikiLink& link : links) used.push_back({link.start, link.end});
  out.candidates = finder.find(text, page.page_id, used);

  const std::size_t words = word_count(text);
  auto& h = out.health;
  h.outgoing_link_count = counted;
  h.unique_target_count = targets.size();
  h.duplicate_target_count = resolving - targets.size();
  // Three counted links in 1500 words give 2.0. A page without words gets 0.0 instead of a
  // division by zero.
  h.link_density_per_1000_words =
      words == 0 ? 0.0 : static_cast<double>(counted) / static_cast<double>(words) * 1000.0;
  h.unlinked_mention_count = out.candidates.size();
  out.listed = !out.candidates.empty() && ((counted == 0 && words >= kListWordsWithoutLinks) ||
                                           h.link_density_per_1000_words < kListBelowDensityPer1000Words);
  return out;
}

// Ends are excluded, so touching spans do not overlap: [3, 7) and [7, 9) can both be applied.
bool spans_overlap(const PatchEdit& a, const PatchEdit& b) { return !(a.end <= b.start || b.end <= a.start); }

}  // namespace

// The offsets in the patch are read against `text`, so pass the page's current content, unedited.
// The error string is the reason apply reports for the skipped patch.
std::expected<ValidatedPatch, std::string> validate_patch(const InterlinkPatchOperation& patch,
                                                          std::string_view page_id, std::string_view text,
                                                          const PageIndex& index, const RenameHistory& renames,
                                                          const RenameHistory& tombstones) {
  return std::visit(Checker{page_id, text, index, renames, tombstones}, patch);
}

// The region id is derived from the same start and end that the patch carries, since validation
// checks the id together with those offsets.
InterlinkPatchOperation replace_link_patch(std::string_view page_id, std::size_t start, std::size_t end,
                                           std::string_view target_page_id, std::string_view display_text) {
  return ReplaceStaleLinkPatch{std::string(page_id),        link_region_id(start, end), start, end,
                               std::string(target_page_id), std::string(display_text)};
}

store::file_write::FileResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view text) {
  return store::file_write::write_file_atomic(path, text, kWriterTag);
}

// An unresolvable path, a failed read and invalid UTF-8 all give nullopt; callers skip the page
// without telling them apart.
std::optional<std::string> read_page_text(const std::filesystem::path& vault_root, const tables::Page& page) {
  const auto path = page_file(vault_root, page);
  if (!path) return std::nullopt;
  // While an interrupted write left the page file missing, the page is the
  // backup the next writer will move back.
  auto bytes = store::file_write::read_page_file(*path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// Of 10 pages with 2 ineligible and 1 unreadable, pages_checked is 8 and skipped_page_count 3: an
// unreadable page counts in both.
InterlinkResult<protocol::InterlinkAnalyzeResponse> analyze(store::Connection& conn,
                                                            const std::filesystem::path& vault_root) {
  auto graph = load_link_graph(conn);
  if (!graph) return std::unexpected(graph.error());
  // Built once from the whole index and shared by every page's analysis.
  const MentionFinder finder(mention_targets(graph->index));

  protocol::InterlinkAnalyzeResponse response;
  auto& summary = response.summary;
  for (const tables::Page& page : graph->index.pages()) {
    if (!is_interlink_eligible(page)) {
      ++summary.skipped_page_count;
      continue;
    }
    ++summary.pages_checked;
    const auto text = read_page_text(vault_root, page);
    if (!text) {
      ++summary.skipped_page_count;
      continue;
    }
    PageAnalysis analysis = analyze_page(page, *text, *graph, finder);
    if (analysis.listed) {
      response.pages.push_back({.page = protocol::page_lookup_entry_from_page(page),
                                .health = analysis.health,
                                .mention_candidates = std::move(analysis.candidates)});
    }
    std::move(analysis.patches.begin(), analysis.patches.end(), std::back_inserter(response.deterministic_patches));
  }
  // Counts the listed pages, not those that passed is_interlink_eligible.
  summary.pages_eligible = response.pages.size();
  summary.deterministic_patch_count = response.deterministic_patches.size();
  return response;
}

InterlinkResult<protocol::InterlinkApplyResponse> apply(store::Connection& conn,
                                                        const std::filesystem::path& vault_root,
                                                        const protocol::InterlinkApplyRequest& request) {
  // The write lock, held to the end though nothing is written to the
  // database: no other writer touches a page file meanwhile, so the
  // leftovers found beside a page (and an interrupted merge) are never a
  // live writer's. The transaction is rolled back when it goes.
  auto lock = store::Transaction::begin(conn);
  if (!lock) return std::unexpected(InterlinkError::sqlite(lock.error()));
  // Recovery runs before the graph is loaded, so the index and histories reflect the state it
  // leaves behind.
  if (auto recovered = store::file_journal::recover_in_tx(conn, vault_root); !recovered) {
    if (recovered.error().kind == store::file_journal::JournalError::Kind::Db) {
      return std::unexpected(InterlinkError::sqlite(recovered.error().db));
    }
    return std::unexpected(InterlinkError::file_system(recovered.error().message));
  }
  auto graph = load_link_graph(conn);
  if (!graph) return std::unexpected(graph.error());

  // Pages in the order their first patch appears; each page's patches in
  // request order.
  std::vector<std::pair<std::string, std::vector<const InterlinkPatchOperation*>>> groups;
  // Maps a page id to its place in groups. Patches for A, B, A give A the first and third and B
  // the second. The groups hold pointers into request.patches, which must stay unchanged
  // throughout.
  std::unordered_map<std::string, std::size_t> group_of;
  for (const auto& patch : request.patches) {
    const std::string& page_id = protocol::patch_page_id(patch);
    auto [it, inserted] = group_of.emplace(page_id, groups.size());
    if (inserted) groups.push_back({page_id, {}});
    groups[it->second].second.push_back(&patch);
  }

  protocol::InterlinkApplyResponse response;
  response.pages_checked = groups.size();
  for (const auto& [page_id, patches] : groups) {
    const tables::Page* page = graph->index.find(page_id);
    if (page == nullptr) {
      // One entry without a region id stands for all of the page's patches.
      response.skip(page_id, std::nullopt, "page not found");
      continue;
    }
    if (!is_interlink_eligible(*page)) {
      response.skip(page_id, std::nullopt, "page is not eligible for interlink");
      continue;
    }
    // Whatever an interrupted write left beside the page is put right
    // first, so the patches are checked against the text the file holds.
    const auto path = page_file(vault_root, *page);
    // A failed recovery ends the whole call, whereas a page that cannot be read is only skipped.
    if (path) {
      if (auto recovered = store::file_write::recover_page(*path); !recovered) {
        return std::unexpected(InterlinkError::file_system(recovered.error().message));
      }
    }
    const auto text = read_page_text(vault_root, *page);
    if (!path || !text) {
      response.skip(page_id, std::nullopt, "page markdown not found");
      continue;
    }

    std::vector<PatchEdit> edits;
    std::vector<std::string> appends;
    for (const InterlinkPatchOperation* patch : patches) {
      const std::string& region_id = protocol::patch_region_id(*patch);
      // Each patch is checked against the text as read, not the working copy, so all accepted
      // offsets refer to the same content.
      auto verdict = validate_patch(*patch, page_id, *text, graph->index, graph->renames, graph->tombstones);
      if (!verdict) {
        response.skip(page_id, region_id, std::move(verdict.error()));
      } else if (auto* sentence = std::get_if<AppendedSentence>(&*verdict)) {
        appends.push_back(std::move(sentence->text));
      } else {
        auto& edit = std::get<PatchEdit>(*verdict);
        // The earlier patch in the request wins. After [10, 20) is accepted, [15, 25) is skipped
        // but [20, 30) is still taken.
        const bool overlaps = std::any_of(edits.begin(), edits.end(),
                                          [&](const PatchEdit& accepted) { return spans_overlap(accepted, edit); });
        if (overlaps) {
          response.skip(page_id, region_id, "patch overlaps another accepted patch");
        } else {
          edits.push_back(std::move(edit));
        }
      }
    }

    // Highest start first, so the offsets of the edits still to come stay
    // valid in the working copy.
    std::stable_sort(edits.begin(), edits.end(),
                     [](const PatchEdit& a, const PatchEdit& b) { return a.start > b.start; });
    std::string working = *text;
    std::size_t applied = 0;
    for (const PatchEdit& edit : edits) {
      // Tested against the working copy, just before the replace. The edit no longer carries its
      // region id, so the skip is reported without one.
      if (edit.start > edit.end || edit.end > working.size() || !text::is_char_boundary(working, edit.start) ||
          !text::is_char_boundary(working, edit.end)) {
        response.skip(page_id, std::nullopt, "patch span is no longer valid");
        continue;
      }
      working.replace(edit.start, edit.end - edit.start, edit.replacement);
      ++applied;
      switch (edit.count) {
        case PatchCountKind::LinksInserted:
          ++response.links_inserted;
          break;
        case PatchCountKind::StaleLinksRepaired:
          ++response.stale_links_repaired;
          break;
        case PatchCountKind::StaleLinksDegraded:
          ++response.stale_links_degraded;
          break;
      }
    }
    // Appends follow the span edits, so they shift no offsets. Each sentence is set off by a blank
    // line: "abc" and "abc\n" both become "abc\n\nSentence\n".
    for (const std::string& sentence : appends) {
      if (working.empty() || working.back() != '\n') working.push_back('\n');
      working.push_back('\n');
      working += sentence;
      working.push_back('\n');
      ++applied;
      ++response.links_inserted;
    }

    // A page whose text comes out identical is neither rewritten nor listed as touched, though its
    // edits have already been counted above.
    if (applied == 0 || working == *text) continue;
    // Pages written earlier in the loop keep their new text when this fails, as rolling back the
    // transaction does not undo file writes.
    if (auto written = write_file_atomic(*path, working); !written) {
      return std::unexpected(InterlinkError::file_system(written.error().message));
    }
    ++response.pages_touched;
    response.touched_page_ids.push_back(page_id);
  }
  return response;
}

}  // namespace vellicord::interlink
