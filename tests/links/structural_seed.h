#pragma once
// A small published wiki with one duplicate to merge, shared by the merge
// tests: the loser "l" (Query Planning) is to be merged into the canonical
// page "c" (Query Planner). Pages p1 and p2 and the canonical page itself
// link to the loser five ways between them; "s" links nowhere.
//
// Evidence windows: l holds w1 and w2, c holds w2 and w3, and c has a
// current evidence pack fingerprint. Ownership: both pages have a row. A
// tombstone "old" points at the loser.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "evidence/evidence_seed.h"
#include "links/interlink_rewrite.h"
#include "links/interlink_seed.h"
#include "links/structural_execution.h"
#include "store/file_write.h"
#include "support/test_vault.h"

namespace vellicord::testing {

inline const std::string kCanonicalText = "# Query Planner\n\nPlans queries. See [[Query Planning]].\n";
inline const std::string kLoserText = "# Query Planning\n\nThe older page.\n";
inline const std::string kP1Text =
    "Joins feed the [[Query Planning]] step; see [[wiki/query-planning.md|the planning page]] and "
    "[[Query Planning#Costs]].\n";
inline const std::string kP2Text = "Scans. [[wiki/query-planning|planning]]\n";

// The pages and rows above, written straight into the tables.
inline void seed_merge_vault(store::Connection& conn, const std::filesystem::path& root) {
  InterlinkSeed pages(conn, root);
  pages.page({"c", "Query Planner", "wiki/query-planner.md"}, kCanonicalText);
  pages.page({"l", "Query Planning", "wiki/query-planning.md"}, kLoserText);
  pages.page({"p1", "Hash Join", "wiki/hash-join.md"}, kP1Text);
  pages.page({"p2", "Index Scan", "wiki/index-scan.md"}, kP2Text);
  pages.page({"s", "Sort", "wiki/sort.md"}, "# Sort\n\nSorts rows.\n");
  pages.tombstone("old", "Old Planning", "wiki/old-planning.md", "l");

  EvidenceSeed evidence(conn);
  evidence.note("n1");
  for (const char* w : {"w1", "w2", "w3"}) evidence.window(w, "n1");
  evidence.page_evidence("l", "w1", 0.5);
  evidence.page_evidence("l", "w2", 0.25);
  evidence.page_evidence("c", "w2", 0.75);
  evidence.page_evidence("c", "w3", 1.0);
  evidence.ownership("l", {"zeta", "query planning"}, {"x"});
  evidence.ownership("c", {"query planner", "alpha"}, {});
  evidence.sql(
      "INSERT INTO evidence_pack_fingerprint(page_id, evidence_fingerprint, template_version, pack_version) "
      "VALUES ('c', 'efp-c', 't1', 1)");
}

// The request a host sends after computing the current plan of merging
// `loser` into `canonical`.
inline protocol::StructuralExecuteRequest planned_request(store::Connection& conn, const std::filesystem::path& root,
                                                          const std::string& canonical, const std::string& loser) {
  protocol::StructuralExecuteRequest request{.canonical_page_id = canonical,
                                             .loser_page_id = loser,
                                             .proof_level = protocol::StructuralExecuteProofLevel::P1,
                                             .proof_fingerprint = "proof-1",
                                             .reason = "duplicate_identity",
                                             .created_at = 1700000000,
                                             .repair_plan_fingerprint = {},
                                             .link_patches = {}};
  auto plan = interlink::generated_wiki_link_rewrite_plan(conn, root, loser, canonical);
  EXPECT_TRUE(plan) << plan.error().text();
  if (!plan) return request;
  request.link_patches = plan->patches;
  auto fingerprint = structural_execution::repair_plan_fingerprint(request, *plan);
  EXPECT_TRUE(fingerprint);
  if (fingerprint) request.repair_plan_fingerprint = *fingerprint;
  return request;
}

inline std::string file_text(const std::filesystem::path& root, const std::string& rel) {
  return store::file_write::read_file(root / rel).value_or("<missing>");
}

}  // namespace vellicord::testing
