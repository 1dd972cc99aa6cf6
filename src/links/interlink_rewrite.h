#pragma once
// Link rewrites for merging a duplicate page into its canonical page: the
// plan of every wiki link that names the page going away, and the strict
// application of link patches, in which any refused patch refuses the whole
// set. Neither writes; the merge writes the prepared files itself.
//
// Plan order: references by page id, then start, then end; patches by page
// id, then region id, both compared as bytes (so "l:100:.." sorts before
// "l:20:.."); block reasons sorted and distinct. The same vault state always
// gives the same plan.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "links/interlink_resolve.h"
#include "protocol/interlink_records.h"
#include "store/sqlite.h"

namespace vellicord::interlink {

inline constexpr std::string_view kMissingCanonical = "missing_canonical";
inline constexpr std::string_view kLinkRewriteUnpatchable = "link_rewrite_unpatchable";

// One wikilink in a wiki page that may name the page going away.
struct GeneratedWikiLinkReference {
  std::string page_id;
  std::string page_path;
  std::string region_id;  // "l:{start}:{end}"
  std::size_t start = 0;
  std::size_t end = 0;
  std::string target;  // the link's target text
  bool editable = false;

  bool operator==(const GeneratedWikiLinkReference&) const = default;
};

struct GeneratedWikiLinkRewritePlan {
  std::vector<GeneratedWikiLinkReference> references;
  std::vector<protocol::InterlinkPatchOperation> patches;  // "replace_stale_link", one per editable reference
  std::vector<std::string> block_reasons;

  bool operator==(const GeneratedWikiLinkRewritePlan&) const = default;
};

// Which scanned pages (non-hub, "active" or "published", under "wiki/") hold
// a link that may name a given page, so that a run of many merges reads only
// those pages for each plan instead of the whole wiki.
//
// A link can name page P (wikilink_could_target_page) only when its base
// target, as written, is P's id, path or path without ".md", or, normalised,
// is P's normalised title or a rename or tombstone label of P. The census
// keeps each page's base targets both ways and answers with every page
// holding one of P's names; a page whose file could not be read, or is not
// UTF-8, is always in the answer, so that reading it reports the failure as
// a full scan would. A plan restricted to the answer is the full scan's plan.
class LinkTargetCensus {
 public:
  // Reads every scanned page of `index`.
  static LinkTargetCensus build(const std::filesystem::path& vault_root, const PageIndex& index);

  // Reads the page again after its file changed, or forgets it when it is no
  // longer a scanned page of `index`.
  void refresh(const std::filesystem::path& vault_root, const PageIndex& index, std::string_view page_id);

  // The pages that may hold a link naming `page` under `graph`.
  std::unordered_set<std::string> pages_that_may_name(const tables::Page& page, const LinkGraph& graph) const;

 private:
  void forget(const std::string& page_id);
  void scan(const std::filesystem::path& vault_root, const tables::Page& page);

  std::unordered_map<std::string, std::unordered_set<std::string>> by_target_;      // base target -> pages
  std::unordered_map<std::string, std::unordered_set<std::string>> by_normalized_;  // normalised base -> pages
  std::unordered_map<std::string, std::vector<std::string>> targets_of_;            // page -> its base targets
  std::unordered_set<std::string> unreadable_;
};

// Every link, in the non-hub "active" or "published" pages under "wiki/"
// other than the loser, that could name the loser (wikilink_could_target_page).
// A link is editable when its page is not frozen and it lies in no protected
// region but itself; each editable one gets a patch to the canonical page (display:
// the link's own, else the canonical title), each other one the block reason
// "link_rewrite_unpatchable". A canonical page that does not exist gives the
// single block reason "missing_canonical"; a loser that does not exist, an
// empty plan. A page file that cannot be read is a FileSystem error.
InterlinkResult<GeneratedWikiLinkRewritePlan> generated_wiki_link_rewrite_plan(store::Connection& conn,
                                                                               const std::filesystem::path& vault_root,
                                                                               std::string_view loser_page_id,
                                                                               std::string_view canonical_page_id);

// The same plan over a loaded link graph; with a census, only the pages it
// names for the loser are read.
InterlinkResult<GeneratedWikiLinkRewritePlan> generated_wiki_link_rewrite_plan(const LinkGraph& graph,
                                                                               const std::filesystem::path& vault_root,
                                                                               std::string_view loser_page_id,
                                                                               std::string_view canonical_page_id,
                                                                               const LinkTargetCensus* census);

// The new text of one patched page file.
struct PreparedFilePatch {
  std::string page_id;
  std::filesystem::path path;
  std::string previous_text;
  std::string patched_text;
  std::size_t replacements = 0;  // applied "replace_stale_link" edits

  bool operator==(const PreparedFilePatch&) const = default;
};

// Why a patch set cannot be applied as a whole.
struct Unpatchable {
  std::string message;

  bool operator==(const Unpatchable&) const = default;
};

using StrictPatchVerdict = std::variant<std::vector<PreparedFilePatch>, Unpatchable>;

// Checks every patch against the current files, page by page in ascending
// page id, and computes each changed file's new text (sorted by page id).
// The first refused check is the verdict:
//   "{p}: page not found"
//   "{p}: page is not eligible for generated-wiki patching"
//   "{p}: page markdown is not valid UTF-8"
//   "{p}:{region id, or "unknown"} {validate_patch's message}"
//   "{p}: structural repair only accepts link replacement patches"
//   "{p}: patch overlaps another accepted patch"
//   "{p}: patch span is no longer valid"
// A page file that cannot be read is a FileSystem error.
InterlinkResult<StrictPatchVerdict> prepare_strict_patch_application(
    store::Connection& conn, const std::filesystem::path& vault_root,
    const std::vector<protocol::InterlinkPatchOperation>& patches);

// The same over a loaded link graph.
InterlinkResult<StrictPatchVerdict> prepare_strict_patch_application(
    const LinkGraph& graph, const std::filesystem::path& vault_root,
    const std::vector<protocol::InterlinkPatchOperation>& patches);

}  // namespace vellicord::interlink
