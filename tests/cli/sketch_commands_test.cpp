// windows-for, windows-needing-sketch and record-sketch as a host runs
// them: one process per command against a seeded vault database.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "store/sqlite.h"
#include "store/store.h"
#include "support/run_core.h"
#include "support/test_vault.h"

namespace vellicord {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

// A vault whose database holds note n1 with windows w1 and w2 and note n2
// with window w3, each with its own fingerprint.
class SketchCommandsTest : public ::testing::Test {
 protected:
  // Fills the database over a connection local to this method, so it is out of scope before a test
  // starts its first command.
  void SetUp() override {
    auto conn = vault_.open_db();
    // Notes go in first because the window rows below refer to them by note_id.
    for (const char* note : {"n1", "n2"}) {
      ASSERT_TRUE(store::execute(conn,
                                 "INSERT INTO note_manifest(note_id, path, content_hash, mtime, last_seen_at, "
                                 "created_at) VALUES (?1, 'raw/' || ?1 || '.md', 'h', 0, 0, 0)",
                                 note));
    }
    // An empty optional is stored as NULL, which gives the null members in the expected output.
    struct Row {
      const char* id;
      const char* note;
      std::optional<std::int64_t> start, end;
      std::optional<std::string> before, after;
    };
    // Between them the rows have the nullable columns both set and null. w1 starts at 0, which
    // tells a zero hint from a missing one, and the two windows of n1 overlap from 8 to 10.
    for (const Row& w : {Row{"w1", "n1", 0, 10, std::nullopt, "ctx-a"}, Row{"w2", "n1", 8, 20, "ctx-b", std::nullopt},
                         Row{"w3", "n2", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}) {
      ASSERT_TRUE(store::execute(conn,
                                 "INSERT INTO window_manifest(window_id, note_id, fingerprint, start_hint, end_hint, "
                                 "text, context_before, context_after, window_version) "
                                 "VALUES (?1, ?2, 'fp-' || ?1, ?3, ?4, 'text ' || ?1, ?5, ?6, 1)",
                                 std::string(w.id), std::string(w.note), w.start, w.end, w.before, w.after));
    }
  }

  std::string db_path() const { return vault_.db_path(); }
  RunResult run(const std::string& subcommand, const std::string& input) { return vault_.run(subcommand, input); }

  // The one output line of a successful run.
  std::string ok(const std::string& subcommand, const std::string& input) {
    // Stderr must be empty as well. A failed check does not stop the test, and the output is
    // returned for comparison either way.
    const auto r = run(subcommand, input);
    EXPECT_EQ(r.status, 0) << subcommand << " " << input << ": " << r.out << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  testing::TestVault vault_;
};

// Left without braces so that requests can splice it between their own members. Recording and
// paging share this identity, and the sketch stored for w3 counts as cached when the next page is
// asked for.
const std::string kSketchIdentityMembers = R"("model_id":"m","prompt_version":"p","schema_version":"s")";

// The two arguments are pasted in without escaping, so they must hold no quotes or backslashes.
// They need not belong to the same window, which the foreign key test uses.
std::string record_request(const std::string& window_id, const std::string& fingerprint) {
  return R"({"window_id":")" + window_id + R"(","fingerprint":")" + fingerprint + R"(",)" + kSketchIdentityMembers +
         R"(,"sketch":{"summary":"sum","important_terms":["t"],"possible_page_labels":["L"],)"
         R"("support_snippets":[],"confidence":1}})";
}

TEST_F(SketchCommandsTest, WindowsForListsTheNotesWindowsInWireForm) {
  EXPECT_EQ(ok("windows-for", R"({"note_id":"n2"})"),
            R"({"windows":[{"window_id":"w3","note_id":"n2","fingerprint":"fp-w3","start_hint":null,)"
            R"("end_hint":null,"text":"text w3","context_before":null,"context_after":null,"window_version":1}]})"
            "\n");
  EXPECT_EQ(ok("windows-for", R"({"note_id":"nope"})"), "{\"windows\":[]}\n");

  const auto both = nlohmann::json::parse(ok("windows-for", R"({"note_id":"n1","ignored":true})"));
  ASSERT_EQ(both["windows"].size(), 2u);
  // A set, because this test makes no claim about the order of the windows.
  std::set<std::string> ids;
  for (const auto& w : both["windows"]) ids.insert(w["window_id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"w1", "w2"}));
}

TEST_F(SketchCommandsTest, PagingThenRecordingASketch) {
  // Two of the three windows fit the limit, so has_more is true; total_windows counts all three
  // regardless of the limit.
  const std::string first = ok("windows-needing-sketch", "{" + kSketchIdentityMembers + R"(,"limit":2})");
  EXPECT_EQ(first,
            R"({"windows":[{"window_id":"w1","note_id":"n1","fingerprint":"fp-w1","start_hint":0,"end_hint":10,)"
            R"("text":"text w1","context_before":null,"context_after":"ctx-a","window_version":1},)"
            R"({"window_id":"w2","note_id":"n1","fingerprint":"fp-w2","start_hint":8,"end_hint":20,)"
            R"("text":"text w2","context_before":"ctx-b","context_after":null,"window_version":1}],)"
            R"("has_more":true,"total_windows":3,"total_cached":0})"
            "\n");

  // Records the window that the first page left out, so that the next request has a cached window
  // beyond its cursor.
  EXPECT_EQ(ok("record-sketch", record_request("w3", "fp-w3")), "{\"written\":true}\n");

  // The cursor w1 leaves w2 and w3, and w3 now has a sketch, so one window remains and has_more
  // turns false although the limit is 2.
  const auto rest = nlohmann::json::parse(
      ok("windows-needing-sketch", "{" + kSketchIdentityMembers + R"(,"limit":2,"after_window_id":"w1"})"));
  ASSERT_EQ(rest["windows"].size(), 1u);
  EXPECT_EQ(rest["windows"][0]["window_id"], "w2");
  EXPECT_EQ(rest["has_more"], false);
  EXPECT_EQ(rest["total_cached"], 1);

  auto conn = store::Connection::open(db_path());
  ASSERT_TRUE(conn);
  // The row is filed under the window's fingerprint, fp-w3, not under its id, w3.
  EXPECT_EQ(*store::query_int(*conn, "SELECT COUNT(*) FROM vc WHERE target_kind = 'window_sketch' AND "
                                     "target_id = 'fp-w3' AND op = 'insert'"),
            1);
}

TEST_F(SketchCommandsTest, UnknownWindowIsAForeignKeyWriteError) {
  // The fingerprint is that of w1; the error names the window id, which has no row in
  // window_manifest.
  const auto r = run("record-sketch", record_request("w9", "fp-w1"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            R"({"error_code":"write_error","message":"foreign key violation: record_sketch_write: window_id 'w9' )"
            R"(not in window_manifest"})"
            "\n");
  auto conn = store::Connection::open(db_path());
  ASSERT_TRUE(conn);
  // Neither the sketch nor a row in vc may remain after the refusal.
  EXPECT_EQ(*store::query_int(*conn, "SELECT COUNT(*) FROM window_sketch"), 0);
  EXPECT_EQ(*store::query_int(*conn, "SELECT COUNT(*) FROM vc WHERE target_kind = 'window_sketch'"), 0);
}

// A limit the schema accepts as an integer but no unsigned 64-bit field can
// hold is refused by decoding: no details, the decoder's text as message.
TEST_F(SketchCommandsTest, LimitsAreDecodedStrictly) {
  struct Case {
    // Raw JSON text rather than a number, so that tokens such as 5.0 or 2^64 reach the command
    // exactly as written.
    std::string limit;
    std::string outcome;  // "ok", "decode" or "schema"
  };
  const std::vector<Case> cases = {
      {"18446744073709551615", "ok"},  // 2^64 - 1 fits, and pages as 1000
      {"0", "ok"},
      {"1e30", "decode"},
      {"18446744073709551616", "decode"},  // 2^64
      {"5.0", "decode"},                   // an integer to the schema, a float token to the reader
      {"-1", "schema"},
      {"1.5", "schema"},
  };
  for (const auto& c : cases) {
    const auto r = run("windows-needing-sketch", "{" + kSketchIdentityMembers + R"(,"limit":)" + c.limit + "}");
    const auto doc = nlohmann::json::parse(r.out);
    if (c.outcome == "ok") {
      EXPECT_EQ(r.status, 0) << c.limit << ": " << r.out;
      // A limit of 0 still returns one window, while the largest one returns all three that were
      // seeded.
      EXPECT_EQ(doc["windows"].size(), c.limit == "0" ? 1u : 3u) << c.limit;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.limit;
    EXPECT_EQ(doc["error_code"], "schema_validation_failed") << c.limit;
    if (c.outcome == "decode") {
      // Both kinds of refusal carry the same error code. Missing details and a message that names
      // the field tell a decoding failure from a schema failure.
      EXPECT_FALSE(doc.contains("details")) << c.limit << ": " << r.out;
      const std::string message = doc["message"];
      EXPECT_NE(message.find("limit"), std::string::npos) << message;
      EXPECT_NE(message, "request failed schema validation");
    } else {
      EXPECT_EQ(doc["message"], "request failed schema validation") << c.limit;
      EXPECT_EQ(doc["details"]["errors"].size(), 1u) << r.out;
    }
  }
}

TEST_F(SketchCommandsTest, RecordSketchRequiresTheWholePayload) {
  const auto r = run("record-sketch", R"({"window_id":"w1","fingerprint":"fp-w1",)" + kSketchIdentityMembers +
                                          R"(,"sketch":{"summary":"s","important_terms":[1],"support_snippets":[]}})");
  EXPECT_EQ(r.status, 1);
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["error_code"], "schema_validation_failed");
  // A missing list, a missing confidence and a non-string term.
  EXPECT_EQ(doc["details"]["errors"].size(), 3u) << r.out;
}

}  // namespace
}  // namespace vellicord
