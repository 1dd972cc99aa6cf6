/*
 * Finds pages that duplicate another page and either merges each into its canonical page or
 * records a blocked action that says why not. The run first repairs leftovers of interrupted
 * writes, then works out which pages and windows the request touches and loads the page table
 * once. Tombstones (p0) and shared normalised titles (p1) then feed one candidate map keyed by the
 * loser's id. Each candidate gets a link rewrite plan and a list of block reasons; an empty list
 * leads to the merge, otherwise the reasons are stored under a fingerprint that a later run can
 * match. The loaded page map shrinks as losers go, and one merge session carries the link state
 * from merge to merge. The merges come before the diagnostics are read.
 */
#include "links/structural_repair.h"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "links/interlink_rewrite.h"
#include "planning/plan_labels.h"
#include "store/fingerprint.h"
#include "store/vc.h"
#include "tables/identity_diagnostic.h"
#include "tables/page_evidence.h"
#include "tables/page_identity.h"
#include "tables/page_manifest.h"
#include "tables/window_manifest.h"
#include "text/unicode.h"

namespace vellicord::structural_repair {

namespace {

using Error = StructuralRepairError;
using protocol::StructuralExecuteProofLevel;

// The separator goes in only once there is text before it, so {"a", "b"} with "," gives "a,b" and
// an empty list gives an empty text.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// The parts joined by NUL characters, hashed as plain bytes.
std::string nul_joined_digest(std::initializer_list<std::string_view> parts) {
  std::string text;
  bool first = true;
  for (std::string_view part : parts) {
    // The flag, rather than a test for empty text, keeps the separator after an empty first part.
    // The separators keep the part boundaries in the hash: "ab", "c" and "a", "bc" would otherwise
    // give the same bytes.
    if (!first) text.push_back('\0');
    text += part;
    first = false;
  }
  return store::fingerprint::content_hash(text);
}

// Used negated as the first sort key in first_by_age, so a page with one of these two statuses
// beats a page with any other status, whatever their ages.
bool is_live_status(const tables::Page& page) { return page.status == "active" || page.status == "published"; }

// The canonical page of a group of pages sharing a normalised title when no
// tombstone names one: live pages first, then the oldest, then by path and id.
const tables::Page& first_by_age(const std::vector<const tables::Page*>& group) {
  // The group must not be empty, since min_element would then return the end iterator; the caller
  // passes groups of two or more. False sorts before true, so a published page created at 200 wins
  // over a page of another status created at 100. Path and id break ties in age, which makes the
  // choice independent of the order within the group.
  return **std::min_element(group.begin(), group.end(), [](const tables::Page* a, const tables::Page* b) {
    return std::make_tuple(!is_live_status(*a), a->created_at, std::string_view(a->path), std::string_view(a->page_id)) <
           std::make_tuple(!is_live_status(*b), b->created_at, std::string_view(b->path), std::string_view(b->page_id));
  });
}

// Touched pages (ascending) and the windows of the changed notes.
struct Touched {
  std::set<std::string> pages;
  std::set<std::string> windows;
};

// Joins the page ids the request names with the pages that rest on windows of its changed notes.
// The named ids are not checked here; the candidate searches look each one up in the loaded pages
// and pass over those they do not find.
RepairResult<Touched> touched_pages(store::Connection& conn, const protocol::StructuralAutoRequest& request) {
  Touched touched;
  touched.pages.insert(request.impacted_page_ids.begin(), request.impacted_page_ids.end());
  // Without changed notes the window set stays empty, so diagnostics can then match by page id
  // only.
  if (request.changed_note_ids.empty()) return touched;
  auto windows = tables::window_manifest::window_ids_of_notes(conn, request.changed_note_ids);
  if (!windows) return std::unexpected(Error::sqlite(windows.error()));
  auto pages = tables::page_evidence::pages_of_windows(
      conn, *windows, [&](std::string_view page_id, std::string_view) { touched.pages.emplace(page_id); });
  if (!pages) return std::unexpected(Error::sqlite(pages.error()));
  // The windows are kept even when no page uses them: a diagnostic may name such a window, and
  // touched_diagnostics looks for it.
  touched.windows.insert(windows->begin(), windows->end());
  return touched;
}

// Reads the whole page table into a map by id. The candidate searches point into this map, and the
// run later erases merged losers from it to know which pages are still there.
RepairResult<std::map<std::string, tables::Page>> load_pages(store::Connection& conn) {
  auto listed = tables::page_manifest::all(conn, tables::page_manifest::PageOrder::ById);
  if (!listed) return std::unexpected(Error::sqlite(listed.error()));
  std::map<std::string, tables::Page> pages;
  for (auto& page : *listed) {
    // The id is copied before the page is moved into the map, so that the key does not depend on a
    // page already moved from.
    std::string id = page.page_id;
    pages.emplace(std::move(id), std::move(page));
  }
  return pages;
}

// p0: a tombstone that names a touched page by its id, path or title.
RepairResult<void> tombstone_candidates(store::Connection& conn, const std::set<std::string>& touched,
                                        const std::map<std::string, tables::Page>& pages, CandidateMap& candidates) {
  // A key resolves only when it is some tombstone's old id, path or title:
  // the others need no query.
  auto names = tables::page_identity::keys(conn);
  if (!names) return std::unexpected(Error::sqlite(names.error()));
  const std::unordered_set<std::string> tombstone_keys(names->begin(), names->end());
  // The touched page is always the loser here: a tombstone that carries its id, path or title says
  // that this identity was merged into another page.
  for (const std::string& page_id : touched) {
    const auto found = pages.find(page_id);
    if (found == pages.end()) continue;
    const tables::Page& page = found->second;
    std::optional<tables::TombstoneTarget> target;
    // The keys are tried in the order id, path, title, and the first that resolves decides. A
    // tombstone found by the page's own id therefore outranks one that merely shares its title.
    for (const std::string* key : {&page.page_id, &page.path, &page.title}) {
      if (!tombstone_keys.contains(*key)) continue;
      auto resolved = tables::page_identity::resolve_tombstone_target(conn, *key);
      if (!resolved) return std::unexpected(Error::sqlite(resolved.error()));
      if (*resolved) {
        target = std::move(**resolved);
        break;
      }
    }
    // Nothing to merge when no key resolved, when the target has no page, or when the tombstone
    // leads back to this same page; the last would make a page its own loser.
    if (!target || !target->page || target->page->page_id == page.page_id) continue;
    const auto canonical = pages.find(target->page->page_id);
    if (canonical == pages.end()) continue;
    // The proof fingerprint and reason are taken over from the tombstone rather than made anew.
    // The cluster id hashes the canonical id written in the tombstone, while the candidate's
    // canonical page is the one the lookup resolved to.
    insert_candidate(candidates,
                     {.canonical = canonical->second,
                      .loser = page,
                      .proof_fingerprint = target->tombstone.proof_fingerprint,
                      .reason = target->tombstone.reason,
                      .cluster_id = tombstone_cluster_id(page.page_id, target->tombstone.canonical_page_id),
                      .proof_level = StructuralExecuteProofLevel::P0,
                      .priority = kTombstonePriority});
  }
  return {};
}

// p1: non-hub pages sharing the normalised title of a touched page.
RepairResult<void> title_candidates(store::Connection& conn, const std::set<std::string>& touched,
                                    const std::map<std::string, tables::Page>& pages, CandidateMap& candidates) {
  // Groups are built from the full page map, not just the touched pages, because the duplicate of
  // a touched page may itself be untouched. The pointers refer to entries of `pages`, which must
  // outlive the groups and stay unchanged meanwhile.
  std::map<std::string, std::vector<const tables::Page*>> groups;
  for (const auto& [_, page] : pages) {
    if (page.page_class != "hub") groups[text::normalize_label(page.title)].push_back(&page);
  }
  // A set, so two touched pages with the same normalised title have their group handled once. A
  // touched hub page adds its title too: the hub is in no group, but other pages sharing that
  // title are still compared with each other.
  std::set<std::string> titles;
  for (const std::string& page_id : touched) {
    if (const auto found = pages.find(page_id); found != pages.end()) {
      titles.insert(text::normalize_label(found->second.title));
    }
  }
  for (const std::string& title : titles) {
    const auto group = groups.find(title);
    // A title can lack a group when only hub pages carry it, and a group of one has no duplicate.
    if (group == groups.end() || group->second.size() < 2) continue;
    const tables::Page* canonical = nullptr;
    auto resolved = tables::page_identity::resolve_tombstone_target(conn, title);
    if (!resolved) return std::unexpected(Error::sqlite(resolved.error()));
    // The tombstone's target counts only if it is a member of this group. A target with another
    // title, or a hub, leaves `canonical` null and the choice falls to first_by_age.
    if (*resolved && (*resolved)->page) {
      for (const tables::Page* page : group->second) {
        if (page->page_id == (*resolved)->page->page_id) canonical = page;
      }
    }
    if (canonical == nullptr) canonical = &first_by_age(group->second);
    // Each other member becomes a loser of the same canonical page: a group A, B, C with A
    // canonical gives B into A and C into A. The losers need not be touched pages themselves.
    for (const tables::Page* loser : group->second) {
      if (loser == canonical) continue;
      insert_candidate(candidates,
                       {.canonical = *canonical,
                        .loser = *loser,
                        .proof_fingerprint = title_proof_fingerprint(canonical->page_id, loser->page_id, title),
                        .reason = std::string(kDuplicateIdentity),
                        .cluster_id = title_cluster_id(title, canonical->page_id),
                        .proof_level = StructuralExecuteProofLevel::P1,
                        .priority = kTitlePriority});
    }
  }
  return {};
}

// The active diagnostics that name a touched page or a changed window, in
// stored order.
RepairResult<std::vector<protocol::StructuralAutoDiagnostic>> touched_diagnostics(store::Connection& conn,
                                                                                  const Touched& touched) {
  auto rows = tables::identity_diagnostic::active(conn);
  if (!rows) return std::unexpected(Error::sqlite(rows.error()));
  static const std::set<std::string> kLevels = {"p0", "p1", "p2", "p3"};
  static const std::set<std::string> kOutcomes = {"same_identity", "distinct_identity", "ambiguous_identity"};
  // Turns a stored value outside the allowed set into no value, so the response carries only the
  // levels and outcomes listed above.
  const auto known = [](const std::optional<std::string>& value, const std::set<std::string>& allowed) {
    return value && allowed.contains(*value) ? value : std::nullopt;
  };
  std::vector<protocol::StructuralAutoDiagnostic> out;
  for (auto& row : *rows) {
    // Both tests run before the row's lists are moved into the response below; one match in either
    // list is enough to keep the diagnostic.
    const bool names_page = std::ranges::any_of(row.related_page_ids, [&](const auto& p) { return touched.pages.contains(p); });
    const bool names_window =
        std::ranges::any_of(row.support_window_ids, [&](const auto& w) { return touched.windows.contains(w); });
    if (!names_page && !names_window) continue;
    out.push_back({.cluster_id = std::move(row.cluster_id),
                   .reason = std::move(row.reason),
                   .proof_level = known(row.proof_level, kLevels),
                   .outcome = known(row.outcome, kOutcomes),
                   .page_ids = std::move(row.related_page_ids),
                   .evidence_fingerprint = std::move(row.evidence_fingerprint)});
  }
  return out;
}

}  // namespace

// Keeps at most one candidate per loser, since a page can be merged away only once. The lower
// priority number wins, and on a tie the candidate already there stays.
void insert_candidate(CandidateMap& candidates, RepairCandidate candidate) {
  const auto found = candidates.find(candidate.loser.page_id);
  if (found == candidates.end()) {
    // The key is copied first because the candidate that holds it is moved in the same call.
    std::string loser_id = candidate.loser.page_id;
    candidates.emplace(std::move(loser_id), std::move(candidate));
  } else if (candidate.priority < found->second.priority) {
    found->second = std::move(candidate);
  }
}

std::string title_proof_fingerprint(std::string_view canonical_page_id, std::string_view loser_page_id,
                                    std::string_view normalized_title) {
  // Members in exactly this order: the proof is hashed as written, not
  // canonicalised.
  const nlohmann::ordered_json proof = {{"kind", "p1_normalized_title"},
                                        {"canonical_page_id", canonical_page_id},
                                        {"loser_page_id", loser_page_id},
                                        {"normalized_title", normalized_title}};
  // Text that is not valid UTF-8 would make a strict dump throw; the replace handler writes the
  // replacement character instead, so this function needs no error result.
  return store::fingerprint::content_hash(proof.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The leading "p0" keeps these ids apart from the title clusters, which start with "p1", even when
// the other two parts are equal.
std::string tombstone_cluster_id(std::string_view loser_page_id, std::string_view canonical_page_id) {
  return nul_joined_digest({"p0", loser_page_id, canonical_page_id});
}

// The loser is not part of the hash, so the losers of one title group share a cluster id as long
// as their canonical page is the same.
std::string title_cluster_id(std::string_view normalized_title, std::string_view canonical_page_id) {
  return nul_joined_digest({"p1", normalized_title, canonical_page_id});
}

// Builds the object whose fingerprint identifies a blocked repair. It is hashed once when the
// block is recorded and again when a later run looks for the user's approval, so both must pass
// the same fields and the same order of reasons; changing a member here orphans the approvals
// already stored.
nlohmann::json repair_decision(const RepairCandidate& candidate, std::string_view repair_plan_fingerprint,
                               const std::vector<std::string>& block_reasons) {
  return nlohmann::json{{"canonical_page_id", candidate.canonical.page_id},
                        {"loser_page_id", candidate.loser.page_id},
                        {"proof_level", protocol::to_string(candidate.proof_level)},
                        {"proof_fingerprint", candidate.proof_fingerprint},
                        {"repair_plan_fingerprint", repair_plan_fingerprint},
                        {"block_reasons", block_reasons}};
}

RepairResult<protocol::StructuralAutoBlockedRepair> record_blocked_action(store::Connection& conn,
                                                                          const RepairCandidate& candidate,
                                                                          std::string_view repair_plan_fingerprint,
                                                                          const std::vector<std::string>& block_reasons) {
  nlohmann::json decision = repair_decision(candidate, repair_plan_fingerprint, block_reasons);
  auto fingerprint = store::fingerprint::decision_fingerprint(decision);
  if (!fingerprint) return std::unexpected(Error::json(fingerprint.error().message));
  // Added only after the fingerprint is taken. The approval lookup in run_automatic_repair hashes
  // the decision without a cluster id, so adding it earlier would keep the two fingerprints from
  // ever matching.
  decision["cluster_id"] = candidate.cluster_id;
  auto action = authority::upsert_current_blocked_action(
      conn, {std::string(kActionKind), join(block_reasons, ","), *fingerprint, std::move(decision)});
  if (!action) return std::unexpected(Error::from_authority(action.error()));
  return protocol::StructuralAutoBlockedRepair{action->action_id,
                                               candidate.canonical.page_id,
                                               candidate.loser.page_id,
                                               candidate.proof_level,
                                               candidate.proof_fingerprint,
                                               std::string(repair_plan_fingerprint),
                                               block_reasons};
}

RepairResult<protocol::StructuralAutoResponse> run_automatic_repair(store::Connection& conn,
                                                                    const std::filesystem::path& vault_root,
                                                                    const protocol::StructuralAutoRequest& request) {
  // Under the write lock, before any page file is read: an interrupted
  // merge is finished or rolled back and every page's leftover siblings are
  // put right, so the plans below read the files every writer will see.
  {
    // The lock lives only in this block: each merge below takes the write lock itself, in a
    // transaction of its own.
    auto lock = store::Transaction::begin(conn);
    if (!lock) return std::unexpected(Error::from_execution(structural_execution::StructuralExecutionError::sqlite(
        lock.error())));
    if (auto recovered = store::file_journal::recover_in_tx(conn, vault_root); !recovered) {
      return std::unexpected(
          Error::from_execution(structural_execution::StructuralExecutionError::from_journal(recovered.error())));
    }
    if (auto recovered = structural_execution::recover_page_files(conn, vault_root); !recovered) {
      return std::unexpected(Error::from_execution(recovered.error()));
    }
  }
  // A merge killed after its commit has already lost its loser's row, so its set-aside file is
  // dealt with here, apart from the page files recovered above.
  structural_execution::remove_merged_loser_leftovers(conn, vault_root);
  auto touched = touched_pages(conn, request);
  if (!touched) return std::unexpected(touched.error());

  protocol::StructuralAutoResponse response;
  // Sets, so a canonical page that takes in two losers is reported once and both id lists come out
  // in ascending order.
  std::set<std::string> impacted;
  std::set<std::string> deleted;
  if (!touched->pages.empty()) {
    auto pages = load_pages(conn);
    if (!pages) return std::unexpected(pages.error());
    CandidateMap candidates;
    if (auto p0 = tombstone_candidates(conn, touched->pages, *pages, candidates); !p0) {
      return std::unexpected(p0.error());
    }
    if (auto p1 = title_candidates(conn, touched->pages, *pages, candidates); !p1) return std::unexpected(p1.error());

    // A merge also deletes the loser, so a block on either merging or deleting is enough. Without
    // a policy in the request nothing is blocked on this ground.
    const bool policy_blocks = request.authority_policy &&
                               (request.authority_policy->structural.merge_existing_pages ==
                                    protocol::AuthorityDecision::Block ||
                                request.authority_policy->structural.delete_pages == protocol::AuthorityDecision::Block);
    // The link graph and the census of link targets, kept current by the
    // merges below, so that each plan reads only the pages that may link
    // to its loser.
    std::optional<structural_execution::MergeSession> session;
    for (const auto& [loser_id, candidate] : candidates) {
      // `pages` loses every loser merged in this run.
      if (!pages->contains(candidate.canonical.page_id) || !pages->contains(loser_id)) continue;
      // Opened at the first candidate that still stands, so a run with nothing to merge does not
      // load the link graph.
      if (!session) {
        auto opened = structural_execution::open_merge_session(conn);
        if (!opened) return std::unexpected(Error::from_execution(opened.error()));
        session = std::move(*opened);
      }
      auto plan = structural_execution::session_rewrite_plan(*session, conn, vault_root, loser_id,
                                                             candidate.canonical.page_id);
      if (!plan) return std::unexpected(Error::from_execution(plan.error()));
      // The fingerprint is left empty at first because it is computed from this very request
      // together with the plan, and filled in just after. The merge works out plan and fingerprint
      // again and refuses if they differ from what is passed here.
      protocol::StructuralExecuteRequest repair{.canonical_page_id = candidate.canonical.page_id,
                                                .loser_page_id = loser_id,
                                                .proof_level = candidate.proof_level,
                                                .proof_fingerprint = candidate.proof_fingerprint,
                                                .reason = candidate.reason,
                                                .created_at = request.created_at,
                                                .repair_plan_fingerprint = {},
                                                .link_patches = plan->patches};
      auto plan_fingerprint = structural_execution::repair_plan_fingerprint(repair, *plan);
      if (!plan_fingerprint) return std::unexpected(Error::from_execution(plan_fingerprint.error()));
      repair.repair_plan_fingerprint = *plan_fingerprint;

      // The reasons are gathered in full instead of stopping at the first, so the recorded action
      // names each obstacle known at this point. The class and frozen checks use the pages as
      // loaded at the start of the run; the merge checks them again inside its transaction.
      std::vector<std::string> reasons = plan->block_reasons;
      if (candidate.canonical.page_class != candidate.loser.page_class) reasons.emplace_back(kClassMismatch);
      if (candidate.canonical.frozen) reasons.emplace_back(structural_execution::kFrozenCanonical);
      if (candidate.loser.frozen) reasons.emplace_back(structural_execution::kFrozenLoser);
      if (policy_blocks) reasons.emplace_back(kPolicyBlock);
      // Sorting gives equal sets of reasons one order and so one fingerprint, and puts repeats
      // side by side, which std::unique needs to drop them. For example "frozen_loser",
      // "frozen_canonical", "frozen_loser" becomes "frozen_canonical", "frozen_loser".
      std::ranges::sort(reasons);
      reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
      // The user lifts a policy block, and only that, by applying the
      // blocked action of exactly this repair.
      if (reasons == std::vector<std::string>{std::string(kPolicyBlock)}) {
        // Hashed while `reasons` still holds the policy block, exactly as record_blocked_action
        // hashed it. The decision includes the plan fingerprint, so once the plan changes, an
        // earlier approval no longer matches and the repair is blocked again under a new action.
        auto fingerprint =
            store::fingerprint::decision_fingerprint(repair_decision(candidate, *plan_fingerprint, reasons));
        if (!fingerprint) return std::unexpected(Error::json(fingerprint.error().message));
        auto applied = authority::applied_action_matches(conn, authority::action_id(kActionKind, *fingerprint),
                                                         *fingerprint);
        if (!applied) return std::unexpected(Error::from_authority(applied.error()));
        // With the list empty the candidate falls through to the merge; otherwise the policy block
        // stays and is recorded below.
        if (*applied) reasons.clear();
      }
      if (!reasons.empty()) {
        auto blocked = record_blocked_action(conn, candidate, *plan_fingerprint, reasons);
        if (!blocked) return std::unexpected(blocked.error());
        response.blocked.push_back(std::move(*blocked));
        // A blocked repair ends only this candidate; the run goes on with the next.
        continue;
      }

      auto merged = structural_execution::repair_existing_duplicate(conn, vault_root, repair, *session);
      if (!merged) {
        // A refusal by the merge itself, such as "stale_repair_plan", is recorded like the blocks
        // found above. Any other kind of error ends the run without a response, though merges
        // already committed in earlier rounds remain done.
        if (merged.error().kind != structural_execution::StructuralExecutionError::Kind::Blocked) {
          return std::unexpected(Error::from_execution(merged.error()));
        }
        auto blocked = record_blocked_action(conn, candidate, *plan_fingerprint, {merged.error().detail});
        if (!blocked) return std::unexpected(blocked.error());
        response.blocked.push_back(std::move(*blocked));
        continue;
      }
      response.executed.push_back({.canonical_page_id = merged->canonical_page_id,
                                   .deleted_page_id = merged->deleted_page_id,
                                   .proof_level = candidate.proof_level,
                                   .proof_fingerprint = candidate.proof_fingerprint,
                                   .repair_plan_fingerprint = *plan_fingerprint,
                                   .tombstones_written = merged->tombstones_written,
                                   .evidence_transferred = merged->evidence_transferred,
                                   .ownership_transferred = merged->ownership_transferred,
                                   .markdown_deleted = merged->markdown_deleted,
                                   .links_repaired = merged->links_repaired});
      impacted.insert(candidate.canonical.page_id);
      deleted.insert(loser_id);
      // Later candidates that name this page are then skipped at the top of the loop. If A was
      // merged into B, a candidate C into A no longer has its canonical page and is passed over.
      pages->erase(loser_id);
    }
  }

  // Read after the merges, and also when no page was touched, because a changed note's windows
  // alone can match a diagnostic.
  auto diagnostics = touched_diagnostics(conn, *touched);
  if (!diagnostics) return std::unexpected(diagnostics.error());
  response.diagnostics = std::move(*diagnostics);
  response.impacted_page_ids.assign(impacted.begin(), impacted.end());
  response.deleted_page_ids.assign(deleted.begin(), deleted.end());
  return response;
}

}  // namespace vellicord::structural_repair
