/*
 * Runs the automatic structural repair on seeded vaults and checks what it reports against what is
 * left in the database and on disk. A test seeds pages whose titles are equal once normalised,
 * names the touched pages or changed notes, and reads the response: merges carried out, repairs
 * blocked, diagnostics, impacted and deleted page ids. Seeding must come before the run, and the
 * second run in a test sees what the first one left behind. Blocked repairs are also followed into
 * the stored blocked actions, which a test applies before running again.
 */
#include "links/structural_repair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "authority/authority.h"
#include "evidence/evidence_seed.h"
#include "links/interlink_seed.h"
#include "links/structural_seed.h"
#include "store/fingerprint.h"
#include "support/b3sum.h"
#include "support/test_vault.h"
#include "support/vault_snapshot.h"

namespace vellicord::structural_repair {
namespace {

using protocol::StructuralAutoRequest;
using protocol::StructuralExecuteProofLevel;

// Sets only the two structural decisions; the remaining policy fields keep their defaults.
protocol::AuthorityPolicy policy(protocol::AuthorityDecision merge, protocol::AuthorityDecision del) {
  protocol::AuthorityPolicy p;
  p.structural.merge_existing_pages = merge;
  p.structural.delete_pages = del;
  return p;
}
const protocol::AuthorityPolicy kAllowMerges = policy(protocol::AuthorityDecision::Allow, protocol::AuthorityDecision::Allow);
// Deletion stays allowed, so a policy_block seen in these tests comes from the merge decision
// alone.
const protocol::AuthorityPolicy kBlockMerges = policy(protocol::AuthorityDecision::Block, protocol::AuthorityDecision::Allow);

// GoogleTest builds a new fixture object for each test, so rows, files and blocked actions do not
// carry over from one test to the next.
class RepairVault : public ::testing::Test {
 protected:
  void SetUp() override { conn = vault.open_db(); }

  // A published page with a file; created_at orders the title duplicates.
  void page(const std::string& id, const std::string& title, const std::string& path, std::int64_t created_at,
            const std::string& text = "", const std::string& status = "published") {
    testing::InterlinkSeed seed(conn, vault.root());
    // Without a text the file holds just a heading made from the title as given, odd case and
    // spacing included. Such a page links to nothing, so it adds no rewrites to a merge plan.
    seed.page({id, title, path, status}, text.empty() ? "# " + title + "\n" : text);
    // The seed call is given no creation time, so the row is updated afterwards; tests that depend
    // on which page is older rely on this step.
    sql("UPDATE page_manifest SET created_at = ?1 WHERE page_id = ?2", created_at, id);
  }
  template <class... Args>
  void sql(const std::string& text, const Args&... args) {
    // ASSERT_TRUE leaves only this helper, not the calling test. A failed statement is still
    // recorded as a failure with its SQL text, but the test body goes on.
    auto r = store::execute(conn, text, args...);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
  }
  // Calls the repair with a fixed timestamp. The policy defaults to allowing merges; passing
  // std::nullopt sends a request with no policy at all, which is a different case from an allowing
  // one.
  RepairResult<protocol::StructuralAutoResponse> run(std::vector<std::string> impacted,
                                                     std::optional<protocol::AuthorityPolicy> p = kAllowMerges,
                                                     std::vector<std::string> notes = {}) {
    return run_automatic_repair(conn, vault.root(),
                                StructuralAutoRequest{.created_at = 1700000000,
                                                      .impacted_page_ids = std::move(impacted),
                                                      .changed_note_ids = std::move(notes),
                                                      .authority_policy = std::move(p)});
  }
  std::vector<std::string> page_ids() {
    std::vector<std::string> out;
    // ORDER BY makes the result comparable with a literal list. EXPECT is used because ASSERT
    // macros need a function returning void.
    EXPECT_TRUE(store::read_ids(conn, "SELECT page_id FROM page_manifest ORDER BY page_id", {}, out));
    return out;
  }
  bool file_exists(const std::string& rel) const { return std::filesystem::exists(vault.root() / rel); }

  // Members are destroyed in reverse order, so the connection goes before the vault it was opened
  // from. Keep this declaration order.
  testing::TestVault vault;
  store::Connection conn;
};

// Case, repeated spaces and the trailing space do not count: "Query Planner" and "query   PLANNER
// " both become "query planner". Page a was created at 10 and b at 20, so a survives.
TEST_F(RepairVault, TitleDuplicateIsMergedIntoTheOlderPage) {
  page("a", "Query Planner", "wiki/query-planner.md", 10);
  page("b", "query   PLANNER ", "wiki/query-planner-2.md", 20);
  page("p", "Page", "wiki/page.md", 1, "See [[wiki/query-planner-2.md|the planner]].\n");

  auto response = run({"b"});
  ASSERT_TRUE(response) << response.error().execution.text();
  // The proof, recomputed from its definition: compact JSON in member order.
  const std::string proof_text =
      R"({"kind":"p1_normalized_title","canonical_page_id":"a","loser_page_id":"b","normalized_title":"query planner"})";
  const std::string proof = store::fingerprint::content_hash(proof_text);
  EXPECT_EQ(title_proof_fingerprint("a", "b", "query planner"), proof);
  // An empty result from the helper skips this second check; the comparison with content_hash
  // above still holds.
  if (const auto independent = testing::b3sum_hex(proof_text); !independent.empty()) {
    EXPECT_EQ(proof, independent);
  }

  ASSERT_EQ(response->executed.size(), 1u);
  const auto& executed = response->executed.front();
  EXPECT_EQ(executed.canonical_page_id, "a");
  EXPECT_EQ(executed.deleted_page_id, "b");
  EXPECT_EQ(executed.proof_level, StructuralExecuteProofLevel::P1);
  EXPECT_EQ(executed.proof_fingerprint, proof);
  // Only the length is checked here; the policy test below compares the value between a blocked
  // repair and the merge that follows it.
  EXPECT_EQ(executed.repair_plan_fingerprint.size(), 64u);
  EXPECT_EQ(executed.links_repaired, 1u);
  EXPECT_TRUE(response->blocked.empty());
  // The surviving page is reported as impacted. Page p is not listed, although its file was
  // rewritten.
  EXPECT_EQ(response->impacted_page_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(response->deleted_page_ids, std::vector<std::string>{"b"});
  EXPECT_EQ(page_ids(), (std::vector<std::string>{"a", "p"}));
  EXPECT_FALSE(file_exists("wiki/query-planner-2.md"));
  // Only the link target changes; the label "the planner" is kept.
  EXPECT_EQ(testing::file_text(vault.root(), "wiki/page.md"), "See [[wiki/query-planner.md|the planner]].\n");

  // Nothing is left to repair.
  auto again = run({"a"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->executed.size() + again->blocked.size(), 0u);
}

// Blocking merges lets each case read the chosen canonical page from the blocked repair while both
// pages stay in place.
TEST_F(RepairVault, CanonicalPageOfATitleGroup) {
  struct Member {
    std::string id, path, status;
    std::int64_t created_at;
  };
  struct Case {
    const char* name;
    std::vector<Member> group;
    std::string tombstone_target;  // a tombstone whose old title is the normalised title names this page
    std::string canonical;
  };
  // Each case gives a the advantage on a weaker rule. In the first, a is older (1 against 9) but
  // only a candidate, so published b wins. In the fourth, both were created at 5, so "wiki/m.md"
  // beats "wiki/z.md" even though id a sorts before b. In the last, a is older, yet the tombstone
  // names b.
  const std::vector<Case> cases = {
      {"live status first", {{"a", "wiki/a.md", "candidate", 1}, {"b", "wiki/b.md", "published", 9}}, "", "b"},
      {"active counts as live", {{"a", "wiki/a.md", "draft", 1}, {"b", "wiki/b.md", "active", 9}}, "", "b"},
      {"then the oldest", {{"a", "wiki/a.md", "published", 9}, {"b", "wiki/b.md", "published", 2}}, "", "b"},
      {"then the path", {{"a", "wiki/z.md", "published", 5}, {"b", "wiki/m.md", "published", 5}}, "", "b"},
      {"a tombstone decides", {{"a", "wiki/a.md", "published", 1}, {"b", "wiki/b.md", "published", 9}}, "b", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the ids a and b, so each one needs its own vault and database.
    testing::TestVault v;
    auto db = v.open_db();
    testing::InterlinkSeed seed(db, v.root());
    for (const auto& m : c.group) {
      seed.page({m.id, "Query Planner", m.path, m.status}, "# Query Planner\n");
      ASSERT_TRUE(store::execute(db, "UPDATE page_manifest SET created_at = ?1 WHERE page_id = ?2", m.created_at, m.id));
    }
    if (!c.tombstone_target.empty()) {
      seed.tombstone("gone", "query planner", "wiki/gone.md", c.tombstone_target);
    }
    // Page a is the touched page in every case, whether it turns out to be the canonical page or
    // the loser.
    auto response = run_automatic_repair(db, v.root(), {.created_at = 1, .impacted_page_ids = {"a"},
                                                        .changed_note_ids = {}, .authority_policy = kBlockMerges});
    ASSERT_TRUE(response);
    ASSERT_EQ(response->blocked.size(), 1u);
    EXPECT_EQ(response->blocked[0].canonical_page_id, c.canonical);
    EXPECT_EQ(response->blocked[0].loser_page_id, c.canonical == "a" ? "b" : "a");
  }
}

TEST_F(RepairVault, ThreeTitleDuplicatesAllMergeIntoOnePage) {
  page("a", "Sort", "wiki/sort.md", 1);
  page("b", "sort", "wiki/sort-2.md", 2);
  page("c", "SORT", "wiki/sort-3.md", 3);
  // Touching c alone brings in the whole title group: b is merged as well, and before c.
  auto response = run({"c"});
  ASSERT_TRUE(response);
  ASSERT_EQ(response->executed.size(), 2u);
  EXPECT_EQ(response->executed[0].deleted_page_id, "b");
  EXPECT_EQ(response->executed[1].deleted_page_id, "c");
  EXPECT_EQ(response->executed[1].canonical_page_id, "a");
  // Page a is the target of two merges but is listed once.
  EXPECT_EQ(response->impacted_page_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(response->deleted_page_ids, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(page_ids(), std::vector<std::string>{"a"});
}

// A page re-created under the title of a page merged away is merged into
// the page the tombstone names; the tombstone proof wins over the title proof.
TEST_F(RepairVault, TombstoneProofBeatsTitleProof) {
  page("c", "Canonical", "wiki/canonical.md", 1);
  page("n", "Old Planner", "wiki/old-planner.md", 5);
  // By title alone n would go into m, which has the same normalised title and is older (1 against
  // 5). That makes the expected merge into c show that the tombstone was preferred.
  page("m", "old planner", "wiki/old-planner-2.md", 1);
  testing::InterlinkSeed(conn, vault.root()).tombstone("gone", "Old Planner", "wiki/gone.md", "c");

  auto response = run({"n"});
  ASSERT_TRUE(response);
  ASSERT_EQ(response->executed.size(), 1u);
  EXPECT_EQ(response->executed[0].canonical_page_id, "c");
  EXPECT_EQ(response->executed[0].deleted_page_id, "n");
  EXPECT_EQ(response->executed[0].proof_level, StructuralExecuteProofLevel::P0);
  EXPECT_EQ(response->executed[0].proof_fingerprint, "proof");  // the tombstone's
  // Page m stays: it was not touched, and the only page sharing its title is gone.
  EXPECT_EQ(page_ids(), (std::vector<std::string>{"c", "m"}));
}

TEST_F(RepairVault, PolicyBlockBecomesABlockedActionThatTheUserCanApply) {
  page("a", "Query Planner", "wiki/query-planner.md", 10);
  page("b", "Query planner", "wiki/query-planner-2.md", 20);
  const auto before = testing::snapshot_vault(conn, vault.root());

  auto blocked = run({"b"}, kBlockMerges);
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(blocked->executed.empty());
  ASSERT_EQ(blocked->blocked.size(), 1u);
  const auto& repair = blocked->blocked[0];
  EXPECT_EQ(repair.block_reasons, std::vector<std::string>{"policy_block"});
  EXPECT_EQ(repair.canonical_page_id, "a");
  EXPECT_EQ(repair.loser_page_id, "b");

  auto listed = authority::list_current_blocked_actions(conn);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const auto& action = listed->front();
  EXPECT_EQ(action.action_id, repair.action_id);
  EXPECT_EQ(action.action_kind, "structural_repair_existing_duplicate");
  EXPECT_EQ(action.reason, "policy_block");
  // These are the fields the action's fingerprint is computed from. The action id is derived from
  // that fingerprint, so a change to any value here, such as a different repair plan, gives a
  // different action.
  const nlohmann::json decision = {{"block_reasons", {"policy_block"}},
                                   {"canonical_page_id", "a"},
                                   {"loser_page_id", "b"},
                                   {"proof_fingerprint", repair.proof_fingerprint},
                                   {"proof_level", "p1"},
                                   {"repair_plan_fingerprint", repair.repair_plan_fingerprint}};
  EXPECT_EQ(action.fingerprint, store::fingerprint::decision_fingerprint(decision).value());
  EXPECT_EQ(action.action_id, authority::action_id("structural_repair_existing_duplicate", action.fingerprint));
  nlohmann::json payload = decision;
  // The parts are separated by NUL bytes, so the length must be passed explicitly; a plain
  // conversion would stop after "p1". The text is 2 + 1 + 13 + 1 + 1 = 18 bytes, and sizeof gives
  // 19 because of the closing NUL. A part starting with an octal digit could not follow \0
  // directly, as the digit would join the escape.
  const char cluster[] = "p1\0query planner\0a";
  // The cluster id is added to the stored payload only; the fingerprint checked above does not
  // cover it.
  payload["cluster_id"] = store::fingerprint::content_hash(std::string(cluster, sizeof cluster - 1));
  EXPECT_EQ(action.payload_json, store::fingerprint::canonical_json(payload).value());

  // Blocking changed nothing but the blocked action; blocking again keeps
  // the same action.
  auto after_block = testing::snapshot_vault(conn, vault.root());
  after_block.tables.erase("blocked_action");
  auto expected = before;
  expected.tables.erase("blocked_action");
  EXPECT_EQ(after_block, expected) << testing::describe_difference(expected, after_block);
  auto again = run({"b"}, kBlockMerges);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->blocked.size(), 1u);
  EXPECT_EQ(again->blocked[0].action_id, repair.action_id);

  // The user applies it; the next run with the same policy merges.
  ASSERT_TRUE(authority::apply_current_action(conn, repair.action_id));
  auto merged = run({"b"}, kBlockMerges);
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->blocked.empty());
  ASSERT_EQ(merged->executed.size(), 1u);
  // The merge carries out the same plan the user applied, as the equal fingerprints show.
  EXPECT_EQ(merged->executed[0].repair_plan_fingerprint, repair.repair_plan_fingerprint);
  EXPECT_EQ(page_ids(), std::vector<std::string>{"a"});
}

// The block reasons are the plan's and the added ones, sorted and distinct;
// only a policy block alone can be lifted by the user.
TEST_F(RepairVault, FrozenPagesAreNeverRestructured) {
  page("a", "Query Planner", "wiki/query-planner.md", 10);
  page("b", "Query planner", "wiki/query-planner-2.md", 20);
  page("f", "Frozen Notes", "wiki/frozen.md", 1, "See [[wiki/query-planner-2.md|b]].\n");
  // Freezing b blocks it as a loser; freezing f means its link to b cannot be rewritten. With the
  // blocking policy this gives three separate reasons.
  sql("UPDATE page_manifest SET frozen = 1 WHERE page_id IN ('b', 'f')");
  const auto before = testing::snapshot_vault(conn, vault.root());

  auto blocked = run({"a"}, kBlockMerges);
  ASSERT_TRUE(blocked);
  ASSERT_EQ(blocked->blocked.size(), 1u);
  EXPECT_EQ(blocked->blocked[0].block_reasons,
            (std::vector<std::string>{"frozen_loser", "link_rewrite_unpatchable", "policy_block"}));
  auto listed = authority::list_current_blocked_actions(conn);
  ASSERT_TRUE(listed);
  // The stored reason is the sorted list joined by commas without spaces.
  EXPECT_EQ(listed->front().reason, "frozen_loser,link_rewrite_unpatchable,policy_block");

  ASSERT_TRUE(authority::apply_current_action(conn, blocked->blocked[0].action_id));
  auto still = run({"a"}, kBlockMerges);
  ASSERT_TRUE(still);
  // Applying the action does not help here, because the frozen pages still stand in the way.
  EXPECT_TRUE(still->executed.empty());
  ASSERT_EQ(still->blocked.size(), 1u);

  sql("UPDATE page_manifest SET frozen = 0 WHERE page_id = 'b'");
  sql("UPDATE page_manifest SET frozen = 1 WHERE page_id = 'a'");
  // The freeze has moved from b to a while f stays frozen, so the loser reason gives way to the
  // canonical one. With no policy in the request, no policy_block is added.
  auto canonical_frozen = run({"a"}, std::nullopt);
  ASSERT_TRUE(canonical_frozen);
  ASSERT_EQ(canonical_frozen->blocked.size(), 1u);
  EXPECT_EQ(canonical_frozen->blocked[0].block_reasons,
            (std::vector<std::string>{"frozen_canonical", "link_rewrite_unpatchable"}));

  auto after = testing::snapshot_vault(conn, vault.root());
  // The test itself changes the frozen flags, so page_manifest cannot be compared as a whole; the
  // page ids are checked separately below.
  for (const char* t : {"blocked_action", "page_manifest"}) {
    after.tables.erase(t);
  }
  auto expected = before;
  for (const char* t : {"blocked_action", "page_manifest"}) expected.tables.erase(t);
  EXPECT_EQ(after, expected) << testing::describe_difference(expected, after);
  EXPECT_EQ(page_ids(), (std::vector<std::string>{"a", "b", "f"}));
}

TEST_F(RepairVault, ClassMismatchAndABlockedExecutionBecomeBlockedActions) {
  page("a", "Query Planner", "wiki/query-planner.md", 10);
  page("b", "Query planner", "wiki/query-planner-2.md", 20);
  // Only b's class is changed, so it no longer matches a's, although the titles still do.
  sql("UPDATE page_manifest SET page_class = 'synthetic_topic' WHERE page_id = 'b'");
  // A link too large to rewrite passes the plan and is refused by the merge.
  page("c", "Sort", "wiki/sort.md", 1);
  page("d", "sort", "wiki/sort-2.md", 2);
  page("p", "Page", "wiki/page.md", 1, "See [[wiki/sort-2.md|" + std::string(250, 'x') + "]].\n");

  // Two title groups go through one run: the blocked repair of b does not keep d from being tried.
  auto response = run({"b", "d"});
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->executed.empty());
  ASSERT_EQ(response->blocked.size(), 2u);
  EXPECT_EQ(response->blocked[0].loser_page_id, "b");
  EXPECT_EQ(response->blocked[0].block_reasons, std::vector<std::string>{"class_mismatch"});
  EXPECT_EQ(response->blocked[1].loser_page_id, "d");
  ASSERT_EQ(response->blocked[1].block_reasons.size(), 1u);
  // The refusal from the merge becomes the block reason, with details after the code. Only its
  // beginning is compared, so the part after the last colon may vary.
  EXPECT_TRUE(response->blocked[1].block_reasons[0].starts_with("link_rewrite_unpatchable:p:l:4:"))
      << response->blocked[1].block_reasons[0];
}

// A failed merge ends the run; merges done before it stay.
TEST_F(RepairVault, AMergeThatFailsEndsTheRunAfterEarlierMerges) {
  page("a", "Sort", "wiki/sort.md", 1);
  page("b", "sort", "wiki/sort-2.md", 2);
  page("c", "Scan", "wiki/scan.md", 1);
  // A page that was never published has no file; plans do not read it.
  page("d", "scan", "wiki/scan-2.md", 2, "", "candidate");
  // The seeding wrote a file for d, so it is removed here. The plan still succeeds, and the error
  // appears only when the merge runs.
  std::filesystem::remove(vault.root() / "wiki/scan-2.md");
  auto response = run({"a", "c"});
  // The caller gets the error instead of a response, so the completed merge of b can be seen only
  // in the vault.
  ASSERT_FALSE(response);
  ASSERT_EQ(response.error().kind, StructuralRepairError::Kind::Execution);
  EXPECT_EQ(response.error().execution.kind, structural_execution::StructuralExecutionError::Kind::FileSystem);
  EXPECT_EQ(page_ids(), (std::vector<std::string>{"a", "c", "d"}));  // b was merged first
}

TEST_F(RepairVault, TouchedPagesComeFromChangedNotesToo) {
  page("a", "Sort", "wiki/sort.md", 1);
  page("b", "sort", "wiki/sort-2.md", 2);
  testing::EvidenceSeed evidence(conn);
  evidence.note("n1");
  evidence.note("n2");
  evidence.window("w1", "n1");
  evidence.window("w2", "n2");
  // This row completes the chain from note n1 through window w1 to page b. Window w2 of note n2
  // supports no page.
  evidence.page_evidence("b", "w1", 1.0);

  // The duplicates a and b exist, but with nothing touched they are left alone. The text
  // comparison also fixes the key order and requires empty lists to be written out.
  auto empty = run({}, kAllowMerges, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(protocol::to_json(*empty).dump(),
            R"({"executed":[],"blocked":[],"diagnostics":[],"impacted_page_ids":[],"deleted_page_ids":[]})");
  auto unrelated = run({}, kAllowMerges, {"n2"});
  ASSERT_TRUE(unrelated);
  EXPECT_TRUE(unrelated->executed.empty());
  auto response = run({}, kAllowMerges, {"n1"});
  ASSERT_TRUE(response);
  ASSERT_EQ(response->executed.size(), 1u);
  EXPECT_EQ(response->executed[0].deleted_page_id, "b");
}

TEST_F(RepairVault, DiagnosticsOfTouchedPagesAndChangedWindows) {
  testing::EvidenceSeed evidence(conn);
  evidence.note("n1");
  evidence.window("w1", "n1");
  page("a", "Sort", "wiki/sort.md", 1);
  // Null for level or outcome is stored as SQL NULL. Pages and windows are passed as JSON array
  // text.
  const auto diagnostic = [&](const char* id, const char* level, const char* outcome, const char* pages,
                              const char* windows, const char* status) {
    sql("INSERT INTO identity_diagnostic(cluster_id, decision_kind, reason, proof_level, outcome, candidate_labels, "
        "normalized_labels, related_page_ids, support_window_ids, evidence_fingerprint, status, created_at, "
        "updated_at) VALUES (?1, 'not_admitted', 'weak_support', ?2, ?3, '[]', '[]', ?4, ?5, 'efp', ?6, 0, 0)",
        std::string(id), level ? std::optional<std::string>(level) : std::nullopt,
        outcome ? std::optional<std::string>(outcome) : std::nullopt, std::string(pages), std::string(windows),
        std::string(status));
  };
  // d1 is reached through page a and d2 through window w1. d3 names a page and a window that
  // neither run touches, and d4 names page a but is superseded, so neither is reported.
  diagnostic("d1", "p2", "same_identity", R"(["a"])", "[]", "active");
  diagnostic("d2", "p9", "maybe", "[]", R"(["w1"])", "active");
  diagnostic("d3", nullptr, nullptr, R"(["zz"])", R"(["w9"])", "active");
  diagnostic("d4", "p1", nullptr, R"(["a"])", "[]", "superseded");

  auto by_note = run({}, kAllowMerges, {"n1"});  // n1's window supports no page: nothing is touched
  ASSERT_TRUE(by_note);
  // The level "p9" and outcome "maybe" stored for d2 are left out of the output, while d1's "p2"
  // and "same_identity" appear in the next check.
  EXPECT_EQ(protocol::to_json(*by_note)["diagnostics"].dump(),
            R"([{"cluster_id":"d2","reason":"weak_support","page_ids":[],"evidence_fingerprint":"efp"}])");
  auto both = run({"a"}, kAllowMerges, {"n1"});
  ASSERT_TRUE(both);
  EXPECT_EQ(protocol::to_json(*both)["diagnostics"].dump(),
            R"([{"cluster_id":"d1","reason":"weak_support","proof_level":"p2","outcome":"same_identity",)"
            R"("page_ids":["a"],"evidence_fingerprint":"efp"},)"
            R"({"cluster_id":"d2","reason":"weak_support","page_ids":[],"evidence_fingerprint":"efp"}])");
}

}  // namespace
}  // namespace vellicord::structural_repair
