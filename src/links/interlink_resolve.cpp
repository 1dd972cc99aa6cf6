/*
 * Builds lookup tables over the stored pages and their old labels, then answers which page a
 * wikilink names. The loaders fill a PageIndex first, because both histories keep only labels
 * whose page is in it. Resolution runs from exact path to unique normalised title and, for repair,
 * on to the rename and tombstone histories; the link functions add the handling of targets and
 * display text on top. Page results are pointers into the index, so the index must outlive them
 * and stay unchanged while they are in use.
 */
#include "links/interlink_resolve.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "store/vc.h"
#include "tables/page_identity.h"
#include "tables/page_manifest.h"
#include "text/unicode.h"

namespace vellicord::interlink {

namespace {

// Marks a title in by_title_ that more than one page holds. The largest size_t can't be a real
// position in pages_, so it never collides with one.
constexpr std::size_t kSeveral = std::numeric_limits<std::size_t>::max();

// The suffix test is case-sensitive: "a.md" becomes "a", while "a.MD" is returned whole. The
// result views the caller's string and must not outlive it.
std::string_view without_md(std::string_view path) {
  return path.ends_with(".md") ? path.substr(0, path.size() - 3) : path;
}

// The labels an old path leaves behind: the path, the path without ".md",
// and its last component without ".md" when that component ends in ".md".
void insert_path_labels(RenameHistory& history, std::string_view path, std::string_view page_id) {
  // For "wiki/x/Foo.md" the labels are "wiki/x/Foo.md", "wiki/x/Foo" and "Foo", each normalised on
  // insertion. For a path without ".md" the second call repeats the first, which is harmless
  // because the same label for the same page changes nothing.
  history.insert_label(path, page_id);
  history.insert_label(without_md(path), page_id);
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.ends_with(".md")) history.insert_label(without_md(last), page_id);
}

// A member of another JSON type, null included, counts as absent, so callers need not tell the two
// apart.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

InterlinkResult<nlohmann::json> parse_page_json(const std::string& text, std::string_view page_id) {
  // The false argument turns exceptions off: a syntax error gives a discarded value, which must be
  // tested before the value is used.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    return std::unexpected(InterlinkError::json("page journal row for " + std::string(page_id) + " is not valid JSON"));
  }
  if (!value.is_object()) {
    return std::unexpected(
        InterlinkError::json("page journal row for " + std::string(page_id) + " is not a JSON object"));
  }
  return value;
}

// Repair resolution of a label whose normalised form the caller has.
const tables::Page* resolve_repair_normalized(std::string_view label, const std::string& normalized,
                                             const PageIndex& index, const RenameHistory& renames,
                                             const RenameHistory& tombstones) {
  // The path test takes the label as written, while the later steps use the normalised form. A
  // page that exists under this name today thus wins over any older claim to it.
  if (const tables::Page* page = resolve_current_path(label, index)) return page;
  // A page with a blank title is indexed under the empty string, so without this test a blank
  // label could resolve to it. The histories need no such test, since insert_label drops blank
  // labels.
  if (!normalized.empty()) {
    if (const tables::Page* page = index.find_by_normalized_title(normalized)) return page;
  }
  // Renames are asked before tombstones, so a label in both goes to the renamed page. The id is
  // looked up in the index again, and a miss there moves on to the next history instead of ending
  // the search.
  for (const RenameHistory* history : {&renames, &tombstones}) {
    if (const std::string* page_id = history->lookup(normalized)) {
      if (const tables::Page* page = index.find(*page_id)) return page;
    }
  }
  return nullptr;
}

}  // namespace

// Keeps pages_ and normalized_titles_ parallel: entry i of both belongs to the same page, and the
// maps store that i. The position is taken before the push, and the page is moved last because its
// id, path and title are read first. emplace keeps an existing key, so ids and paths must be
// unique for every page to be reachable. Growing pages_ can invalidate pointers handed out
// earlier.
void PageIndex::add(tables::Page page) {
  const std::size_t at = pages_.size();
  by_id_.emplace(page.page_id, at);
  by_path_.emplace(page.path, at);
  std::string normalized = text::normalize_label(page.title);
  // The second page with a title turns the entry into kSeveral, and a third leaves it so. The
  // position of the first holder is lost, which is why remove has to rebuild this map.
  if (auto [it, inserted] = by_title_.emplace(normalized, at); !inserted) it->second = kSeveral;
  normalized_titles_.push_back(std::move(normalized));
  pages_.push_back(std::move(page));
}

// Costs a pass over the whole index for each removal. Rebuilding also lets a shared title become
// unique again: with two pages titled "Intro", removing one makes "Intro" resolve to the other.
// Pointers from earlier lookups must not be used afterwards.
void PageIndex::remove(std::string_view page_id) {
  const auto found = by_id_.find(std::string(page_id));
  if (found == by_id_.end()) return;
  const std::size_t at = found->second;
  pages_.erase(pages_.begin() + static_cast<std::ptrdiff_t>(at));
  normalized_titles_.erase(normalized_titles_.begin() + static_cast<std::ptrdiff_t>(at));
  // Positions after the removed page shift down by one: rebuild the lookups.
  by_id_.clear();
  by_path_.clear();
  by_title_.clear();
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    by_id_.emplace(pages_[i].page_id, i);
    by_path_.emplace(pages_[i].path, i);
    if (auto [it, inserted] = by_title_.emplace(normalized_titles_[i], i); !inserted) it->second = kSeveral;
  }
}

const std::string* PageIndex::normalized_title(std::string_view page_id) const {
  const auto it = by_id_.find(std::string(page_id));
  return it == by_id_.end() ? nullptr : &normalized_titles_[it->second];
}

// The pointer refers to an element of pages_ and is valid only until the next add or remove.
const tables::Page* PageIndex::find(std::string_view page_id) const {
  const auto it = by_id_.find(std::string(page_id));
  return it == by_id_.end() ? nullptr : &pages_[it->second];
}

const tables::Page* PageIndex::find_by_path(std::string_view path) const {
  const auto it = by_path_.find(std::string(path));
  return it == by_path_.end() ? nullptr : &pages_[it->second];
}

// The kSeveral test must come before the indexing, since that value is far outside pages_. Callers
// pass an already normalised title; a raw one would simply miss.
const tables::Page* PageIndex::find_by_normalized_title(std::string_view normalized) const {
  const auto it = by_title_.find(std::string(normalized));
  if (it == by_title_.end() || it->second == kSeveral) return nullptr;
  return &pages_[it->second];
}

// A label is in labels or in ambiguous, not in both. If page A and then page B claim "foo", it
// leaves labels and enters ambiguous; a later claim by A returns at the first test, so the outcome
// doesn't depend on the order of the claims.
void RenameHistory::insert_label(std::string_view label, std::string_view page_id) {
  std::string normalized = text::normalize_label(label);
  if (normalized.empty() || ambiguous.contains(normalized)) return;
  const auto it = labels.find(normalized);
  if (it == labels.end()) {
    labels.emplace(std::move(normalized), std::string(page_id));
  } else if (it->second != page_id) {
    // The entry is erased through the iterator before the string is moved, as the set takes over
    // the same text.
    labels.erase(it);
    ambiguous.insert(std::move(normalized));
  }
}

const std::string* RenameHistory::lookup(std::string_view normalized) const {
  const auto it = labels.find(std::string(normalized));
  return it == labels.end() ? nullptr : &it->second;
}

store::DbResult<PageIndex> load_page_index(store::Connection& conn) {
  auto pages = tables::page_manifest::all(conn, tables::page_manifest::PageOrder::ByTitle);
  if (!pages) return std::unexpected(pages.error());
  PageIndex index;
  for (auto& page : *pages) index.add(std::move(page));
  return index;
}

// Compares the before and after state of each journalled page update and records the before state
// when title or path differs. When only one of them changed, both old values are still recorded;
// the unchanged one does no harm while it is current, as current resolution comes first.
InterlinkResult<RenameHistory> load_rename_history(store::Connection& conn, const PageIndex& index) {
  RenameHistory history;
  std::optional<InterlinkError> failure;
  auto walked = store::vc::for_each_update(conn, "page", [&](const store::vc::Update& row) {
    const std::string page_id(row.target_id);
    // This comes before the parsing, so a malformed row of a page that is no longer indexed
    // doesn't fail the load.
    if (index.find(page_id) == nullptr) return true;
    auto before = parse_page_json(std::string(row.before), page_id);
    if (!before) {
      // The callback can return only a bool, so the parse error leaves through failure, which is
      // examined after the walk.
      failure = std::move(before.error());
      return false;
    }
    auto after = parse_page_json(std::string(row.after), page_id);
    if (!after) {
      failure = std::move(after.error());
      return false;
    }
    const auto old_title = string_member(*before, "title");
    const auto old_path = string_member(*before, "path");
    // These compare optionals: absent on both sides counts as unchanged, while a member present on
    // one side only counts as a change.
    if (old_title == string_member(*after, "title") && old_path == string_member(*after, "path")) return true;
    if (old_title) history.insert_label(*old_title, page_id);
    if (old_path) insert_path_labels(history, *old_path, page_id);
    return true;
  });
  if (!walked) return std::unexpected(InterlinkError::sqlite(walked.error()));
  if (failure) return std::unexpected(std::move(*failure));
  return history;
}

store::DbResult<RenameHistory> load_tombstone_history(store::Connection& conn, const PageIndex& index) {
  auto tombstones = tables::page_identity::all_by_age(conn);
  if (!tombstones) return std::unexpected(tombstones.error());
  RenameHistory history;
  for (const auto& tombstone : *tombstones) {
    const std::string& canonical = tombstone.canonical_page_id;
    // A tombstone whose surviving page is not indexed is dropped, not followed to a further page.
    // Every id in the history therefore named an indexed page at load time.
    if (index.find(canonical) == nullptr) continue;
    history.insert_label(tombstone.old_page_id, canonical);
    history.insert_label(tombstone.old_title, canonical);
    insert_path_labels(history, tombstone.old_path, canonical);
  }
  return history;
}

InterlinkResult<LinkGraph> load_link_graph(store::Connection& conn) {
  LinkGraph graph;
  auto index = load_page_index(conn);
  if (!index) return std::unexpected(InterlinkError::sqlite(index.error()));
  // The index is moved into the graph before the histories are loaded, since both loaders filter
  // against graph.index.
  graph.index = std::move(*index);
  auto renames = load_rename_history(conn, graph.index);
  if (!renames) return std::unexpected(renames.error());
  graph.renames = std::move(*renames);
  auto tombstones = load_tombstone_history(conn, graph.index);
  if (!tombstones) return std::unexpected(InterlinkError::sqlite(tombstones.error()));
  graph.tombstones = std::move(*tombstones);
  return graph;
}

const tables::Page* resolve_current_path(std::string_view base_target, const PageIndex& index) {
  // Paths are unique, so at most one page has the exact path; it is
  // preferred over a page whose path is the target plus ".md".
  if (const tables::Page* page = index.find_by_path(base_target)) return page;
  // With pages "wiki/a" and "wiki/a.md", the target "wiki/a" gives the first; with only the second
  // it is found here. The suffix is added and not stripped, so "wiki/a.md" doesn't find a page
  // stored as "wiki/a".
  return index.find_by_path(std::string(base_target) + ".md");
}

const tables::Page* resolve_current_title(std::string_view base_target, const PageIndex& index) {
  const std::string normalized = text::normalize_label(base_target);
  if (normalized.empty()) return nullptr;
  return index.find_by_normalized_title(normalized);
}

// Ignores the histories, so a link by an old name gives nullopt here and resolves only through
// resolve_repair_wikilink_target.
std::optional<std::string> resolve_current_wikilink_target(const WikiLink& link, const PageIndex& index) {
  const auto base = wikilink_base_target(link.target);
  if (!base) return std::nullopt;
  const tables::Page* page = resolve_current_path(*base, index);
  if (page == nullptr) page = resolve_current_title(*base, index);
  if (page == nullptr) return std::nullopt;
  return page->page_id;
}

const tables::Page* resolve_repair_label(std::string_view label, const PageIndex& index, const RenameHistory& renames,
                                        const RenameHistory& tombstones) {
  return resolve_repair_normalized(label, text::normalize_label(label), index, renames, tombstones);
}

std::optional<std::string> resolve_repair_wikilink_target(const WikiLink& link, const PageIndex& index,
                                                          const RenameHistory& renames,
                                                          const RenameHistory& tombstones) {
  const auto base = wikilink_base_target(link.target);
  if (!base) return std::nullopt;
  const tables::Page* page = resolve_repair_label(*base, index, renames, tombstones);
  if (page == nullptr) return std::nullopt;
  return page->page_id;
}

// The returned display text may be empty when the link's own is blank; inline_link then puts in
// the title. The page pointer belongs to the index.
std::optional<std::pair<const tables::Page*, std::string>> repair_target_and_display(const WikiLink& link,
                                                                                    const PageIndex& index,
                                                                                    const RenameHistory& renames,
                                                                                    const RenameHistory& tombstones) {
  if (const auto base = wikilink_base_target(link.target)) {
    if (const tables::Page* page = resolve_repair_label(*base, index, renames, tombstones)) {
      const std::string_view display = link.display ? std::string_view(*link.display) : std::string_view(page->title);
      return std::pair{page, std::string(text::trim_white_space(display))};
    }
  }
  // Reached when the target has no base or names no page. The display text then serves as the
  // label: a dead target shown as "Foo" still resolves if "Foo" names a page.
  if (link.display) {
    const std::string_view display = text::trim_white_space(*link.display);
    if (const tables::Page* page = resolve_repair_label(display, index, renames, tombstones)) {
      return std::pair{page, std::string(display)};
    }
  }
  return std::nullopt;
}

// Wider than resolution on purpose of its tests: a title shared by several pages resolves to none
// of them, yet a link with that title counts here for each. LinkTargetCensus::pages_that_may_name
// looks up the same kinds of names, so a new way to match must be added there too.
bool wikilink_could_target_page(const WikiLink& link, const tables::Page& page, const PageIndex& index,
                                const RenameHistory& renames, const RenameHistory& tombstones) {
  const auto base = wikilink_base_target(link.target);
  if (!base) return false;
  if (*base == page.page_id || *base == page.path || page.path == *base + ".md") return true;
  const std::string normalized = text::normalize_label(*base);
  const std::string* title = index.normalized_title(page.page_id);
  // Uses the title normalised at indexing time and computes it only for a page that is not in the
  // index.
  if (normalized == (title != nullptr ? *title : text::normalize_label(page.title))) return true;
  const tables::Page* found = resolve_repair_normalized(*base, normalized, index, renames, tombstones);
  return found != nullptr && found->page_id == page.page_id;
}

bool page_links_to(std::string_view text, std::string_view source_page_id, std::string_view target_page_id,
                   const PageIndex& index, const RenameHistory& renames, const RenameHistory& tombstones) {
  if (source_page_id == target_page_id) return false;
  for (const WikiLink& link : parse_wikilinks(text)) {
    auto resolved = resolve_current_wikilink_target(link, index);
    // Repair is tried only when the link names nothing today. A link that currently names another
    // page is not counted for the target, even if the target once had that name.
    if (!resolved) resolved = resolve_repair_wikilink_target(link, index, renames, tombstones);
    if (resolved && *resolved == target_page_id) return true;
  }
  return false;
}

std::string inline_link(const tables::Page& page, std::string_view display) {
  std::string_view shown = text::trim_white_space(display);
  if (shown.empty()) shown = page.title;
  return "[[" + page.path + "|" + std::string(shown) + "]]";
}

// Works on a copy and returns it only when every link resolves to a page other than the source;
// the first failure met, going from the last link backwards, decides the error.
std::expected<std::string, std::string> canonicalize_sentence_links(std::string_view sentence,
                                                                    std::string_view source_page_id,
                                                                    const PageIndex& index,
                                                                    const RenameHistory& renames,
                                                                    const RenameHistory& tombstones) {
  const std::vector<WikiLink> links = parse_wikilinks(sentence);
  if (links.empty()) return std::unexpected(std::string(kSentenceWithoutLink));
  std::string out(sentence);
  // Last link first, so the offsets of the links before it stay valid.
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    const auto found = repair_target_and_display(*it, index, renames, tombstones);
    if (!found) return std::unexpected(std::string(kSentenceUnresolvedLink));
    if (found->first->page_id == source_page_id) return std::unexpected(std::string(kSentenceSelfLink));
    // The start and end offsets were taken from the original sentence. With links at 5 to 12 and
    // 20 to 30, replacing the later one first leaves bytes 5 to 12 where they were, whatever the
    // new length.
    out.replace(it->start, it->end - it->start, inline_link(*found->first, found->second));
  }
  return out;
}

bool is_interlink_eligible(const tables::Page& page) {
  return page.page_class != "hub" && !page.frozen && page.path.starts_with("wiki/") &&
         (page.status == "active" || page.status == "published");
}

}  // namespace vellicord::interlink
