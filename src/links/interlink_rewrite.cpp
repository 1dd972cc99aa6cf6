/*
 * Plans how links to a page being merged away are redirected to the surviving page, and turns link
 * patches into finished page texts held in memory. A plan walks the scanned pages, finds links
 * that may name the losing page, and records a reference plus either a patch or a block reason for
 * each. LinkTargetCensus can narrow that walk to pages whose link targets match; it must be
 * refreshed when a page's text or index entry changes. The strict preparation checks every patch
 * against the current file text and yields all patched pages or one refusal. Nothing here writes
 * to disk.
 */
#include "links/interlink_rewrite.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "links/interlink.h"
#include "store/file_write.h"
#include "store/vault_path.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace vellicord::interlink {

namespace {

// Holds the resolved file path, not the stored page path, together with the raw bytes that all
// link and patch offsets count in.
struct PageFile {
  std::filesystem::path path;
  std::string bytes;
};

// The page's file and its bytes (as the page writers' recovery would leave
// them); a path outside the vault or a failed read is a FileSystem error.
InterlinkResult<PageFile> read_page_bytes(const std::filesystem::path& vault_root, const tables::Page& page) {
  auto path = store::resolve_in_vault(vault_root, page.path);
  if (!path) return std::unexpected(InterlinkError::file_system("unsafe page path: " + path.error()));
  auto bytes = store::file_write::read_page_file(*path);
  if (!bytes) return std::unexpected(InterlinkError::file_system("cannot read " + path->string()));
  return PageFile{std::move(*path), std::move(*bytes)};
}

// Unlike is_interlink_eligible, this lets frozen pages through. Their links to a losing page must
// still show up in the plan, where they become references that can't be edited and block it.
bool is_rewrite_scanned(const tables::Page& page) {
  return page.page_class != "hub" && page.path.starts_with("wiki/") &&
         (page.status == "active" || page.status == "published");
}

}  // namespace

LinkTargetCensus LinkTargetCensus::build(const std::filesystem::path& vault_root, const PageIndex& index) {
  LinkTargetCensus census;
  for (const tables::Page& page : index.pages()) {
    if (is_rewrite_scanned(page)) census.scan(vault_root, page);
  }
  return census;
}

// The index must already hold the page's new state. The old entries are dropped first because scan
// only adds; a page that has left the index, or is no longer scanned, ends up with no entries.
void LinkTargetCensus::refresh(const std::filesystem::path& vault_root, const PageIndex& index,
                               std::string_view page_id) {
  forget(std::string(page_id));
  if (const tables::Page* page = index.find(page_id); page != nullptr && is_rewrite_scanned(*page)) {
    scan(vault_root, *page);
  }
}

// targets_of_ is the way back from a page to its postings, so only the keys it used are visited.
// Its list mixes raw and normalised targets without marking them, hence each is tried in both
// maps; repeats and misses do nothing. The list is erased last because the loop reads it.
void LinkTargetCensus::forget(const std::string& page_id) {
  unreadable_.erase(page_id);
  const auto targets = targets_of_.find(page_id);
  if (targets == targets_of_.end()) return;
  for (const std::string& target : targets->second) {
    for (auto* postings : {&by_target_, &by_normalized_}) {
      if (auto it = postings->find(target); it != postings->end()) it->second.erase(page_id);
    }
  }
  targets_of_.erase(targets);
}

void LinkTargetCensus::scan(const std::filesystem::path& vault_root, const tables::Page& page) {
  auto file = read_page_bytes(vault_root, page);
  if (!file || !text::is_valid_utf8(file->bytes)) {
    // A page that can't be scanned is remembered instead of skipped. pages_that_may_name includes
    // it every time, so a plan reads the file itself and reports the error if it persists.
    unreadable_.insert(page.page_id);
    return;
  }
  std::vector<std::string>& targets = targets_of_[page.page_id];
  for (const WikiLink& link : parse_wikilinks(file->bytes)) {
    const auto base = wikilink_base_target(link.target);
    if (!base) continue;
    std::string normalized = text::normalize_label(*base);
    // The raw base serves the id and path lookups, which compare exactly, and the normalised one
    // serves titles and old labels. Both are noted in targets, or forget would leave stale
    // postings behind.
    by_target_[*base].insert(page.page_id);
    by_normalized_[normalized].insert(page.page_id);
    targets.push_back(*base);
    targets.push_back(std::move(normalized));
  }
}

// For an indexed page this gives a superset of the pages with a link that
// wikilink_could_target_page accepts. Extra pages cost only a read, but a missing one would leave
// a link out of the plan, so the keys here must cover every test made there.
std::unordered_set<std::string> LinkTargetCensus::pages_that_may_name(const tables::Page& page,
                                                                      const LinkGraph& graph) const {
  std::unordered_set<std::string> pages = unreadable_;
  const auto add = [&](const auto& postings, const std::string& key) {
    if (const auto it = postings.find(key); it != postings.end()) pages.insert(it->second.begin(), it->second.end());
  };
  add(by_target_, page.page_id);
  add(by_target_, page.path);
  // A link may omit the suffix: for the path "wiki/a.md" the key "wiki/a" is looked up as well.
  if (page.path.ends_with(".md")) add(by_target_, page.path.substr(0, page.path.size() - 3));
  if (const std::string* title = graph.index.normalized_title(page.page_id)) add(by_normalized_, *title);
  // The histories map labels to page ids, so finding all labels of one page takes a pass over
  // both.
  for (const RenameHistory* history : {&graph.renames, &graph.tombstones}) {
    for (const auto& [label, page_id] : history->labels) {
      if (page_id == page.page_id) add(by_normalized_, label);
    }
  }
  return pages;
}

InterlinkResult<GeneratedWikiLinkRewritePlan> generated_wiki_link_rewrite_plan(store::Connection& conn,
                                                                               const std::filesystem::path& vault_root,
                                                                               std::string_view loser_page_id,
                                                                               std::string_view canonical_page_id) {
  auto graph = load_link_graph(conn);
  if (!graph) return std::unexpected(graph.error());
  // Without a census every scanned page is read, which suits a single plan.
  return generated_wiki_link_rewrite_plan(*graph, vault_root, loser_page_id, canonical_page_id, nullptr);
}

// An unknown canonical page is reported as a block reason inside a normal plan, and an unknown
// losing page gives an empty plan. Only an unreadable or non-UTF-8 page ends with an error.
InterlinkResult<GeneratedWikiLinkRewritePlan> generated_wiki_link_rewrite_plan(const LinkGraph& graph,
                                                                               const std::filesystem::path& vault_root,
                                                                               std::string_view loser_page_id,
                                                                               std::string_view canonical_page_id,
                                                                               const LinkTargetCensus* census) {
  GeneratedWikiLinkRewritePlan plan;
  const tables::Page* canonical = graph.index.find(canonical_page_id);
  if (canonical == nullptr) {
    plan.block_reasons.emplace_back(kMissingCanonical);
    return plan;
  }
  const tables::Page* loser = graph.index.find(loser_page_id);
  if (loser == nullptr) return plan;
  // No value means no filter, while an empty set means that no page needs reading. The two must
  // stay distinct.
  std::optional<std::unordered_set<std::string>> may_name;
  if (census != nullptr) may_name = census->pages_that_may_name(*loser, graph);

  for (const tables::Page& page : graph.index.pages()) {
    if (page.page_id == loser_page_id || !is_rewrite_scanned(page)) continue;
    if (may_name && !may_name->contains(page.page_id)) continue;
    auto file = read_page_bytes(vault_root, page);
    if (!file) return std::unexpected(file.error());
    if (!text::is_valid_utf8(file->bytes)) {
      return std::unexpected(InterlinkError::file_system("page markdown is not valid UTF-8: " + file->path.string()));
    }
    const std::string& page_text = file->bytes;
    const std::vector<WikiLink> links = parse_wikilinks(page_text);
    const std::vector<Span> code = non_link_protected_spans(page_text);
    for (const WikiLink& link : links) {
      if (!wikilink_could_target_page(link, *loser, graph.index, graph.renames, graph.tombstones)) continue;
      // The span is checked against the links and protected spans of this same text. A link on a
      // frozen page, or one that fails the check, is still listed as a reference but gets a block
      // reason in place of a patch, and the walk goes on to collect the rest.
      const bool editable =
          !page.frozen && validate_wikilink_span(page_text, link.start, link.end, links, code).has_value();
      plan.references.push_back(
          {page.page_id, page.path, link_region_id(link.start, link.end), link.start, link.end, link.target, editable});
      if (!editable) {
        plan.block_reasons.emplace_back(kLinkRewriteUnpatchable);
        continue;
      }
      // A link's own display text is kept. A link without one takes the canonical page's title, so
      // the losing page's name doesn't remain as the visible text.
      const std::string_view display =
          link.display ? std::string_view(*link.display) : std::string_view(canonical->title);
      plan.patches.push_back(
          replace_link_patch(page.page_id, link.start, link.end, canonical->page_id, text::trim_white_space(display)));
    }
  }

  std::sort(plan.references.begin(), plan.references.end(), [](const auto& a, const auto& b) {
    return std::tie(a.page_id, a.start, a.end) < std::tie(b.page_id, b.start, b.end);
  });
  // Region ids are compared as text, so patches within a page need not follow the numeric order of
  // the references above. Equal keys keep the order in which the links were found.
  std::stable_sort(plan.patches.begin(), plan.patches.end(), [](const auto& a, const auto& b) {
    return std::tie(protocol::patch_page_id(a), protocol::patch_region_id(a)) <
           std::tie(protocol::patch_page_id(b), protocol::patch_region_id(b));
  });
  // unique removes only adjacent equals, so the sort has to come first. Three uneditable links
  // leave a single reason.
  std::sort(plan.block_reasons.begin(), plan.block_reasons.end());
  plan.block_reasons.erase(std::unique(plan.block_reasons.begin(), plan.block_reasons.end()), plan.block_reasons.end());
  return plan;
}

InterlinkResult<StrictPatchVerdict> prepare_strict_patch_application(
    store::Connection& conn, const std::filesystem::path& vault_root,
    const std::vector<protocol::InterlinkPatchOperation>& patches) {
  auto graph = load_link_graph(conn);
  if (!graph) return std::unexpected(graph.error());
  return prepare_strict_patch_application(*graph, vault_root, patches);
}

// All or nothing: the first patch or page that fails a check returns Unpatchable, and the pages
// prepared before it are discarded. Failures to load or read are errors instead of verdicts.
InterlinkResult<StrictPatchVerdict> prepare_strict_patch_application(
    const LinkGraph& graph, const std::filesystem::path& vault_root,
    const std::vector<protocol::InterlinkPatchOperation>& patches) {

  // Ascending page id; each page's patches in request order.
  std::map<std::string, std::vector<const protocol::InterlinkPatchOperation*>> groups;
  // The groups point into the caller's vector, which must not change during the call.
  for (const auto& patch : patches) groups[protocol::patch_page_id(patch)].push_back(&patch);

  std::vector<PreparedFilePatch> prepared;
  for (const auto& [page_id, group] : groups) {
    const tables::Page* page = graph.index.find(page_id);
    if (page == nullptr) return Unpatchable{page_id + ": page not found"};
    if (!is_interlink_eligible(*page)) {
      return Unpatchable{page_id + ": page is not eligible for generated-wiki patching"};
    }
    auto file = read_page_bytes(vault_root, *page);
    if (!file) return std::unexpected(file.error());
    if (!text::is_valid_utf8(file->bytes)) return Unpatchable{page_id + ": page markdown is not valid UTF-8"};
    const std::string& old_text = file->bytes;

    std::vector<PatchEdit> edits;
    for (const protocol::InterlinkPatchOperation* patch : group) {
      // Each patch is checked against the unedited text, so all spans share the same offsets
      // however many patches the page has.
      auto verdict = validate_patch(*patch, page_id, old_text, graph.index, graph.renames, graph.tombstones);
      if (!verdict) {
        const std::string& region_id = protocol::patch_region_id(*patch);
        return Unpatchable{page_id + ":" + (region_id.empty() ? std::string("unknown") : region_id) + " " +
                           verdict.error()};
      }
      const auto* edit = std::get_if<PatchEdit>(&*verdict);
      if (edit == nullptr) {
        return Unpatchable{page_id + ": structural repair only accepts link replacement patches"};
      }
      // Spans exclude their end, so 10 to 20 and 20 to 30 may both be accepted. With 10 to 20 and
      // 15 to 25 neither ends before the other starts, and the request is refused.
      const bool overlaps = std::any_of(edits.begin(), edits.end(), [&](const PatchEdit& accepted) {
        return !(accepted.end <= edit->start || edit->end <= accepted.start);
      });
      if (overlaps) return Unpatchable{page_id + ": patch overlaps another accepted patch"};
      edits.push_back(*edit);
    }

    // Edits are applied from the end of the text to its start. After replacing 20 to 30, an edit
    // at 5 to 9 still finds its original bytes, even if the text has grown or shrunk behind it.
    std::stable_sort(edits.begin(), edits.end(),
                     [](const PatchEdit& a, const PatchEdit& b) { return a.start > b.start; });
    std::string patched = old_text;
    std::size_t replacements = 0;
    for (const PatchEdit& edit : edits) {
      // string::replace throws when the start lies past the end of the text, and a cut inside a
      // multi-byte character would produce invalid UTF-8. Either case becomes a refusal before the
      // text is touched.
      if (edit.start > edit.end || edit.end > patched.size() || !text::is_char_boundary(patched, edit.start) ||
          !text::is_char_boundary(patched, edit.end)) {
        return Unpatchable{page_id + ": patch span is no longer valid"};
      }
      patched.replace(edit.start, edit.end - edit.start, edit.replacement);
      if (edit.count == PatchCountKind::StaleLinksRepaired) ++replacements;
    }
    // A page whose edits reproduce its text is left out, along with its replacement count, so the
    // result may hold fewer pages than were patched, or none.
    if (patched != old_text) {
      // old_text refers to file->bytes and is copied here; moving the path out of the same struct
      // doesn't affect it.
      prepared.push_back({page_id, std::move(file->path), old_text, std::move(patched), replacements});
    }
  }
  return prepared;
}

}  // namespace vellicord::interlink
