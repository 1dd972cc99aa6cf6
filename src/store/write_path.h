#pragma once
// Shared writers and checks of the write path: the page upsert with its
// frozen-page rule, page and freeze-event existence checks, and page
// ownership reads.
//
// Frozen rule: a page's frozen flag changes only through a freeze event.
// Without an authorizing freeze event id, a write to a stored page that is
// frozen is refused, and so is a write that would set the flag on a stored
// page that is not frozen. A new page may be created frozen. With an event
// id, the event must exist, and the journal row carries it.
//
// `page_ownership`: page_id, owned_labels, excluded_labels,
// allowed_overlap_notes, boundary_notes (each the JSON text of a string
// array), updated_at.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/annotation.h"
#include "store/list_column.h"
#include "store/page_evidence.h"
#include "store/page_manifest.h"
#include "store/sqlite.h"
#include "store/synthesis_rows.h"
#include "store/write_error.h"
#include "text/json_text.h"

namespace vellicord::store {

struct PageOwnershipRow {
  std::string page_id;
  std::vector<std::string> owned_labels;
  std::vector<std::string> excluded_labels;
  std::vector<std::string> allowed_overlap_notes;
  std::vector<std::string> boundary_notes;
  std::int64_t updated_at = 0;

  bool operator==(const PageOwnershipRow&) const = default;
};

// One row of window_manifest: a slice [start_hint, end_hint) of a note's
// text. Windowing produces it, window persistence stores it, and the
// sketch commands hand it to the host. Positions are nullable columns;
// windowing always sets them.
struct WindowEntry {
  std::string window_id;
  std::string note_id;
  std::string fingerprint;
  std::optional<std::int64_t> start_hint;
  std::optional<std::int64_t> end_hint;
  std::string text;
  std::optional<std::string> context_before;  // null for a note's first window
  std::optional<std::string> context_after;   // null for a note's last window
  std::int64_t window_version = 1;

  bool operator==(const WindowEntry&) const = default;
};

// The window's JSON form (journal rows and the host's WindowEntry), keys in
// field order; absent values are null.
nlohmann::ordered_json to_json(const WindowEntry& window);
// The same form written as text: the bytes of to_json(window).dump().
void write_json(text::JsonWriter& out, const WindowEntry& window);

// Keys in field order: page_id, owned_labels, excluded_labels,
// allowed_overlap_notes, boundary_notes, updated_at.
nlohmann::ordered_json to_json(const PageOwnershipRow& row);


namespace write_path {

// Opens a deferred transaction, runs upsert_page_in_tx and commits; on any
// error the transaction is rolled back and the first error returned.
WriteResult<void> upsert_page(Connection& conn, const Page& page,
                              const std::optional<std::string>& authorizing_freeze_event_id);

// Inside the caller's transaction: checks the frozen rule, writes all eight
// columns (an existing page keeps its created_at) and journals ("page",
// page_id, "insert"/"update", before or null, the page's JSON, event id).
WriteResult<void> upsert_page_in_tx(Connection& conn, const Page& page,
                                    const std::optional<std::string>& authorizing_freeze_event_id);

// ForeignKey "{context}: page_id '{page_id}' not in page_manifest" when the
// page does not exist; `context` names the calling operation.
WriteResult<void> check_page_exists(Connection& conn, std::string_view page_id, std::string_view context);

// UnknownFreezeEvent carrying the id when no freeze_event row has it.
WriteResult<void> verify_freeze_event(Connection& conn, std::string_view event_id);

// Reads a row whose columns are those of page_ownership, in table order.
DbResult<PageOwnershipRow> page_ownership_from_row(const Statement& row);

DbResult<std::optional<PageOwnershipRow>> page_ownership_by_page_id(Connection& conn, std::string_view page_id);

// --- Window persistence ---------------------------------------------------

struct WindowDiffCounts {
  std::int64_t inserted = 0;
  std::int64_t deleted = 0;
  std::int64_t unchanged = 0;

  bool operator==(const WindowDiffCounts&) const = default;
};

// Inside the caller's transaction: brings the note's stored windows in line
// with `windows` (windowing's output for the note). A stored window whose id
// is gone, or whose fingerprint changed, is deleted (its sketches, evidence
// items and support rows go by cascade) and journalled ("window", id,
// "delete", null, null); a new or changed window is inserted with
// `note_id` and `window_version` and journalled ("window", id, "insert",
// null, its JSON form). A window stored with the same id and fingerprint is
// left untouched, stored contexts and version included.
// unchanged = stored count - deleted.
WriteResult<WindowDiffCounts> diff_and_persist_windows(Connection& conn, std::string_view note_id,
                                                        const std::vector<WindowEntry>& windows,
                                                        std::int64_t window_version);
// --- Note annotation ---

// Inside the caller's transaction: stores the note's annotation in
// note_annotation, replacing any earlier row, with the lists as compact
// JSON, and journals ("annotation", note_id, "update" when a row existed,
// else "insert"). The journal's before is null; its after is the stored
// row's JSON form: note_id, headings, links, tags, lists, code_fences,
// frontmatter, annotation_version, the lists as JSON arrays.
// Text that cannot be serialised is WriteError Json.
WriteResult<void> upsert_annotation(Connection& conn, std::string_view note_id, const Annotation& annotation,
                                    std::int64_t annotation_version);

// ---- Page evidence: windows, pack fingerprint, support and readiness ----
// Each function below runs in one deferred transaction of its own, journals
// every row it changes in that transaction, and rolls back on any error.

// Deletes every page_evidence row of `page_id` (journal "page_evidence",
// "{page}:{window}", "delete", null, null per old row), then inserts `rows`
// in the order given (journal "insert" with the row's JSON). Rows are
// rewritten even when unchanged. A missing page or window is ForeignKey
// "page_evidence {page}:{window}".
WriteResult<void> replace_page_evidence(Connection& conn, std::string_view page_id,
                                        std::span<const PageEvidenceRow> rows);

// Sets the page's one evidence_pack_fingerprint row (delete, then insert)
// and journals ("evidence_pack_fingerprint", page id): "insert" when the
// page had no row, else "update" — also when the value is unchanged.
// before: {"evidence_fingerprint": old} or null; after: evidence_fingerprint,
// pack_version, page_id, template_version, in that (sorted) order.
WriteResult<void> replace_evidence_fingerprint(Connection& conn, std::string_view page_id,
                                               std::string_view evidence_fingerprint,
                                               std::string_view template_version, std::int64_t pack_version);

// Deletes every support row of `page_id` (journal "page_evidence_support",
// "{page}:{evidence}", "delete", null, null per old row), then inserts
// `rows` in the order given (journal "insert" with the row's JSON). A
// missing page, item or window is ForeignKey
// "page_evidence_support {page}:{evidence}".
WriteResult<void> replace_page_evidence_support(Connection& conn, std::string_view page_id,
                                                std::span<const PageEvidenceSupportRow> rows);

// Upserts the page's readiness row and journals ("page_evidence_readiness",
// page id, "insert" or "update", old row JSON or null, new row JSON) — also
// when only updated_at moved.
WriteResult<void> replace_page_evidence_readiness(Connection& conn, const PageEvidenceReadinessRow& row);

// ---- Page ownership, written by planning ----

// One transaction per call: each row is inserted, or on a page_id conflict
// overwritten whole, and journalled "insert" or "update" with the stored
// row as before. A missing page is ForeignKey "page_ownership {page_id}".
WriteResult<void> upsert_page_ownership(Connection& conn, const PageOwnershipRow& row);
WriteResult<void> upsert_page_ownership(Connection& conn, std::span<const PageOwnershipRow> rows);

// ---- Synthesis results ----

// Inside the caller's transaction: stores one section's text, overwriting
// the row of the same identity (created_at is set to now), and journals
// ("section_cache", "{page}:{section}", "insert", null, the text as a JSON
// string).
WriteResult<void> record_section_write_in_tx(Connection& conn, const SectionCacheRow& section);

// Inside the caller's transaction: stores the stitched page likewise and
// journals ("synthesis_cache", page id, "insert", null, the text).
WriteResult<void> record_synthesis_write_in_tx(Connection& conn, const SynthesisCacheRow& synthesis);

// One transaction. Checked before anything is written, in this order: the
// page exists (ForeignKey "write_synthesis_result: page_id '{}' not in
// page_manifest"); it has a coverage state that is draft eligible and
// "ready"; its stored contract fingerprint equals the result's; it names a
// current contract; and every section, in the order given, is a section of
// that contract with that section contract fingerprint. Each failure is a
// CoverageContract error whose text names what failed. Then every section
// and the stitched page are recorded. The evidence fingerprints are stored
// as given.
WriteResult<void> write_synthesis_result(Connection& conn, const SynthesisCacheRow& stitched,
                                         std::span<const SectionCacheRow> sections);

// ---- Publication ----

// Inside the caller's transaction: records that the page's file was written.
// The freeze event, when given, must exist (UnknownFreezeEvent). The page
// must exist (ForeignKey "record_publication: page_id '{}' not in
// page_manifest"); it is rewritten through upsert_page_in_tx with
// `new_status` when given (its frozen rule applies, the event passed on),
// and one journal row is appended: ("publication", page id, "insert", null,
// {"evidence_fingerprint", "page_id", "status", "wiki_path"}) with the
// page's status after the write and `wiki_path`, naming the freeze event.
WriteResult<void> record_publication_in_tx(Connection& conn, std::string_view page_id,
                                           const std::optional<std::string>& new_status, std::string_view wiki_path,
                                           std::string_view evidence_fingerprint,
                                           const std::optional<std::string>& authorizing_freeze_event_id);

// record_publication_in_tx in a deferred transaction of its own, rolled
// back on any error.
WriteResult<void> record_publication(Connection& conn, std::string_view page_id,
                                     const std::optional<std::string>& new_status, std::string_view wiki_path,
                                     std::string_view evidence_fingerprint,
                                     const std::optional<std::string>& authorizing_freeze_event_id);

}  // namespace write_path
}  // namespace vellicord::store
