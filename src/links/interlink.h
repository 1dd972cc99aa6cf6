#pragma once
// Interlinking: link health and link patches for the generated wiki pages.
//
//   analyze  reads every eligible page file and reports, per page, its link
//            health and its plain-text mentions of other pages, with the
//            ready-made patches that rewrite links to their canonical form
//            and degrade links that name nothing any more. Writes nothing.
//   apply    re-checks each patch against the current file and rewrites the
//            files whose text changes. Writes nothing to the database, but
//            holds its write lock throughout, as every writer of page files
//            does, and first finishes or rolls back an interrupted merge
//            (store/file_journal.h) and puts right what interrupted writes
//            left beside each page it patches.
//
// Both load the page index, the rename history and the tombstone history
// first (links/interlink_resolve.h). Neither keeps state between runs.
//
// Order: pages and deterministic patches come out in the order of the page
// index walk (title, then page id), a page's patches in link order.
// apply processes pages in the order their first patch appears in the
// request, and a page's patches in request order; touched_page_ids are in
// the order the files were written.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "links/interlink_grammar.h"
#include "links/interlink_resolve.h"
#include "protocol/interlink_records.h"
#include "store/file_write.h"
#include "store/sqlite.h"

namespace vellicord::interlink {

// Size limits of the edits a patch may make, in bytes.
inline constexpr std::size_t kMaxMentionBytes = 160;
inline constexpr std::size_t kMaxStaleLinkBytes = 240;
inline constexpr std::size_t kMaxReplacementBytes = 240;
inline constexpr std::size_t kMaxAppendSentenceBytes = 220;

// A page is listed by analyze when it has mention candidates and either has
// no links and at least this many words, or links less densely than this.
inline constexpr std::size_t kListWordsWithoutLinks = 150;
inline constexpr double kListBelowDensityPer1000Words = 8.0;

// The file writer tag: the siblings of page "x.md" are ".x.md.interlink.tmp"
// and ".x.md.interlink.bak".
inline constexpr std::string_view kWriterTag = store::file_write::kInterlinkTag;

// Which counter of the apply response an accepted edit feeds.
enum class PatchCountKind { LinksInserted, StaleLinksRepaired, StaleLinksDegraded };

// An in-place replacement of [start, end) of the page text.
struct PatchEdit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string replacement;
  PatchCountKind count = PatchCountKind::LinksInserted;

  bool operator==(const PatchEdit&) const = default;
};

// A sentence to append at the end of the page, already canonical.
struct AppendedSentence {
  std::string text;

  bool operator==(const AppendedSentence&) const = default;
};

using ValidatedPatch = std::variant<PatchEdit, AppendedSentence>;

// Checks one patch against the page's current text and returns what it
// would do, or the message that refuses it. `page_id` is the patched page.
std::expected<ValidatedPatch, std::string> validate_patch(const protocol::InterlinkPatchOperation& patch,
                                                          std::string_view page_id, std::string_view text,
                                                          const PageIndex& index, const RenameHistory& renames,
                                                          const RenameHistory& tombstones);

// A "replace_stale_link" patch of [start, end) with region id "l:{start}:{end}".
protocol::InterlinkPatchOperation replace_link_patch(std::string_view page_id, std::size_t start, std::size_t end,
                                                     std::string_view target_page_id, std::string_view display_text);

// Replaces the file at `path` whole through its interlink siblings,
// recovering first from an interrupted earlier write (store/file_write.h).
store::file_write::FileResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view text);

// The text of a page file under the vault, or nothing when its path is not
// a safe vault path, the file cannot be read, or it is not UTF-8. A page file
// missing after an interrupted write reads as the backup the next writer
// will move back (store/file_write.h, read_page_file). Writes nothing.
std::optional<std::string> read_page_text(const std::filesystem::path& vault_root, const tables::Page& page);

InterlinkResult<protocol::InterlinkAnalyzeResponse> analyze(store::Connection& conn,
                                                            const std::filesystem::path& vault_root);

InterlinkResult<protocol::InterlinkApplyResponse> apply(store::Connection& conn,
                                                        const std::filesystem::path& vault_root,
                                                        const protocol::InterlinkApplyRequest& request);

}  // namespace vellicord::interlink
