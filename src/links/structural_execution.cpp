/*
 * Merges a duplicate page, the loser, into its canonical page, changing the database and the
 * vault's page files together. A merge rebuilds the link rewrite plan under the write lock,
 * compares it with the plan the request was made from, moves evidence and ownership rows, writes a
 * tombstone and deletes the loser's row. It then journals the file changes, applies them and
 * commits, so that an interrupted merge can be completed or undone from the journal. A
 * MergeSession carries the loaded link graph and link census from one merge to the next, and is
 * brought up to date after a successful commit.
 */
#include "links/structural_execution.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <variant>

#include "links/interlink.h"
#include "store/file_journal.h"
#include "store/file_write.h"
#include "store/fingerprint.h"
#include "store/vault_path.h"
#include "store/vc.h"
#include "tables/page_evidence.h"
#include "tables/page_identity.h"
#include "tables/page_manifest.h"
#include "tables/page_ownership.h"
#include "text/unicode.h"

namespace vellicord::structural_execution {

namespace fw = store::file_write;
using Error = StructuralExecutionError;

// Failures passed up from another layer keep their own wording; the kinds raised here put a fixed
// prefix before the detail or return the detail as it is.
std::string StructuralExecutionError::text() const {
  switch (kind) {
    case Kind::PageNotFound: return "page not found: " + detail;
    case Kind::Blocked: return "structural repair blocked: " + detail;
    case Kind::UnsafePagePath: return "unsafe page path: " + detail;
    case Kind::Interlink: return interlink.text();
    case Kind::Sqlite: return db.message;
    case Kind::Write: return write.text();
    case Kind::Conflict:
    case Kind::FileSystem:
    case Kind::Json: return detail;
  }
  // Reached when kind holds a value outside the listed cases; without it the function could end
  // with no return value.
  return detail;
}

namespace {

// Places the separator between items and not after the last: "a" and "b" with "," give "a,b", and
// an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Text made up of white space counts as blank, just as the empty string does.
bool is_blank(std::string_view text) { return text::trim_white_space(text).empty(); }

Error db_failure(store::DbError e) { return Error::sqlite(std::move(e)); }

// The whole file, or the system's reason it cannot be read.
StructuralResult<std::string> read_bytes(const std::filesystem::path& path) {
  // errno is cleared first so that a value left by some earlier call is not reported as the reason
  // for this failure.
  errno = 0;
  auto bytes = fw::read_file(path);
  if (!bytes) {
    // A read can fail without setting errno; EIO then stands in, so the message does not end in
    // the text for "no error".
    const int err = errno != 0 ? errno : EIO;
    return std::unexpected(Error::file_system("cannot read " + path.string() + ": " + std::strerror(err)));
  }
  return std::move(*bytes);
}

// The page's path relative to the vault root, as the journal keeps it.
std::string vault_relative(const std::filesystem::path& vault_root, const std::filesystem::path& path) {
  // Works on the path text alone, without touching the disk, and uses forward slashes: root "/v"
  // and "/v/wiki/a.md" give "wiki/a.md".
  return path.lexically_relative(vault_root).generic_string();
}

}  // namespace

// Builds the document that repair_plan_fingerprint digests. It ties the plan to both page ids and
// to the proof, so a plan accepted under one proof does not match under another. The request's
// reason and created_at are left out, so changing them does not make a plan stale. Adding,
// dropping or renaming a field here changes the digest, and requests holding an older fingerprint
// are then refused.
nlohmann::ordered_json repair_plan_document(const protocol::StructuralExecuteRequest& request,
                                            const interlink::GeneratedWikiLinkRewritePlan& plan) {
  nlohmann::ordered_json references = nlohmann::ordered_json::array();
  for (const auto& r : plan.references) {
    references.push_back({{"page_id", r.page_id},
                          {"page_path", r.page_path},
                          {"region_id", r.region_id},
                          {"start", r.start},
                          {"end", r.end},
                          {"target", r.target},
                          {"editable", r.editable}});
  }
  nlohmann::ordered_json patches = nlohmann::ordered_json::array();
  for (const auto& patch : plan.patches) patches.push_back(protocol::to_json(patch));
  nlohmann::ordered_json reasons = nlohmann::ordered_json::array();
  for (const auto& reason : plan.block_reasons) reasons.push_back(reason);

  nlohmann::ordered_json j;
  j["kind"] = "structural_repair_plan";
  j["canonical_page_id"] = request.canonical_page_id;
  j["loser_page_id"] = request.loser_page_id;
  j["proof_level"] = protocol::to_string(request.proof_level);
  j["proof_fingerprint"] = request.proof_fingerprint;
  j["references"] = std::move(references);
  j["patches"] = std::move(patches);
  j["block_reasons"] = std::move(reasons);
  return j;
}

// The order of references, patches and block reasons still counts, since arrays keep their order.
// Equal fingerprints therefore rely on the fixed order in which the plan is built.
StructuralResult<std::string> repair_plan_fingerprint(const protocol::StructuralExecuteRequest& request,
                                                      const interlink::GeneratedWikiLinkRewritePlan& plan) {
  // Canonical JSON sorts the keys of every object, the references and
  // patches included, so the digest does not depend on member order.
  auto digest = store::fingerprint::decision_fingerprint(repair_plan_document(request, plan));
  if (!digest) return std::unexpected(Error::json(digest.error().message));
  return std::move(*digest);
}

// Keeps a failed query apart from a missing row: the first is a Sqlite error, the second
// PageNotFound. It opens no transaction; the caller's must already be running for the row to stay
// valid while it is used.
StructuralResult<tables::Page> fetch_page_in_tx(store::Connection& conn, std::string_view page_id) {
  auto page = tables::page_manifest::fetch_by_id(conn, page_id);
  if (!page) return std::unexpected(db_failure(page.error()));
  if (!*page) return std::unexpected(Error::page_not_found(std::string(page_id)));
  return std::move(**page);
}

// The first failing check decides the error: with both pages frozen, the canonical one is
// reported. A frozen page gives Blocked, while pages of different classes give Conflict.
StructuralResult<void> validate_pages(const tables::Page& canonical, const tables::Page& loser) {
  if (canonical.frozen) return std::unexpected(Error::blocked(std::string(kFrozenCanonical)));
  if (loser.frozen) return std::unexpected(Error::blocked(std::string(kFrozenLoser)));
  if (canonical.page_class != loser.page_class) {
    return std::unexpected(Error::conflict("page class mismatch: canonical=" + canonical.page_class +
                                           " loser=" + loser.page_class));
  }
  return {};
}

// Re-inserts the loser's evidence rows under the canonical id and counts those that were new
// there. With three rows, one of which the canonical page already has, the result is 2. The
// loser's own rows are not removed here. A failure part way leaves the earlier inserts in the
// transaction, so the caller has to roll it back.
StructuralResult<std::uint64_t> transfer_page_evidence(store::Connection& conn, std::string_view canonical_page_id,
                                                       std::string_view loser_page_id) {
  auto loser_rows = tables::page_evidence::rows_of_page(conn, loser_page_id);
  if (!loser_rows) return std::unexpected(db_failure(loser_rows.error()));
  std::uint64_t added = 0;
  for (auto& row : *loser_rows) {
    row.page_id = std::string(canonical_page_id);
    auto inserted = tables::page_evidence::insert_if_absent(conn, row);
    if (!inserted) return std::unexpected(Error::from_write(inserted.error()));
    if (*inserted) ++added;
  }
  return added;
}

// A page without an ownership row is a normal result, returned as an empty optional; an error here
// means the query failed.
StructuralResult<std::optional<tables::PageOwnershipRow>> page_ownership_by_page_id_in_tx(store::Connection& conn,
                                                                                        std::string_view page_id) {
  auto row = tables::page_ownership::fetch(conn, page_id);
  if (!row) return std::unexpected(db_failure(row.error()));
  return std::move(*row);
}

// Returns false, with nothing written, when the loser has no ownership row. Otherwise the
// canonical page ends up with a row, the loser's is removed, and the result is true.
StructuralResult<bool> transfer_page_ownership(store::Connection& conn, std::string_view canonical_page_id,
                                               std::string_view loser_page_id, std::int64_t updated_at) {
  auto loser = page_ownership_by_page_id_in_tx(conn, loser_page_id);
  if (!loser) return std::unexpected(loser.error());
  if (!*loser) return false;
  auto canonical = page_ownership_by_page_id_in_tx(conn, canonical_page_id);
  if (!canonical) return std::unexpected(canonical.error());

  // Starting from a copy of the loser's row lets a canonical page with no row take it over. The
  // original stays untouched because remove_in_tx below needs it with the loser's id.
  tables::PageOwnershipRow merged = **loser;
  merged.page_id = std::string(canonical_page_id);
  merged.updated_at = updated_at;
  if (*canonical) {
    // Each list becomes the sorted, distinct union of the two.
    const auto unite = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
      // The set both sorts and removes duplicates, so "b", "a" joined with "b", "c" gives "a",
      // "b", "c" whichever page held which list.
      std::set<std::string> all(a.begin(), a.end());
      all.insert(b.begin(), b.end());
      return std::vector<std::string>(all.begin(), all.end());
    };
    const tables::PageOwnershipRow& kept = **canonical;
    const tables::PageOwnershipRow& gone = **loser;
    merged.owned_labels = unite(kept.owned_labels, gone.owned_labels);
    merged.excluded_labels = unite(kept.excluded_labels, gone.excluded_labels);
    merged.allowed_overlap_notes = unite(kept.allowed_overlap_notes, gone.allowed_overlap_notes);
    merged.boundary_notes = unite(kept.boundary_notes, gone.boundary_notes);
  }
  // Journals the canonical row's insert or update itself.
  if (auto up = tables::page_ownership::upsert(conn, merged); !up) {
    return std::unexpected(Error::from_write(up.error()));
  }
  if (auto removed = tables::page_ownership::remove_in_tx(conn, **loser); !removed) {
    return std::unexpected(Error::from_write(removed.error()));
  }
  return true;
}

// Drops the fingerprint stored for the canonical page's evidence, which was taken before the
// loser's rows joined it. The merge calls this even when no row was added.
StructuralResult<void> invalidate_canonical_evidence_fingerprint(store::Connection& conn,
                                                                 std::string_view canonical_page_id) {
  auto removed = tables::page_evidence::remove_pack_fingerprint(conn, canonical_page_id);
  if (!removed) return std::unexpected(Error::from_write(removed.error()));
  return {};
}

StructuralResult<void> delete_page_in_tx(store::Connection& conn, const tables::Page& page) {
  auto removed = tables::page_manifest::remove_in_tx(conn, page);
  if (!removed) return std::unexpected(Error::from_write(removed.error()));
  return {};
}

// Replaces whole files in the given order and stops at the first failure, leaving the earlier
// files already changed. The caller must therefore have the old texts journalled beforehand and
// roll them back on error. Each text was computed from the file as read earlier, so the write lock
// has to be held from that read to this write.
StructuralResult<void> apply_link_patches(const std::vector<interlink::PreparedFilePatch>& patches) {
  for (const auto& patch : patches) {
    auto w = interlink::write_file_atomic(patch.path, patch.patched_text);
    if (!w) return std::unexpected(Error::file_system(w.error().message));
  }
  return {};
}

// Goes through every page in the index and puts right what an interrupted write left beside its
// file. The first failed recovery ends the sweep with an error, whereas a page path that does not
// resolve inside the vault is passed over.
StructuralResult<void> recover_page_files(store::Connection& conn, const std::filesystem::path& vault_root) {
  auto index = interlink::load_page_index(conn);
  if (!index) return std::unexpected(db_failure(index.error()));
  for (const tables::Page& page : index->pages()) {
    auto path = store::resolve_in_vault(vault_root, page.path);
    if (!path) continue;  // never read or written either
    if (auto recovered = fw::recover_page(*path); !recovered) {
      return std::unexpected(Error::file_system(recovered.error().message));
    }
  }
  return {};
}

// The histories start out current because the graph has just been loaded. The census is left empty
// until the first plan needs it, so opening a session reads no page files for it.
StructuralResult<MergeSession> open_merge_session(store::Connection& conn) {
  auto graph = interlink::load_link_graph(conn);
  if (!graph) return std::unexpected(Error::from_interlink(graph.error()));
  return MergeSession{std::move(*graph), std::nullopt, false};
}

namespace {

// The session's graph with its histories current.
StructuralResult<const interlink::LinkGraph*> session_graph(MergeSession& session, store::Connection& conn) {
  // Both histories are loaded before either is stored. If one load fails, the session keeps its
  // old pair and the flag stays set, so the next call tries again.
  if (session.histories_stale) {
    // The same loads as load_link_graph, over the index the merges kept.
    auto renames = interlink::load_rename_history(conn, session.graph.index);
    if (!renames) return std::unexpected(Error::from_interlink(renames.error()));
    auto tombstones = interlink::load_tombstone_history(conn, session.graph.index);
    if (!tombstones) return std::unexpected(db_failure(tombstones.error()));
    session.graph.renames = std::move(*renames);
    session.graph.tombstones = std::move(*tombstones);
    session.histories_stale = false;
  }
  // The pointer leads into the session itself, so it must not be used after the session is moved
  // or destroyed.
  return &session.graph;
}

// After a committed merge: the loser leaves the index, the histories are
// reloaded before the next use, and the rewritten pages are read again.
void record_merge(MergeSession& session, const std::filesystem::path& vault_root, const std::string& loser_page_id,
                  const std::vector<interlink::PreparedFilePatch>& patched) {
  // The loser has to leave the index before the census refresh below: refresh looks the page up
  // there and forgets it because it is no longer found.
  session.graph.index.remove(loser_page_id);
  session.histories_stale = true;
  if (!session.census) return;
  session.census->refresh(vault_root, session.graph.index, loser_page_id);
  for (const auto& file : patched) session.census->refresh(vault_root, session.graph.index, file.page_id);
}

// Declared ahead of its definition because both repair_existing_duplicate overloads call it first.
StructuralResult<protocol::StructuralExecuteResponse> merge(store::Connection& conn,
                                                            const std::filesystem::path& vault_root,
                                                            const protocol::StructuralExecuteRequest& request,
                                                            MergeSession* session);

}  // namespace

// Plans a merge from the session's graph, reading just the pages the census names for the loser.
// The histories are brought up to date first, because an earlier merge's tombstone can change
// which page a link may name.
StructuralResult<interlink::GeneratedWikiLinkRewritePlan> session_rewrite_plan(MergeSession& session,
                                                                               store::Connection& conn,
                                                                               const std::filesystem::path& vault_root,
                                                                               std::string_view loser_page_id,
                                                                               std::string_view canonical_page_id) {
  auto graph = session_graph(session, conn);
  if (!graph) return std::unexpected(graph.error());
  // The first plan pays for reading all the scanned pages; later ones reuse the census. It stays
  // correct only while changed pages are refreshed, which record_merge does for the pages a merge
  // rewrites.
  if (!session.census) session.census = interlink::LinkTargetCensus::build(vault_root, session.graph.index);
  auto plan = interlink::generated_wiki_link_rewrite_plan(**graph, vault_root, loser_page_id, canonical_page_id,
                                                          &*session.census);
  if (!plan) return std::unexpected(Error::from_interlink(plan.error()));
  return std::move(*plan);
}

// Clears set-aside files at the old paths that unclaimed_old_paths returns. This is best effort: a
// failed query ends it quietly, an unresolvable path is skipped and a failed removal is ignored.
void remove_merged_loser_leftovers(store::Connection& conn, const std::filesystem::path& vault_root) {
  auto paths = tables::page_identity::unclaimed_old_paths(conn);
  if (!paths) return;
  for (const auto& old_path : *paths) {
    auto path = store::resolve_in_vault(vault_root, old_path);
    if (!path) continue;
    // The name must be formed with the same tag the merge uses when it sets the loser aside, or
    // the leftover would not be found.
    const auto aside = fw::siblings(*path, kWriterTag).backup;
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link under this name is left alone, as
    // are a directory and a name that does not exist.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(aside, ec))) (void)fw::remove_file(aside);
  }
}

// Without a session, the graph is loaded afresh for this one merge and the recovery sweep covers
// every page.
StructuralResult<protocol::StructuralExecuteResponse> repair_existing_duplicate(
    store::Connection& conn, const std::filesystem::path& vault_root,
    const protocol::StructuralExecuteRequest& request) {
  return merge(conn, vault_root, request, nullptr);
}

StructuralResult<protocol::StructuralExecuteResponse> repair_existing_duplicate(
    store::Connection& conn, const std::filesystem::path& vault_root, const protocol::StructuralExecuteRequest& request,
    MergeSession& session) {
  return merge(conn, vault_root, request, &session);
}

namespace {

// Both public overloads end here; a null session means a single merge. Errors returned before the
// journal is written need no file undo, because no page has yet been rewritten by this merge, and
// the transaction's destructor drops any database changes.
StructuralResult<protocol::StructuralExecuteResponse> merge(store::Connection& conn,
                                                            const std::filesystem::path& vault_root,
                                                            const protocol::StructuralExecuteRequest& request,
                                                            MergeSession* session) {
  // --- Checks: nothing is written until the file journal below. ------------
  if (request.canonical_page_id == request.loser_page_id) {
    return std::unexpected(Error::conflict("canonical and loser page ids are identical"));
  }
  if (is_blank(request.repair_plan_fingerprint)) {
    return std::unexpected(Error::blocked(std::string(kMissingRepairPlanFingerprint)));
  }
  if (is_blank(request.proof_fingerprint)) return std::unexpected(Error::conflict("proof fingerprint is required"));

  // The write lock is held from here to the end: the files the plan is
  // built from, the files the merge changes and the database change
  // together, and no other writer touches a page meanwhile. Under it an
  // interrupted merge is finished or rolled back, and the leftovers of
  // interrupted page writes are put right, before anything is read.
  auto tx = store::Transaction::begin(conn);
  if (!tx) return std::unexpected(db_failure(tx.error()));
  if (auto recovered = store::file_journal::recover_in_tx(conn, vault_root); !recovered) {
    return std::unexpected(Error::from_journal(recovered.error()));
  }
  // Within a session the sweep over all pages is left out, which spares a run of merges from
  // repeating it; the loser's own file is still recovered below.
  if (session == nullptr) {
    if (auto recovered = recover_page_files(conn, vault_root); !recovered) return std::unexpected(recovered.error());
  }

  // A missing loser may have been merged already, so leftovers of finished merges are cleared
  // before the error is returned. The answer is still PageNotFound.
  auto loser = fetch_page_in_tx(conn, request.loser_page_id);
  if (!loser) {
    remove_merged_loser_leftovers(conn, vault_root);
    return std::unexpected(loser.error());
  }
  auto loser_path = store::resolve_in_vault(vault_root, loser->path);
  if (!loser_path) return std::unexpected(Error::unsafe_page_path(loser_path.error()));
  const fw::Siblings loser_files = fw::siblings(*loser_path, kWriterTag);
  if (auto recovered = fw::recover_page(*loser_path); !recovered) {
    return std::unexpected(Error::file_system(recovered.error().message));
  }
  // Read after recovery, so these are the settled contents. They go into the journal as the
  // loser's previous text, from which a rollback can restore the file.
  auto loser_bytes = read_bytes(*loser_path);
  if (!loser_bytes) return std::unexpected(loser_bytes.error());

  StructuralResult<interlink::GeneratedWikiLinkRewritePlan> plan;
  if (session != nullptr) {
    plan = session_rewrite_plan(*session, conn, vault_root, request.loser_page_id, request.canonical_page_id);
  } else if (auto full = interlink::generated_wiki_link_rewrite_plan(conn, vault_root, request.loser_page_id,
                                                                     request.canonical_page_id)) {
    plan = std::move(*full);
  } else {
    plan = std::unexpected(Error::from_interlink(full.error()));
  }
  if (!plan) return std::unexpected(plan.error());
  // A single block reason stops the merge, even if other links could be patched, because those
  // left alone would still name a deleted page.
  if (!plan->block_reasons.empty()) return std::unexpected(Error::blocked(join(plan->block_reasons, ",")));
  auto fingerprint = repair_plan_fingerprint(request, *plan);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  // The plan has just been rebuilt from the current files. If text was added before a link, its
  // region may move from "l:100:120" to "l:105:125", the digest changes and the request is refused
  // as stale. The patches are compared separately because the fingerprint covers the rebuilt
  // plan's patches, while the request's own are the ones applied.
  if (*fingerprint != request.repair_plan_fingerprint || plan->patches != request.link_patches) {
    return std::unexpected(Error::blocked(std::string(kStaleRepairPlan)));
  }
  // The session's graph can be used directly here: session_rewrite_plan has already reloaded its
  // histories in this same transaction.
  auto verdict = session != nullptr
                     ? interlink::prepare_strict_patch_application(session->graph, vault_root, request.link_patches)
                     : interlink::prepare_strict_patch_application(conn, vault_root, request.link_patches);
  if (!verdict) return std::unexpected(Error::from_interlink(verdict.error()));
  if (const auto* refused = std::get_if<interlink::Unpatchable>(&*verdict)) {
    return std::unexpected(Error::blocked(std::string(interlink::kLinkRewriteUnpatchable) + ":" + refused->message));
  }
  // A reference into verdict, which must stay alive and unchanged until the last use of prepared
  // at the end of the merge.
  const auto& prepared = std::get<std::vector<interlink::PreparedFilePatch>>(*verdict);

  // --- The database. ---------------------------------------------------------
  auto canonical = fetch_page_in_tx(conn, request.canonical_page_id);
  if (!canonical) return std::unexpected(canonical.error());
  auto loser_now = fetch_page_in_tx(conn, request.loser_page_id);
  if (!loser_now) return std::unexpected(loser_now.error());
  // Runs before the first row is changed, so a frozen page or a class mismatch is refused with
  // nothing to undo.
  if (auto valid = validate_pages(*canonical, *loser_now); !valid) return std::unexpected(valid.error());

  protocol::StructuralExecuteResponse response;
  response.canonical_page_id = request.canonical_page_id;
  response.deleted_page_id = request.loser_page_id;
  auto evidence = transfer_page_evidence(conn, request.canonical_page_id, request.loser_page_id);
  if (!evidence) return std::unexpected(evidence.error());
  response.evidence_transferred = *evidence;
  auto ownership = transfer_page_ownership(conn, request.canonical_page_id, request.loser_page_id, request.created_at);
  if (!ownership) return std::unexpected(ownership.error());
  response.ownership_transferred = *ownership;
  if (auto inv = invalidate_canonical_evidence_fingerprint(conn, request.canonical_page_id); !inv) {
    return std::unexpected(inv.error());
  }
  // Filled by position, so the values must follow the order of the struct's fields. Title and path
  // are kept here because the loser's page row is deleted next, and links may still use its old
  // names.
  const tables::PageIdentityTombstone tombstone{loser_now->page_id,
                                               loser_now->title,
                                               loser_now->path,
                                               request.canonical_page_id,
                                               request.reason,
                                               std::string(protocol::to_string(request.proof_level)),
                                               request.proof_fingerprint,
                                               request.created_at};
  if (auto t = tables::page_identity::insert_tombstone(conn, tombstone); !t) {
    return std::unexpected(Error::from_write(t.error()));
  }
  // Its journal row ("page", loser id, "delete") is the journal's witness.
  if (auto del = delete_page_in_tx(conn, *loser_now); !del) return std::unexpected(del.error());

  // --- The files, just before the commit, journalled first: a kill from
  // here on is finished or rolled back by the next command that touches
  // pages, whichever the database says. A failure here puts every file back
  // and rolls the transaction back (its destructor).
  store::file_journal::Journal journal{{"page", loser_now->page_id, std::string(store::vc::kDelete)},
                                       std::string(kWriterTag),
                                       {}};
  for (const auto& file : prepared) {
    journal.changes.push_back({vault_relative(vault_root, file.path), file.previous_text, file.patched_text});
  }
  // An empty new text marks a file that is gone after the merge. With two patched pages, the
  // journal thus holds three changes, the loser's last.
  journal.changes.push_back({loser_now->path, *loser_bytes, std::nullopt});
  // Must succeed before the first page file changes, since recovery depends on it. A failure here
  // returns directly and not through undo, as there are no page changes to reverse.
  if (auto written = store::file_journal::write(vault_root, journal); !written) {
    return std::unexpected(Error::from_journal(written.error()));
  }
  fw::crash_point("structural:journal_written");
  // Puts the files back while the transaction is still open; returning then rolls the database
  // back. If the files cannot be restored, that journal error is returned in place of the original
  // failure.
  const auto undo = [&](Error failure) -> StructuralResult<protocol::StructuralExecuteResponse> {
    if (auto back = store::file_journal::roll_back(vault_root, journal); !back) {
      return std::unexpected(Error::from_journal(back.error()));
    }
    return std::unexpected(std::move(failure));
  };
  if (auto applied = apply_link_patches(prepared); !applied) return undo(applied.error());
  fw::crash_point("structural:links_written");
  // The loser is renamed and not deleted, so its file can still be put back if the commit fails.
  if (auto aside = fw::rename_synced(loser_files.target, loser_files.backup); !aside) {
    return undo(Error::file_system(aside.error().message));
  }
  fw::crash_point("structural:loser_set_aside");
  if (auto committed = tx->commit(); !committed) {
    // Rolled back as far as this process knows; the journal's witness
    // decides, as it would for the next command.
    (void)store::file_journal::recover(conn, vault_root);
    return std::unexpected(db_failure(committed.error()));
  }
  fw::crash_point("structural:committed");
  // The merge is durable. Finishing drops the loser's set-aside file and
  // the journal; should it fail, the next command that touches pages
  // finishes it.
  (void)store::file_journal::roll_forward(vault_root, journal);

  // Counts replaced links, not files: two pages with 2 and 1 replacements give 3.
  for (const auto& file : prepared) response.links_repaired += file.replacements;
  // Comes after the commit and the file writes for two reasons: a failed merge leaves the
  // session's index matching the unchanged database, and the census refresh reads the rewritten
  // pages from disk.
  if (session != nullptr) record_merge(*session, vault_root, request.loser_page_id, prepared);
  return response;
}

}  // namespace

}  // namespace vellicord::structural_execution
