// `structural-execute` and `structural-auto` as a host runs them, how their
// refusals reach the wire, the blocked-action round trip, and a merge killed
// before its commit.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "links/interlink_seed.h"
#include "links/structural_seed.h"
#include "protocol/structural_records.h"
#include "support/run_core.h"
#include "support/test_vault.h"

namespace vellicord {
namespace {

class StructuralCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = vault.open_db();
    testing::seed_merge_vault(conn, vault.root());
  }
  // The request for the current plan, as JSON text.
  std::string execute_request() {
    auto conn = vault.open_db();
    return protocol::to_json(testing::planned_request(conn, vault.root(), "c", "l")).dump();
  }
  std::int64_t count(const std::string& sql) {
    auto conn = vault.open_db();
    return store::query_int(conn, sql).value_or(-1);
  }

  testing::TestVault vault;
};

TEST_F(StructuralCommands, ExecuteMergesThePlannedDuplicate) {
  const auto r = vault.run("structural-execute", execute_request());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            R"({"canonical_page_id":"c","deleted_page_id":"l","tombstones_written":1,"evidence_transferred":1,)"
            R"("ownership_transferred":true,"markdown_deleted":true,"links_repaired":5})"
            "\n");
  EXPECT_FALSE(std::filesystem::exists(vault.root() / "wiki/query-planning.md"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_identity_tombstone WHERE old_page_id = 'l' AND canonical_page_id = 'c'"), 1);

  // After the merge the host's interlink analysis finds nothing to repair.
  const auto analysed = nlohmann::json::parse(vault.run("interlink-analyze", "{}").out);
  EXPECT_EQ(analysed["summary"]["deterministic_patch_count"], 0) << analysed.dump();
}

TEST_F(StructuralCommands, RefusalsOnTheWire) {
  auto request = nlohmann::json::parse(execute_request());
  struct Case {
    const char* name;
    nlohmann::json request;
    std::string out;
  };
  auto stale = request;
  stale["repair_plan_fingerprint"] = std::string(64, 'f');
  auto unknown = request;
  unknown["loser_page_id"] = "zz";
  auto same = request;
  same["loser_page_id"] = "c";
  auto bad_level = request;
  bad_level["proof_level"] = "p3";
  auto without_patches = request;
  without_patches.erase("link_patches");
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
  const auto invalid = vault.run("structural-execute", bad_level.dump());
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(nlohmann::json::parse(invalid.out)["error_code"], "schema_validation_failed") << invalid.out;

  {
    auto conn = vault.open_db();
    ASSERT_TRUE(store::execute(conn, "UPDATE page_manifest SET path = '../x.md' WHERE page_id = 'l'"));
  }
  const auto unsafe = vault.run("structural-execute", request.dump());
  EXPECT_EQ(unsafe.out, R"({"error_code":"write_error","message":"unsafe page path: ../x.md"})" "\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_manifest WHERE page_id = 'l'"), 1);
}

// A policy that blocks merges makes a blocked action; once the user applies
// it, the next run merges.
TEST(StructuralAutoCommand, BlockedRepairRoundTrip) {
  testing::TestVault vault;
  {
    auto conn = vault.open_db();
    testing::InterlinkSeed seed(conn, vault.root());
    seed.page({"a", "Kelp Forests", "wiki/kelp-forests.md"}, "# Kelp Forests\n");
    seed.page({"b", "kelp forests", "wiki/kelp-forests-2.md"}, "# kelp forests\n");
    seed.page({"p", "Otters", "wiki/otters.md"}, "Otters live in [[wiki/kelp-forests-2.md|kelp forests]].\n");
    ASSERT_TRUE(store::execute(conn, "UPDATE page_manifest SET created_at = 2 WHERE page_id = 'b'"));
  }
  const std::string policy =
      R"({"allow":{"create_pages":true,"rename_pages":true,"refresh_evidence":true,"publish_page_updates":true,)"
      R"("repair_links":true},"structural":{"merge_existing_pages":"block","delete_pages":"allow",)"
      R"("split_pages":"allow","large_rewrites":"allow","validation_failures":"block","frozen_pages":"block"}})";
  const std::string request = R"({"created_at":1700000000,"impacted_page_ids":["b"],"authority_policy":)" + policy + "}";

  const auto blocked = vault.run("structural-auto", request);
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
  EXPECT_EQ(done["impacted_page_ids"], nlohmann::json::array({"a"}));
  EXPECT_EQ(done["deleted_page_ids"], nlohmann::json::array({"b"}));
  EXPECT_EQ(testing::file_text(vault.root(), "wiki/otters.md"),
            "Otters live in [[wiki/kelp-forests.md|kelp forests]].\n");

  const auto empty = vault.run("structural-auto", R"({"created_at":1})");
  EXPECT_EQ(empty.out, R"({"executed":[],"blocked":[],"diagnostics":[],"impacted_page_ids":[],"deleted_page_ids":[]})"
                       "\n");
}

// Killed after the loser's file was set aside and before the commit: the
// database is as before, and the next merge of the same loser puts the file
// back before reading it.
TEST_F(StructuralCommands, AMergeKilledBeforeItsCommitCanBeRunAgain) {
  for (const char* step : {"structural:links_written", "structural:loser_set_aside"}) {
    SCOPED_TRACE(step);
    testing::TestVault v;
    {
      auto conn = v.open_db();
      testing::seed_merge_vault(conn, v.root());
    }
    const auto request_for = [&] {
      auto conn = v.open_db();
      return protocol::to_json(testing::planned_request(conn, v.root(), "c", "l")).dump();
    };
    testing::RunOptions crash{.cwd = v.root(), .input = request_for()};
    crash.env["VELLICORD_CRASH_AT"] = step;
    const auto killed = testing::run_core({"structural-execute"}, crash);
    EXPECT_NE(killed.status, 0);
    EXPECT_EQ(killed.out, "");
    {
      auto conn = v.open_db();
      EXPECT_EQ(store::query_int(conn, "SELECT COUNT(*) FROM page_manifest WHERE page_id = 'l'").value(), 1);
      EXPECT_EQ(store::query_int(conn, "SELECT COUNT(*) FROM page_evidence WHERE page_id = 'l'").value(), 2);
    }
    // The links were rewritten to the canonical page, which they name either way.
    EXPECT_EQ(testing::file_text(v.root(), "wiki/index-scan.md"), "Scans. [[wiki/query-planner.md|planning]]\n");

    const auto r = v.run("structural-execute", request_for());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(nlohmann::json::parse(r.out)["links_repaired"], 0) << r.out;
    EXPECT_FALSE(std::filesystem::exists(v.root() / "wiki/query-planning.md"));
    EXPECT_FALSE(std::filesystem::exists(v.root() / "wiki/.query-planning.md.structural.bak"));
  }
}

// Killed after the commit, before the set-aside file was removed: the merge
// is done, and the next request for it (or the next structural-auto) removes
// the leftover, unless a live page has taken the loser's path since.
TEST_F(StructuralCommands, AMergeKilledAfterItsCommitLeavesNoSetAsideFile) {
  const std::filesystem::path aside = "wiki/.query-planning.md.structural.bak";
  struct Case {
    const char* name;
    const char* rerun;  // the command run after the kill
    bool path_taken;    // a live page holds the loser's path before the rerun
  };
  for (const Case c : {Case{"same request", "structural-execute", false},
                       Case{"structural-auto", "structural-auto", false},
                       Case{"path taken again", "structural-auto", true}}) {
    SCOPED_TRACE(c.name);
    testing::TestVault v;
    std::string request;
    {
      auto conn = v.open_db();
      testing::seed_merge_vault(conn, v.root());
      request = protocol::to_json(testing::planned_request(conn, v.root(), "c", "l")).dump();
    }
    testing::RunOptions crash{.cwd = v.root(), .input = request};
    crash.env["VELLICORD_CRASH_AT"] = "structural:committed";
    EXPECT_NE(testing::run_core({"structural-execute"}, crash).status, 0);
    ASSERT_TRUE(std::filesystem::exists(v.root() / aside));
    if (c.path_taken) {
      auto conn = v.open_db();
      testing::InterlinkSeed(conn, v.root()).page({"n", "Query Planning", "wiki/query-planning.md"});
    }

    const auto r = v.run(c.rerun, std::string(c.rerun) == "structural-auto" ? R"({"created_at":1})" : request);
    if (std::string(c.rerun) == "structural-execute") {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(nlohmann::json::parse(r.out)["error_code"], "not_found") << r.out;
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
    }
    EXPECT_EQ(std::filesystem::exists(v.root() / aside), c.path_taken);
    EXPECT_FALSE(std::filesystem::exists(v.root() / "wiki/query-planning.md"));
    auto conn = v.open_db();
    EXPECT_EQ(store::query_int(conn, "SELECT COUNT(*) FROM page_identity_tombstone WHERE old_page_id = 'l'").value(),
              1);
  }
}

}  // namespace
}  // namespace vellicord
