#pragma once
// Merging a duplicate page (the loser) into its canonical page, all or
// nothing: the loser's evidence windows and ownership move to the canonical
// page, whose evidence must then be rebuilt; a tombstone makes the loser's
// id, title and path resolve to the canonical page; the loser's row and
// file go; every wiki link that named the loser is rewritten to the
// canonical page.
//
// The caller must have seen the repair plan (interlink_rewrite.h) the merge
// would carry out: the request names the plan's fingerprint and lists its
// patches, and the merge recomputes both from the current vault and refuses
// ("stale_repair_plan") when either differs.
//
// Repair plan fingerprint: the lowercase hex BLAKE3 digest of the canonical
// JSON text (store/fingerprint.h: compact, the keys of every object, nested
// ones included, in ascending byte order) of
//   {"block_reasons": [...], "canonical_page_id": ..., "kind": "structural_repair_plan",
//    "loser_page_id": ..., "patches": [patch wire forms], "proof_fingerprint": ...,
//    "proof_level": "p0"|"p1"|"p2",
//    "references": [{"editable", "end", "page_id", "page_path", "region_id", "start", "target"}]}
// with the plan's lists in the plan's order.
//
// Order of the merge. The write lock is taken first (an immediate
// transaction) and held to the end, so the files the plan is built from,
// the files the merge changes and the database change together. Under it,
// an interrupted earlier merge is finished or rolled back (its file
// journal, store/file_journal.h) and every page file's leftover siblings are
// put right; then every check, leaving files and database untouched. Then,
// in the same transaction: the pages are re-read and checked (neither
// frozen, same class), evidence and ownership move, the canonical page's
// evidence fingerprint is dropped, the tombstone is written and the loser's
// row deleted (its other rows go by cascade; the deletion's journal row is
// the file journal's witness). Then, still before the commit, the file
// journal is written (every patched file's previous and new text, and the
// loser's file with its bytes), the patched files are written
// (write_file_atomic, in the order of the prepared list) and the loser's
// file is set aside as its "structural" backup sibling; the commit follows,
// and only then are the set-aside file and the journal removed.
//
// Undo. When a file step fails, or the commit does, the journal puts every
// file back (the patched ones to their previous text, the loser's file in
// place) and the transaction rolls back. A process killed anywhere after
// the journal is written leaves the journal; the next command that touches
// page files finishes the merge's file steps when its transaction
// committed, and puts every file back when it did not.
//
// Crash points (store/file_write.h): "structural:journal_written" once the
// journal is written, "structural:links_written" after the patched files
// are written, "structural:loser_set_aside" just before the commit,
// "structural:committed" just after it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "links/interlink_resolve.h"
#include "links/interlink_rewrite.h"
#include "protocol/structural_records.h"
#include "store/file_journal.h"
#include "store/file_write.h"
#include "store/sqlite.h"
#include "store/write_error.h"
#include "tables/page_manifest.h"
#include "tables/page_ownership.h"

namespace vellicord::structural_execution {

// Block reasons of a refused merge, beside the plan's own.
inline constexpr std::string_view kMissingRepairPlanFingerprint = "missing_repair_plan_fingerprint";
inline constexpr std::string_view kStaleRepairPlan = "stale_repair_plan";
inline constexpr std::string_view kFrozenCanonical = "frozen_canonical";
inline constexpr std::string_view kFrozenLoser = "frozen_loser";

// The file writer tag of the loser's set-aside file ".{name}.structural.bak".
inline constexpr std::string_view kWriterTag = store::file_write::kStructuralTag;

struct StructuralExecutionError {
  enum class Kind {
    PageNotFound,    // detail: the page id
    Conflict,        // detail: the whole message
    Blocked,         // detail: the block reason
    UnsafePagePath,  // detail: the path
    Interlink,       // link analysis failed
    FileSystem,      // detail: the system's message
    Sqlite,
    Json,   // detail: the JSON error's text
    Write,  // a write-path rule or failure
  };
  Kind kind = Kind::Sqlite;
  std::string detail;
  interlink::InterlinkError interlink;
  store::WriteError write;
  store::DbError db;

  static StructuralExecutionError page_not_found(std::string id) { return {Kind::PageNotFound, std::move(id), {}, {}, {}}; }
  static StructuralExecutionError conflict(std::string message) { return {Kind::Conflict, std::move(message), {}, {}, {}}; }
  static StructuralExecutionError blocked(std::string reason) { return {Kind::Blocked, std::move(reason), {}, {}, {}}; }
  static StructuralExecutionError unsafe_page_path(std::string path) {
    return {Kind::UnsafePagePath, std::move(path), {}, {}, {}};
  }
  static StructuralExecutionError from_interlink(interlink::InterlinkError e) {
    return {Kind::Interlink, {}, std::move(e), {}, {}};
  }
  static StructuralExecutionError file_system(std::string text) { return {Kind::FileSystem, std::move(text), {}, {}, {}}; }
  static StructuralExecutionError sqlite(store::DbError e) { return {Kind::Sqlite, {}, {}, {}, std::move(e)}; }
  static StructuralExecutionError json(std::string text) { return {Kind::Json, std::move(text), {}, {}, {}}; }
  static StructuralExecutionError from_write(store::WriteError e) { return {Kind::Write, {}, {}, std::move(e), {}}; }
  // A failure of the file journal: its database failure, or its file
  // failure (a damaged journal included) with the system's message.
  static StructuralExecutionError from_journal(const store::file_journal::JournalError& e) {
    return e.kind == store::file_journal::JournalError::Kind::Db ? sqlite(e.db) : file_system(e.message);
  }

  // A one-line description, for logs and tests.
  std::string text() const;
};

template <class T>
using StructuralResult = std::expected<T, StructuralExecutionError>;

// A merge killed after its commit, before it removed the loser's set-aside
// file, leaves that file behind. For every tombstoned page whose path no live
// page holds, the set-aside file is the old text of a merged page that
// nothing will put back: remove it. Never through recovery, which would bring
// the merged page's file back. Best effort; the merges are done either way.
void remove_merged_loser_leftovers(store::Connection& conn, const std::filesystem::path& vault_root);

// Merges request.loser_page_id into request.canonical_page_id (see above).
// Refusals before anything is written, in this order:
//   Conflict "canonical and loser page ids are identical"
//   Blocked "missing_repair_plan_fingerprint"      (blank after trimming)
//   Conflict "proof fingerprint is required"       (blank after trimming)
//   PageNotFound (the loser; leftovers of finished merges are removed first)
//   UnsafePagePath (the loser's stored path)
//   FileSystem (the loser's file cannot be read)
//   Blocked with the plan's block reasons joined by ","
//   Blocked "stale_repair_plan"                    (fingerprint or patches differ)
//   Blocked "link_rewrite_unpatchable:{message}"   (a patch no longer applies)
// then, inside the transaction, PageNotFound, Blocked "frozen_canonical" /
// "frozen_loser", Conflict "page class mismatch: canonical={} loser={}".
StructuralResult<protocol::StructuralExecuteResponse> repair_existing_duplicate(
    store::Connection& conn, const std::filesystem::path& vault_root,
    const protocol::StructuralExecuteRequest& request);

// What a run of many merges (structural-auto) carries from one merge to the
// next instead of reloading it for each: the link graph and the census of
// link targets, so that a plan reads only the pages that may link to the
// loser. A merge done through the session updates both once it commits. The
// session assumes that nothing but its own merges changes pages, tombstones
// or wiki files while it is in use.
struct MergeSession {
  interlink::LinkGraph graph;
  std::optional<interlink::LinkTargetCensus> census;  // read by the first plan
  bool histories_stale = false;                       // reloaded by the next plan
};

StructuralResult<MergeSession> open_merge_session(store::Connection& conn);

// generated_wiki_link_rewrite_plan through the session.
StructuralResult<interlink::GeneratedWikiLinkRewritePlan> session_rewrite_plan(MergeSession& session,
                                                                               store::Connection& conn,
                                                                               const std::filesystem::path& vault_root,
                                                                               std::string_view loser_page_id,
                                                                               std::string_view canonical_page_id);

// repair_existing_duplicate with its plan and patch checks made through the
// session.
StructuralResult<protocol::StructuralExecuteResponse> repair_existing_duplicate(
    store::Connection& conn, const std::filesystem::path& vault_root, const protocol::StructuralExecuteRequest& request,
    MergeSession& session);

// The object the repair plan fingerprint hashes (before canonicalisation).
nlohmann::ordered_json repair_plan_document(const protocol::StructuralExecuteRequest& request,
                                            const interlink::GeneratedWikiLinkRewritePlan& plan);

// The repair plan fingerprint of `plan` for the pages, proof level and
// proof fingerprint of `request`. Text that is not UTF-8 is a Json error.
StructuralResult<std::string> repair_plan_fingerprint(const protocol::StructuralExecuteRequest& request,
                                                      const interlink::GeneratedWikiLinkRewritePlan& plan);

// --- Steps of the merge, inside the caller's transaction ------------------

// The page, or PageNotFound.
StructuralResult<tables::Page> fetch_page_in_tx(store::Connection& conn, std::string_view page_id);

// Blocked "frozen_canonical", else Blocked "frozen_loser", else Conflict
// "page class mismatch: canonical={} loser={}" when the classes differ.
StructuralResult<void> validate_pages(const tables::Page& canonical, const tables::Page& loser);

// Copies the loser's page_evidence rows to the canonical page, keeping the
// rows the canonical page already has for the same window, and journals
// each row added. Returns how many were added.
StructuralResult<std::uint64_t> transfer_page_evidence(store::Connection& conn, std::string_view canonical_page_id,
                                                       std::string_view loser_page_id);

// Folds the loser's page_ownership row into the canonical page's (each list
// the sorted, distinct union; updated_at = `updated_at`) and deletes the
// loser's, both journalled. False, with nothing changed, when the loser has
// no row.
StructuralResult<bool> transfer_page_ownership(store::Connection& conn, std::string_view canonical_page_id,
                                               std::string_view loser_page_id, std::int64_t updated_at);

// The page's ownership row, if any.
StructuralResult<std::optional<tables::PageOwnershipRow>> page_ownership_by_page_id_in_tx(store::Connection& conn,
                                                                                        std::string_view page_id);

// Deletes the canonical page's evidence_pack_fingerprint row, journalled,
// so the page must be re-assembled before it can be published again.
StructuralResult<void> invalidate_canonical_evidence_fingerprint(store::Connection& conn,
                                                                 std::string_view canonical_page_id);

// Deletes the page's row, journalled ("page", id, "delete", its JSON form,
// null); its other rows go with it by cascade.
StructuralResult<void> delete_page_in_tx(store::Connection& conn, const tables::Page& page);

// Writes each prepared file with write_file_atomic, in list order, and
// stops at the first failure (a FileSystem error with its text).
StructuralResult<void> apply_link_patches(const std::vector<interlink::PreparedFilePatch>& patches);

// Under the write lock: puts right whatever interrupted page writes left
// beside every page file (file_write::recover_page). Pages whose stored path
// is unsafe are passed over: nothing reads or writes through them.
StructuralResult<void> recover_page_files(store::Connection& conn, const std::filesystem::path& vault_root);

}  // namespace vellicord::structural_execution
