// The freeze and blocked-action commands as a host runs them, and the
// authority error mapping.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "authority/authority.h"
#include "cli/error_mapping.h"
#include "store/store.h"
#include "support/test_vault.h"

namespace vellicord {
namespace {

// Checks the freeze, unfreeze, list and apply subcommands by exit status and JSON output, and in
// places by the rows they leave behind. Gtest builds a new fixture for each test, so each works on
// its own vault object, which SetUp seeds with page p1, published and not frozen. The tests seed
// and count through connections they open themselves, while the commands go through vault.run, so
// the two sides meet only in the database. The last test needs no vault: it hands ready-made
// errors straight to the mapping and compares the JSON text.
class AuthorityVault : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = vault.open_db();
    sql(conn,
        "INSERT INTO page_manifest(page_id, title, page_class, path, status, created_at, updated_at, frozen) "
        "VALUES ('p1', 'Query Planner', 'anchored', 'wiki/query-planner.md', 'published', 1, 1, 0)");
  }

  // ASSERT_TRUE needs a void function and returns only from this helper, not from its caller.
  // Called from SetUp, a failure still keeps the test body from running, because gtest skips the
  // body after a fatal failure there.
  static void sql(store::Connection& conn, const std::string& text) {
    auto r = store::execute(conn, text);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
  }

  // Opens a new connection for each count, so it sees what the finished command left in the
  // database. A failed query gives -1, which COUNT(*) cannot return, so the caller's comparison
  // fails as well.
  std::int64_t count(const std::string& text) {
    auto conn = vault.open_db();
    auto n = store::query_int(conn, text);
    EXPECT_TRUE(n);
    return n.value_or(-1);
  }

  testing::TestVault vault;
};

// Ordered JSON keeps the keys as the command wrote them, which the dump and key-order checks below
// depend on.
nlohmann::ordered_json parse_line(const testing::RunResult& r) {
  EXPECT_FALSE(r.out.empty());
  // The first newline must also be the last character. With empty output both sides wrap to npos
  // and this check would pass, which is why emptiness is checked separately above.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  return nlohmann::ordered_json::parse(r.out);
}

TEST_F(AuthorityVault, FreezeAndUnfreezeAnswerTheEventAndThePage) {
  const auto frozen = vault.run("freeze-page", R"({"page_id":"p1"})");
  ASSERT_EQ(frozen.status, 0) << frozen.out << frozen.err;
  const auto doc = parse_line(frozen);
  const std::string event_id = doc["event_id"];
  EXPECT_EQ(event_id.rfind("freeze-", 0), 0u);
  // The prefix takes 7 characters, so the whole id must be 71 long.
  EXPECT_EQ(event_id.size(), 7u + 64u);
  // The event id is not known beforehand, so it is spliced into the expected text. Comparing raw
  // text also pins key order and spacing.
  EXPECT_EQ(frozen.out, R"({"event_id":")" + event_id +
                            R"(","event_kind":"freeze","page":{"page_id":"p1","title":"Query Planner",)"
                            R"("path":"wiki/query-planner.md","page_class":"anchored","status":"published",)"
                            R"("frozen":true}})"
                            "\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc WHERE target_kind = 'page' AND target_id = 'p1' AND "
                  "authorizing_freeze_event_id = '" + event_id + "'"),
            1);
  EXPECT_EQ(count("SELECT frozen FROM page_manifest WHERE page_id = 'p1'"), 1);

  const auto thawed = vault.run("unfreeze-page", R"({"page_id":"p1"})");
  ASSERT_EQ(thawed.status, 0) << thawed.out;
  const auto thawed_doc = parse_line(thawed);
  EXPECT_EQ(thawed_doc["event_kind"], "unfreeze");
  EXPECT_EQ(thawed_doc["page"]["frozen"], false);
  EXPECT_NE(thawed_doc["event_id"], event_id);
  // Unfreezing adds an event of its own and keeps the earlier one: one freeze plus one unfreeze
  // makes 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM freeze_event WHERE page_id = 'p1'"), 2);
}

TEST_F(AuthorityVault, UnknownIdsAreNotFoundAndWriteNothing) {
  struct Case {
    const char* subcommand;
    const char* input;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"freeze-page", R"({"page_id":"nope"})", R"({"error_code":"not_found","message":"page not found: nope"})"},
      {"unfreeze-page", R"({"page_id":"nope"})", R"({"error_code":"not_found","message":"page not found: nope"})"},
      {"apply-blocked-action", R"({"action_id":"act-0"})",
       R"({"error_code":"not_found","message":"action not found: act-0"})"},
  };
  for (const auto& c : cases) {
    const auto r = vault.run(c.subcommand, c.input);
    EXPECT_EQ(r.status, 1) << c.subcommand;
    EXPECT_EQ(r.out, std::string(c.out) + "\n");
  }
  // Counted once after the loop, so a row left by any of the three refused commands would show.
  EXPECT_EQ(count("SELECT COUNT(*) FROM freeze_event"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc"), 0);
}

TEST_F(AuthorityVault, BlockedActionsAreListedThenAppliedOnce) {
  // Declared outside the block because the id outlives the connection, which is gone before the
  // first command runs.
  std::string id;
  {
    auto conn = vault.open_db();
    auto stored = authority::upsert_current_blocked_action(
        conn, {"page_update", "policy", "fp1", nlohmann::json{{"page_id", "p1"}, {"path", "wiki/query-planner.md"}}});
    ASSERT_TRUE(stored);
    id = stored->action_id;
    // Raw SQL gives this row a fixed id and fixed times, so its full JSON can be compared below.
    // Its updated_at of 4 places it behind the action stored just before.
    sql(conn, "INSERT INTO blocked_action(action_id, action_kind, reason, fingerprint, payload_json, status, "
              "created_at, updated_at, applied_at) VALUES ('act-old', 'page_create', 'policy', 'fp0', '{}', "
              "'current', 3, 4, NULL)");
  }

  const auto listed = vault.run("list-blocked-actions", "{}");
  ASSERT_EQ(listed.status, 0) << listed.out;
  const auto actions = parse_line(listed)["actions"];
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0]["action_id"], id) << "newest update first";
  // The payload travels as a string holding JSON, not as a nested object.
  EXPECT_EQ(actions[0]["payload_json"], R"({"page_id":"p1","path":"wiki/query-planner.md"})");
  EXPECT_EQ(actions[1].dump(),
            R"({"action_id":"act-old","action_kind":"page_create","reason":"policy","fingerprint":"fp0",)"
            R"("payload_json":"{}","status":"current","created_at":3,"updated_at":4,"applied_at":null})");

  const auto applied = vault.run("apply-blocked-action", R"({"action_id":")" + id + R"("})");
  ASSERT_EQ(applied.status, 0) << applied.out;
  const auto action = parse_line(applied)["action"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : action.items()) keys.push_back(k);
  // Items come in written order, so this pins the order of the nine keys as well as their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"action_id", "action_kind", "reason", "fingerprint", "payload_json",
                                            "status", "created_at", "updated_at", "applied_at"}));
  EXPECT_EQ(action["status"], "applied");
  // The time of applying is not known beforehand, so the test only asks that both fields carry the
  // same value.
  EXPECT_EQ(action["applied_at"], action["updated_at"]);

  // Applying the same id again is a conflict, unlike the not_found that an unknown id gets.
  const auto again = vault.run("apply-blocked-action", R"({"action_id":")" + id + R"("})");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, R"({"error_code":"conflict","message":"stale action: )" + id + "\"}\n");

  const auto relisted = parse_line(vault.run("list-blocked-actions", "{}"));
  ASSERT_EQ(relisted["actions"].size(), 1u);
  EXPECT_EQ(relisted["actions"][0]["action_id"], "act-old");
}

TEST_F(AuthorityVault, ApplyNeedsAnActionId) {
  const auto r = vault.run("apply-blocked-action", R"({"action":"act-0"})");
  EXPECT_EQ(r.status, 1);
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["error_code"], "schema_validation_failed");
  EXPECT_NE(doc["details"]["errors"][0].get<std::string>().find("action_id"), std::string::npos) << r.out;
}

TEST(AuthorityErrorMapping, EachKind) {
  using authority::AuthorityError;
  struct Case {
    AuthorityError error;
    std::string json;
  };
  // Errors wrapped by from_write do not all map alike: an unknown freeze event becomes
  // write_error, while a wrapped SQLite failure becomes db_error, just like one passed in
  // directly.
  const std::vector<Case> cases = {
      {AuthorityError::page_not_found("p9"), R"({"error_code":"not_found","message":"page not found: p9"})"},
      {AuthorityError::action_not_found("act-1"), R"({"error_code":"not_found","message":"action not found: act-1"})"},
      {AuthorityError::stale_action("act-1"), R"({"error_code":"conflict","message":"stale action: act-1"})"},
      {AuthorityError::from_write(store::WriteError::unknown_freeze_event("freeze-x")),
       R"({"error_code":"write_error","message":"unknown freeze event: freeze-x"})"},
      {AuthorityError::from_write(store::WriteError::sqlite({store::DbError::Kind::Sqlite, 1, "no such table: x"})),
       R"({"error_code":"db_error","message":"no such table: x"})"},
      {AuthorityError::sqlite({store::DbError::Kind::Sqlite, 1, "disk I/O error"}),
       R"({"error_code":"db_error","message":"disk I/O error"})"},
      {AuthorityError::json("invalid UTF-8"), R"({"error_code":"db_error","message":"invalid UTF-8"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::map_authority_error(c.error).to_json(), c.json);
}

}  // namespace
}  // namespace vellicord
