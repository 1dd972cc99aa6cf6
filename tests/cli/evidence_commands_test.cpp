// `evidence-for` and `evidence-neighborhood` as a host runs them, and the
// evidence error mapping.

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/error_mapping.h"
#include "evidence/evidence_seed.h"
#include "store/store.h"
#include "support/json_keys.h"
#include "support/run_core.h"
#include "support/test_vault.h"

namespace vellicord {
namespace {

namespace fs = std::filesystem;

// A vault whose database holds pages p1 and p2 sharing window w1, p1 with
// one citeable and one weak item.
class EvidenceVault : public ::testing::Test {
 protected:
  // p2 gets a page_evidence row for w1 but no support rows, so the neighbourhood test shows that
  // sharing a window is enough to be neighbours. The connection closes when SetUp returns, before
  // a test runs its command.
  void SetUp() override {
    auto conn = vault.open_db();
    testing::EvidenceSeed seed(conn);
    seed.note("n1");
    seed.window("w1", "n1", "Query planners pick plans. Query planner.");
    seed.page("p1", "Query Planner");
    seed.page("p2", "Plans");
    seed.item("e1", "w1", 0, "query planners pick plans.", "f1");
    seed.item("e2", "w1", 1, "query planner.", "f2");
    seed.support("p1", "e1", "primary", "direct_owned_label", 0.8, true);
    seed.support("p1", "e2", "weak", "weak_label_only", 0.8, false);
    seed.page_evidence("p1", "w1", 0.8);
    seed.page_evidence("p2", "w1", 0.6);
  }

  std::string db_path() const { return vault.db_path(); }
  testing::RunResult run(const std::string& subcommand, const std::string& input) {
    return vault.run(subcommand, input);
  }

  // Opens a new connection for each query, so it sees what the command committed. It uses EXPECT
  // because ASSERT can't return from a function with a result; a failed query gives -1, which no
  // COUNT(*) can equal.
  std::int64_t count(const std::string& sql) {
    auto conn = store::Connection::open(db_path());
    EXPECT_TRUE(conn);
    auto n = store::query_int(*conn, sql);
    EXPECT_TRUE(n);
    return n.value_or(-1);
  }

  testing::TestVault vault;
};


TEST_F(EvidenceVault, EvidenceForAnswersThePackInRecordOrder) {
  const auto r = run("evidence-for", R"({"page_id":"p1","model_id":"m","prompt_version":"p","schema_version":"s"})");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(r.out.back(), '\n');
  const auto doc = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(testing::keys(doc), (std::vector<std::string>{"page_id", "evidence_fingerprint", "evidence_items", "readiness"}));
  // Of the two seeded items only e1 is listed: e2 was seeded as not citeable. It still counts in
  // the readiness below, as the one "weak" role and as the second candidate.
  ASSERT_EQ(doc["evidence_items"].size(), 1u);
  // Comparing the dumped text checks member order and number formatting too, which comparing
  // parsed values member by member would miss.
  EXPECT_EQ(doc["evidence_items"][0].dump(),
            R"({"evidence_id":"e1","window_id":"w1","note_id":"n1","text":"query planners pick plans.",)"
            R"("context":"Query planners pick plans. Query planner.","support_role":"primary","support_score":0.8,)"
            R"("citeable":true})");
  const auto& readiness = doc["readiness"];
  EXPECT_EQ(testing::keys(readiness), (std::vector<std::string>{"ready", "candidate_count", "citeable_count", "role_counts",
                                                       "dominant_reason", "readiness_fingerprint",
                                                       "verifier_version"}));
  EXPECT_EQ(readiness["role_counts"].dump(),
            R"({"primary":1,"shared_primary":0,"background":0,"boundary":0,"weak":1,"ambiguous":0})");
  EXPECT_EQ(readiness["candidate_count"], 2);
  // The command stores the fingerprint it answers with, so the one in the response must be found
  // in exactly one row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence_pack_fingerprint WHERE evidence_fingerprint = '" +
                  doc["evidence_fingerprint"].get<std::string>() + "'"),
            1);
}

TEST_F(EvidenceVault, EvidenceForUnknownPageIsNotFoundAndWritesNothing) {
  const auto r = run("evidence-for", R"({"page_id":"nope","model_id":"m","prompt_version":"p","schema_version":"s"})");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"error_code\":\"not_found\",\"message\":\"page not found: nope\"}\n");
  // Zero holds because the seeding leaves this table empty as well; a seed helper that began
  // writing to it would break this check without any change in the command.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM page_evidence_readiness"), 0);
}

TEST_F(EvidenceVault, EvidenceForNeedsTheModelIdentity) {
  // Only page_id is given, so model_id, prompt_version and schema_version are each reported: three
  // errors in one answer.
  const auto r = run("evidence-for", R"({"page_id":"p1"})");
  EXPECT_EQ(r.status, 1);
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["error_code"], "schema_validation_failed");
  EXPECT_EQ(doc["details"]["errors"].size(), 3u) << r.out;
}

TEST_F(EvidenceVault, EvidenceNeighborhood) {
  struct Case {
    std::string input;
    std::string out;
  };
  // The relation works both ways and leaves out the page asked about. An unknown page is answered
  // with an empty list and status 0, unlike evidence-for, which answers not_found, and an extra
  // request member is ignored.
  const std::vector<Case> cases = {
      {R"({"page_id":"p1"})", R"({"neighbors":[{"page_id":"p2","title":"Plans"}]})"},
      {R"({"page_id":"p2","extra":1})", R"({"neighbors":[{"page_id":"p1","title":"Query Planner"}]})"},
      {R"({"page_id":"nope"})", R"({"neighbors":[]})"},
  };
  for (const auto& c : cases) {
    const auto r = run("evidence-neighborhood", c.input);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, c.out + "\n");
  }
  // Checked after all three requests, so none of them may have added a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vc"), 0);
}

TEST(EvidenceErrorMapping, EachKind) {
  using evidence::EvidenceError;
  using Kind = EvidenceError::Kind;
  struct Case {
    EvidenceError error;
    std::string json;
  };
  // The same missing page maps to two codes: wrapped in a store write error it stays write_error,
  // while the evidence layer's own page_not_found becomes not_found. A JSON failure is reported as
  // db_error, and a missing sketch also carries its window id in the details, where a host can
  // read it without parsing the message.
  const std::vector<Case> cases = {
      {EvidenceError::from_write(store::WriteError::page_not_found("p1")),
       R"({"error_code":"write_error","message":"page not found: p1"})"},
      {EvidenceError::from_write(store::WriteError::sqlite({store::DbError::Kind::Sqlite, 1, "no such table: x"})),
       R"({"error_code":"db_error","message":"no such table: x"})"},
      {EvidenceError::sqlite({store::DbError::Kind::Sqlite, 1, "disk I/O error"}),
       R"({"error_code":"db_error","message":"disk I/O error"})"},
      {EvidenceError{Kind::Json, "bad json", {}, {}}, R"({"error_code":"db_error","message":"bad json"})"},
      {EvidenceError::page_not_found("p9"), R"({"error_code":"not_found","message":"page not found: p9"})"},
      {EvidenceError{Kind::SketchMissing, "w7", {}, {}},
       R"({"error_code":"sketch_missing","message":"sketch missing for window w7","details":{"window_id":"w7"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::map_evidence_error(c.error).to_json(), c.json);
  // SQLite code 5 means busy. The given text "locked" must not come through: the fixed message
  // replaces it, so a host can compare against one string.
  const auto busy = cli::map_evidence_error(EvidenceError::sqlite({store::DbError::Kind::Sqlite, 5, "locked"}));
  EXPECT_EQ(busy.message, protocol::kBusyMessage);
}

}  // namespace
}  // namespace vellicord
