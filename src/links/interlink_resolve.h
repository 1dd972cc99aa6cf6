#pragma once
// Which page a wikilink names, today and before renames and merges.
//
// Current resolution (what a link names now): the base target is a page's
// path, or a path without its ".md"; else it is a title, compared under
// normalize_label, that exactly one page has.
//
// Repair resolution (what a link named before): current resolution first;
// then the rename history (old titles and paths of re-titled or moved
// pages, read from the journal); then the tombstone history (ids, titles and
// paths of pages merged away). A history label claimed for two different
// pages names nothing. Each history maps a label straight to a page that
// exists, so resolution takes one step and always ends, whatever cycles the
// renames and merges made.
//
// The callers load the page index first, then the rename history, then the
// tombstone history. Nothing here writes.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "links/interlink_grammar.h"
#include "store/sqlite.h"
#include "tables/page_manifest.h"

namespace vellicord::interlink {

// The failures of link analysis and application. analyze and apply raise
// only Sqlite, FileSystem and Json; UnsafePatch is a refusal a caller may
// choose to raise.
struct InterlinkError {
  enum class Kind {
    Sqlite,       // a database failure
    FileSystem,   // detail: the system's message, naming the file
    Json,         // detail: a stored JSON value that does not parse
    UnsafePatch,  // detail: the reason
  };
  Kind kind = Kind::Sqlite;
  std::string detail;
  store::DbError db;

  static InterlinkError sqlite(store::DbError e) { return {Kind::Sqlite, {}, std::move(e)}; }
  static InterlinkError file_system(std::string text) { return {Kind::FileSystem, std::move(text), {}}; }
  static InterlinkError json(std::string text) { return {Kind::Json, std::move(text), {}}; }
  static InterlinkError unsafe_patch(std::string reason) { return {Kind::UnsafePatch, std::move(reason), {}}; }

  const std::string& text() const { return kind == Kind::Sqlite ? db.message : detail; }
};

template <class T>
using InterlinkResult = std::expected<T, InterlinkError>;

// Every row of page_manifest, in the order it was added (load_page_index:
// title, then page id), with lookups by id, by path and by normalised title.
class PageIndex {
 public:
  void add(tables::Page page);
  // Drops the page with this id, if indexed; the others keep their order.
  void remove(std::string_view page_id);

  const std::vector<tables::Page>& pages() const { return pages_; }
  std::size_t size() const { return pages_.size(); }
  // normalize_label of the title of the page with this id, if indexed.
  const std::string* normalized_title(std::string_view page_id) const;

  const tables::Page* find(std::string_view page_id) const;
  const tables::Page* find_by_path(std::string_view path) const;
  // The one page whose normalised title is `normalized`; none when no page
  // or several pages have it.
  const tables::Page* find_by_normalized_title(std::string_view normalized) const;

 private:
  std::vector<tables::Page> pages_;
  std::vector<std::string> normalized_titles_;
  std::unordered_map<std::string, std::size_t> by_id_;
  std::unordered_map<std::string, std::size_t> by_path_;
  // Normalised title to the page holding it, or npos when several do.
  std::unordered_map<std::string, std::size_t> by_title_;
};

// Old labels of pages, normalised with normalize_label.
struct RenameHistory {
  std::unordered_map<std::string, std::string> labels;  // label to page id
  std::unordered_set<std::string> ambiguous;            // claimed for two pages; names nothing

  // Records `label` for `page_id`. A blank label is ignored; a label already
  // held by another page becomes ambiguous for good.
  void insert_label(std::string_view label, std::string_view page_id);
  // The page id a normalised label names, unless it is ambiguous.
  const std::string* lookup(std::string_view normalized) const;
};

// The three inputs of every resolution, loaded together.
struct LinkGraph {
  PageIndex index;
  RenameHistory renames;
  RenameHistory tombstones;
};

// Every page, by title, then page id.
store::DbResult<PageIndex> load_page_index(store::Connection& conn);

// Page updates in the journal, oldest first: every changed title or path of
// a page still in the index is recorded for it, with the path's ".md"-less
// form and its last component without ".md". A journal row that is not a
// JSON object is a Json error.
InterlinkResult<RenameHistory> load_rename_history(store::Connection& conn, const PageIndex& index);

// Tombstones, oldest first: the old id, title, path, path without ".md" and
// last path component without ".md", each for the surviving page.
store::DbResult<RenameHistory> load_tombstone_history(store::Connection& conn, const PageIndex& index);

// The index, then the rename history, then the tombstone history.
InterlinkResult<LinkGraph> load_link_graph(store::Connection& conn);

const tables::Page* resolve_current_path(std::string_view base_target, const PageIndex& index);
const tables::Page* resolve_current_title(std::string_view base_target, const PageIndex& index);
std::optional<std::string> resolve_current_wikilink_target(const WikiLink& link, const PageIndex& index);

const tables::Page* resolve_repair_label(std::string_view label, const PageIndex& index, const RenameHistory& renames,
                                        const RenameHistory& tombstones);
std::optional<std::string> resolve_repair_wikilink_target(const WikiLink& link, const PageIndex& index,
                                                          const RenameHistory& renames,
                                                          const RenameHistory& tombstones);

// The page a link should point at and the display text its canonical form
// carries: through the base target (display: the link's own, else the
// page's title), else through the display text alone.
std::optional<std::pair<const tables::Page*, std::string>> repair_target_and_display(const WikiLink& link,
                                                                                    const PageIndex& index,
                                                                                    const RenameHistory& renames,
                                                                                    const RenameHistory& tombstones);

// Whether `link` may name `page` by id, path, path without ".md", title or
// repair resolution.
bool wikilink_could_target_page(const WikiLink& link, const tables::Page& page, const PageIndex& index,
                                const RenameHistory& renames, const RenameHistory& tombstones);

// Whether some link of `text` (resolved today, else by repair) names
// `target_page_id`, which differs from `source_page_id`.
bool page_links_to(std::string_view text, std::string_view source_page_id, std::string_view target_page_id,
                   const PageIndex& index, const RenameHistory& renames, const RenameHistory& tombstones);

// "[[{path}|{display}]]": the stored path and the trimmed display text, or
// the title when that is blank.
std::string inline_link(const tables::Page& page, std::string_view display);

inline constexpr std::string_view kSentenceWithoutLink = "append sentence must contain at least one wikilink";
inline constexpr std::string_view kSentenceUnresolvedLink = "append sentence contains an unresolved wikilink";
inline constexpr std::string_view kSentenceSelfLink = "append sentence must not link the page to itself";

// Rewrites every link of `sentence` to its canonical form, last link first.
std::expected<std::string, std::string> canonicalize_sentence_links(std::string_view sentence,
                                                                    std::string_view source_page_id,
                                                                    const PageIndex& index,
                                                                    const RenameHistory& renames,
                                                                    const RenameHistory& tombstones);

// Not a hub, not frozen, under "wiki/", status "active" or "published".
bool is_interlink_eligible(const tables::Page& page);

}  // namespace vellicord::interlink
