#pragma once
// Automatic structural repair: finds duplicate wiki pages around the pages
// a change touched and merges each one it can prove
// (structural_execution.h), or records it as a blocked action for the
// user's review (authority.h).
//
// Touched pages: the impacted page ids, plus the pages holding evidence
// windows of the changed notes.
//
// Proofs, one candidate per loser page:
//   p0 (priority 0)   a tombstone names the touched page P, by P's id, else
//                     path, else title: P is merged into the tombstone's page.
//                     cluster id: BLAKE3 hex of "p0\0{P}\0{canonical}".
//   p1 (priority 10)  non-hub pages whose titles are equal under
//                     normalize_label, one of them touched: all but one are
//                     merged into the one a tombstone names by that
//                     normalised title, else the first by (status "active" or
//                     "published" first, created_at, path, page_id).
//                     proof fingerprint: BLAKE3 hex of the compact JSON
//                     {"kind":"p1_normalized_title","canonical_page_id":…,
//                      "loser_page_id":…,"normalized_title":…} in exactly
//                     that member order; cluster id: BLAKE3 hex of
//                     "p1\0{normalized title}\0{canonical}".
// A loser found twice keeps the proof of lower priority, else the first.
//
// Candidates are processed in ascending loser id, each merge in its own
// transaction; a page deleted earlier in the run ends any later candidate
// that names it. A candidate is blocked, not merged, for the plan's block
// reasons and for "class_mismatch", "frozen_canonical", "frozen_loser" and
// "policy_block" (the policy blocks merges or deletions); the whole list is
// sorted and distinct. A policy block alone is lifted when the user has
// applied the blocked action of exactly this repair (same decision
// fingerprint), so the next run carries it out.
//
// Blocked action: kind "structural_repair_existing_duplicate", reason the
// block reasons joined by ",", fingerprint the decision fingerprint (canonical
// JSON, store/fingerprint.h) of {"block_reasons", "canonical_page_id",
// "loser_page_id", "proof_fingerprint", "proof_level",
// "repair_plan_fingerprint"}; payload that object plus "cluster_id", whose
// scope is "structural-repair:{canonical}:{loser}".
//
// Diagnostics: the active identity diagnostics, in stored order, that name a
// touched page or a window of a changed note.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "authority/authority.h"
#include "links/interlink_resolve.h"
#include "links/structural_execution.h"
#include "protocol/structural_records.h"
#include "store/sqlite.h"
#include "tables/page_manifest.h"

namespace vellicord::structural_repair {

inline constexpr std::string_view kActionKind = "structural_repair_existing_duplicate";
inline constexpr std::string_view kClassMismatch = "class_mismatch";
inline constexpr std::string_view kPolicyBlock = "policy_block";
inline constexpr std::string_view kDuplicateIdentity = "duplicate_identity";

inline constexpr int kTombstonePriority = 0;
inline constexpr int kTitlePriority = 10;

struct StructuralRepairError {
  enum class Kind { Sqlite, Json, Authority, Interlink, Execution };
  Kind kind = Kind::Sqlite;
  std::string detail;  // the JSON error's text
  store::DbError db;
  authority::AuthorityError authority;
  interlink::InterlinkError interlink;
  structural_execution::StructuralExecutionError execution;

  static StructuralRepairError sqlite(store::DbError e) { return {Kind::Sqlite, {}, std::move(e), {}, {}, {}}; }
  static StructuralRepairError json(std::string text) { return {Kind::Json, std::move(text), {}, {}, {}, {}}; }
  static StructuralRepairError from_authority(authority::AuthorityError e) {
    return {Kind::Authority, {}, {}, std::move(e), {}, {}};
  }
  static StructuralRepairError from_interlink(interlink::InterlinkError e) {
    return {Kind::Interlink, {}, {}, {}, std::move(e), {}};
  }
  static StructuralRepairError from_execution(structural_execution::StructuralExecutionError e) {
    return {Kind::Execution, {}, {}, {}, {}, std::move(e)};
  }
};

template <class T>
using RepairResult = std::expected<T, StructuralRepairError>;

// One provable duplicate: merge `loser` into `canonical`.
struct RepairCandidate {
  tables::Page canonical;
  tables::Page loser;
  std::string proof_fingerprint;
  std::string reason;
  std::string cluster_id;
  protocol::StructuralExecuteProofLevel proof_level = protocol::StructuralExecuteProofLevel::P0;
  int priority = kTombstonePriority;
};

// Keyed by the loser's page id.
using CandidateMap = std::map<std::string, RepairCandidate>;

// Adds `candidate`, or replaces the loser's candidate when this one has a
// lower priority.
void insert_candidate(CandidateMap& candidates, RepairCandidate candidate);

// The p1 proof fingerprint and the two cluster ids (see above).
std::string title_proof_fingerprint(std::string_view canonical_page_id, std::string_view loser_page_id,
                                    std::string_view normalized_title);
std::string tombstone_cluster_id(std::string_view loser_page_id, std::string_view canonical_page_id);
std::string title_cluster_id(std::string_view normalized_title, std::string_view canonical_page_id);

// The decision a blocked repair records (keys sorted when hashed).
nlohmann::json repair_decision(const RepairCandidate& candidate, std::string_view repair_plan_fingerprint,
                               const std::vector<std::string>& block_reasons);

// Records (or makes current again) the blocked action of the repair.
RepairResult<protocol::StructuralAutoBlockedRepair> record_blocked_action(store::Connection& conn,
                                                                          const RepairCandidate& candidate,
                                                                          std::string_view repair_plan_fingerprint,
                                                                          const std::vector<std::string>& block_reasons);

// structural-auto (see above). Errors other than a blocked merge end the run;
// merges done before stay committed.
RepairResult<protocol::StructuralAutoResponse> run_automatic_repair(store::Connection& conn,
                                                                    const std::filesystem::path& vault_root,
                                                                    const protocol::StructuralAutoRequest& request);

}  // namespace vellicord::structural_repair
