// `structural-execute` and `structural-auto` as a host runs them, how their
// refusals reach the wire, the blocked-action round trip, and a merge killed
// before its commit.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "links/interlink_seed.h"
#include "links/structural_seed.h"
#include "protocol/structural_records.h"
#include "store/file_journal.h"
#include "support/run_core.h"
#include "support/test_vault.h"

namespace vellicord {
namespace {

// Starts each test with the seeded merge vault, in which page l duplicates page c. Helpers open a
// connection for each call and drop it on return, so none is held while a command runs in its own
// process.
class StructuralCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = vault.open_db();
    testing::seed_merge_vault(conn, vault.root());
  }
  // The request for the current plan, as JSON text.
  std::string execute_request() {
    // The plan is computed from the database and files as they are at this moment. A request made
    // before a change to either may no longer match when it is sent.
    auto conn = vault.open_db();
    return protocol::to_json(testing::planned_request(conn, vault.root(), "c", "l")).dump();
  }
  // A failed query gives -1, which no COUNT can return, so it cannot pass for an expected zero.
  std::int64_t count(const std::string& sql) {
    auto conn = vault.open_db();
    return store::query_int(conn, sql).value_or(-1);
  }

  testing::TestVault vault;
};

TEST_F(StructuralCommands, ExecuteMergesThePlannedDuplicate) {
  const auto r = vault.run("structural-execute", execute_request());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The counts are those of the seeded vault: one tombstone, one piece of evidence moved and five
  // links rewritten.
  EXPECT_EQ(r.out,
            R"({"canonical_page_id":"c","deleted_page_id":"l","tombstones_written":1,"evidence_transferred":1,)"
            R"("ownership_transferred":true,"markdown_deleted":true,"links_repaired":5})"
            "\n");
  // This is the file of page l. The tombstone checked next is what still leads from the deleted id
  // to the surviving page.
  EXPECT_FALSE(std::filesystem::exists(vault.root() / "wiki/query-planning.md"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_identity_tombstone WHERE old_page_id = 'l' AND canonical_page_id = 'c'"), 1);

  // After the merge the host's interlink analysis finds nothing to repair.
  const auto analysed = nlohmann::json::parse(vault.run("interlink-analyze", "{}").out);
  EXPECT_EQ(analysed["summary"]["deterministic_patch_count"], 0) << analysed.dump();
}

TEST_F(StructuralCommands, RefusalsOnTheWire) {
  // One valid request is the base for all cases, and each copy changes a single field, so an
  // answer can be put down to that field.
  auto request = nlohmann::json::parse(execute_request());
  struct Case {
    const char* name;
    nlohmann::json request;
    std::string out;
  };
  auto stale = request;
  // Well formed enough to pass the schema, but not the fingerprint of the current plan.
  stale["repair_plan_fingerprint"] = std::string(64, 'f');
  auto unknown = request;
  unknown["loser_page_id"] = "zz";
  auto same = request;
  same["loser_page_id"] = "c";
  auto bad_level = request;
  bad_level["proof_level"] = "p3";
  auto without_patches = request;
  // The request is accepted without this field, but the plan it then describes is not the current
  // one, so the answer is a stale plan and not a schema error.
  without_patches.erase("link_patches");
  // The unknown and identical page ids are reported as such, although the plan in those requests
  // does not fit the changed ids either.
  const std::vector<Case> cases = {
      {"stale plan", stale,
       R"({"error_code":"conflict","message":"structural repair blocked: stale_repair_plan",)"
       R"("details":{"reason":"stale_repair_plan"}})"},
      {"patches left out", without_patches,
       R"({"error_code":"conflict","message":"structural repair blocked: stale_repair_plan",)"
       R"("details":{"reason":"stale_repair_plan"}})"},
      {"unknown loser", unknown, R"({"error_code":"not_found","message":"page not found: zz"})"},
      {"same pages", same, R"({"error_code":"conflict","message":"canonical and loser page ids are identical"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = vault.run("structural-execute", c.request.dump());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out + "\n");
  }
  // A proof level outside the known ones is stopped by the schema. Only the code is compared, so
  // this case stays out of the table of exact answers.
  const auto invalid = vault.run("structural-execute", bad_level.dump());
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(nlohmann::json::parse(invalid.out)["error_code"], "schema_validation_failed") << invalid.out;

  {
    // The inner block closes the connection before the command runs.
    auto conn = vault.open_db();
    ASSERT_TRUE(store::execute(conn, "UPDATE page_manifest SET path = '../x.md' WHERE page_id = 'l'"));
  }
  // The original request is sent again after the path was changed, and the answer names the path
  // rather than a stale plan.
  const auto unsafe = vault.run("structural-execute", request.dump());
  EXPECT_EQ(unsafe.out, R"({"error_code":"write_error","message":"unsafe page path: ../x.md"})" "\n");
  // The refusal comes before anything is deleted, so the row of page l is still there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_manifest WHERE page_id = 'l'"), 1);
}

// A policy that blocks merges makes a blocked action; once the user applies
// it, the next run merges.
TEST(StructuralAutoCommand, BlockedRepairRoundTrip) {
  testing::TestVault vault;
  {
    auto conn = vault.open_db();
    testing::InterlinkSeed seed(conn, vault.root());
    // The titles of a and b differ only in case, which makes them duplicates. Page p links to b,
    // so the merge has a link to repair.
    seed.page({"a", "Kelp Forests", "wiki/kelp-forests.md"}, "# Kelp Forests\n");
    seed.page({"b", "kelp forests", "wiki/kelp-forests-2.md"}, "# kelp forests\n");
    seed.page({"p", "Otters", "wiki/otters.md"}, "Otters live in [[wiki/kelp-forests-2.md|kelp forests]].\n");
    ASSERT_TRUE(store::execute(conn, "UPDATE page_manifest SET created_at = 2 WHERE page_id = 'b'"));
  }
  // Only merge_existing_pages matters for the block expected below; deleting pages and repairing
  // links are allowed, so neither can be the cause.
  const std::string policy =
      R"({"allow":{"create_pages":true,"rename_pages":true,"refresh_evidence":true,"publish_page_updates":true,)"
      R"("repair_links":true},"structural":{"merge_existing_pages":"block","delete_pages":"allow",)"
      R"("split_pages":"allow","large_rewrites":"allow","validation_failures":"block","frozen_pages":"block"}})";
  // Sent unchanged both times. The policy still blocks merges on the second run, so it is the
  // applied action that lets the merge through.
  const std::string request = R"({"created_at":1700000000,"impacted_page_ids":["b"],"authority_policy":)" + policy + "}";

  const auto blocked = vault.run("structural-auto", request);
  // A blocked repair is a normal result with status 0, listed under blocked, and not a command
  // error.
  ASSERT_EQ(blocked.status, 0) << blocked.out;
  const auto response = nlohmann::json::parse(blocked.out);
  ASSERT_EQ(response["blocked"].size(), 1u) << blocked.out;
  EXPECT_EQ(response["blocked"][0]["block_reasons"], nlohmann::json::array({"policy_block"}));
  const std::string action_id = response["blocked"][0]["action_id"];

  const auto listed = nlohmann::json::parse(vault.run("list-blocked-actions", "{}").out);
  ASSERT_EQ(listed["actions"].size(), 1u);
  EXPECT_EQ(listed["actions"][0]["action_kind"], "structural_repair_existing_duplicate");
  const auto applied = vault.run("apply-blocked-action", R"({"action_id":")" + action_id + "\"}");
  ASSERT_EQ(applied.status, 0) << applied.out;

  const auto merged = vault.run("structural-auto", request);
  ASSERT_EQ(merged.status, 0) << merged.out;
  const auto done = nlohmann::json::parse(merged.out);
  EXPECT_EQ(done["blocked"].size(), 0u) << merged.out;
  ASSERT_EQ(done["executed"].size(), 1u) << merged.out;
  EXPECT_EQ(done["executed"][0]["deleted_page_id"], "b");
  EXPECT_EQ(done["executed"][0]["proof_level"], "p1");
  // The request named b as impacted, but b is deleted by the merge, so the page reported for
  // further work is the surviving a.
  EXPECT_EQ(done["impacted_page_ids"], nlohmann::json::array({"a"}));
  EXPECT_EQ(done["deleted_page_ids"], nlohmann::json::array({"b"}));
  // Only the target of the link changes; the label after the bar stays as the page's author wrote
  // it.
  EXPECT_EQ(testing::file_text(vault.root(), "wiki/otters.md"),
            "Otters live in [[wiki/kelp-forests.md|kelp forests]].\n");

  // The policy and the page list may both be left out. With nothing to do, all five lists are
  // still written.
  const auto empty = vault.run("structural-auto", R"({"created_at":1})");
  EXPECT_EQ(empty.out, R"({"executed":[],"blocked":[],"diagnostics":[],"impacted_page_ids":[],"deleted_page_ids":[]})"
                       "\n");
}

// Every wiki file and whether the loser's row is still there: the state a
// merge either has entirely or not at all.
struct MergeState {
  std::map<std::string, std::string> files;  // every file under wiki/, siblings included
  bool loser_present = false;
  // Part of the equality, so a vault whose files are restored but whose journal is still there
  // does not count as recovered.
  bool journal = false;

  bool operator==(const MergeState&) const = default;
};

// Reads files, database and journal in one go. Nothing may be running against the vault meanwhile,
// or the three could come from different moments.
MergeState merge_state(const testing::TestVault& v) {
  MergeState state;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(v.root() / "wiki")) {
    if (entry.is_regular_file()) {
      // Paths are taken relative to the vault's root, so the states of two vaults in different
      // directories can be compared.
      state.files[entry.path().lexically_relative(v.root()).string()] =
          testing::file_text(v.root(), entry.path().lexically_relative(v.root()).string());
    }
  }
  auto conn = v.open_db();
  state.loser_present = store::query_int(conn, "SELECT COUNT(*) FROM page_manifest WHERE page_id = 'l'").value() == 1;
  state.journal = std::filesystem::exists(store::file_journal::journal_path(v.root()));
  return state;
}

// Killed at any step of its file work, a merge happened entirely or not at
// all once the next command that touches page files has run (here an
// interlink-apply with nothing to apply): before its commit every file is
// put back, the loser's included; after it the set-aside file goes. The
// identical request then carries out the whole merge, or answers that the
// loser is gone.
TEST_F(StructuralCommands, AMergeKilledAnywhereIsFinishedOrRolledBackByTheNextCommand) {
  struct Case {
    const char* step;
    bool committed;
  };
  // The first three steps lie before the database commit and must be undone; only the last lies
  // after it and must be completed.
  for (const Case c : {Case{"structural:journal_written", false}, Case{"structural:links_written", false},
                       Case{"structural:loser_set_aside", false}, Case{"structural:committed", true}}) {
    SCOPED_TRACE(c.step);
    // Each step gets its own vault, as a merge finished in one round would leave nothing to
    // interrupt in the next. The fixture's vault is not used.
    testing::TestVault v;
    std::string request;
    {
      auto conn = v.open_db();
      testing::seed_merge_vault(conn, v.root());
      request = protocol::to_json(testing::planned_request(conn, v.root(), "c", "l")).dump();
    }
    const MergeState before = merge_state(v);
    // A second vault with the same seed takes the same merge without interruption and supplies the
    // expected final state. The request planned in the first vault is accepted here, so it does
    // not depend on where the vault lies.
    testing::TestVault reference;
    {
      auto conn = reference.open_db();
      testing::seed_merge_vault(conn, reference.root());
    }
    ASSERT_EQ(reference.run("structural-execute", request).status, 0);
    MergeState after = merge_state(reference);

    // Calls run_core directly so the environment variable that names the crash step can be passed
    // along.
    testing::RunOptions crash{.cwd = v.root(), .input = request};
    crash.env["VELLICORD_CRASH_AT"] = c.step;
    const auto killed = testing::run_core({"structural-execute"}, crash);
    EXPECT_NE(killed.status, 0);
    // Even the kill after the commit comes before the answer is printed, so a host cannot learn
    // from the output whether the merge took effect.
    EXPECT_EQ(killed.out, "");
    // The journal is on disk at every one of the four steps, and it is what the next command
    // recovers from.
    EXPECT_TRUE(merge_state(v).journal);

    // An empty patch list changes nothing by itself, so any difference afterwards is the work of
    // the recovery.
    const auto recovered = v.run("interlink-apply", R"({"patches":[]})");
    ASSERT_EQ(recovered.status, 0) << recovered.out;
    EXPECT_EQ(merge_state(v), c.committed ? after : before);

    const auto again = v.run("structural-execute", request);
    if (c.committed) {
      EXPECT_EQ(nlohmann::json::parse(again.out)["error_code"], "not_found") << again.out;
    } else {
      ASSERT_EQ(again.status, 0) << again.out;
      EXPECT_EQ(nlohmann::json::parse(again.out)["links_repaired"], 5) << again.out;
    }
    // Both branches end in the same place: the merge done once, as in the reference vault, with no
    // journal or set-aside file left.
    EXPECT_EQ(merge_state(v), after);
  }
}

// A merge interrupted by a kill before its commit is rolled back by
// whichever page writer comes next (publish, interlink-apply or
// structural-auto), and carried out whole by the next identical merge.
TEST_F(StructuralCommands, EveryPageWriterRecoversAnInterruptedMerge) {
  struct Case {
    const char* command;
    const char* input;  // empty: the merge request itself
  };
  // Each writer gets a fresh half-done merge, because the first one to run would already clean it
  // up for the others.
  for (const Case c : {Case{"publish", R"({"page_id":"s"})"}, Case{"interlink-apply", R"({"patches":[]})"},
                       Case{"structural-auto", R"({"created_at":1})"}, Case{"structural-execute", ""}}) {
    SCOPED_TRACE(c.command);
    testing::TestVault v;
    std::string request;
    {
      auto conn = v.open_db();
      testing::seed_merge_vault(conn, v.root());
      request = protocol::to_json(testing::planned_request(conn, v.root(), "c", "l")).dump();
    }
    const MergeState before = merge_state(v);
    testing::RunOptions crash{.cwd = v.root(), .input = request};
    crash.env["VELLICORD_CRASH_AT"] = "structural:loser_set_aside";
    ASSERT_NE(testing::run_core({"structural-execute"}, crash).status, 0);
    // Without this check the test would also pass if the kill came before any change and there was
    // nothing to recover.
    ASSERT_NE(merge_state(v), before) << "the kill left the merge half done";

    // The answer is ignored on purpose: whether the command itself succeeds does not matter here,
    // only the state it leaves.
    const bool merge = std::string_view(c.input).empty();
    (void)v.run(c.command, merge ? request : c.input);
    const MergeState now = merge_state(v);
    // The merge recovers first and then runs in full, so it cannot be compared with the earlier
    // state. The loser's row, its file, the journal and the set-aside copy must all be gone.
    if (merge) {
      EXPECT_FALSE(now.loser_present);
      EXPECT_FALSE(now.journal);
      EXPECT_FALSE(now.files.contains("wiki/query-planning.md"));
      EXPECT_FALSE(now.files.contains("wiki/.query-planning.md.structural.bak"));
    } else {
      // Equal in every part: files restored, the loser's row present and no journal left.
      EXPECT_EQ(now, before);
    }
  }
}

}  // namespace
}  // namespace vellicord
