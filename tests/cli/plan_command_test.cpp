// `plan` as a host runs it: scan, windows-needing-sketch and record-sketch,
// then plan, one process per command; and the mapping of planning errors.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/error_mapping.h"
#include "support/json_keys.h"
#include "support/run_core.h"
#include "support/temp_dir.h"

namespace vellicord {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Runs core commands with a temporary directory as their working directory and checks the JSON
// they answer with. A test writes notes under raw/, scans, records sketches, then passes the
// scan's changed_note_ids to plan. The order matters: scan makes the windows available, and
// planning before they are sketched ends in sketch_missing.
class PlanCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "raw");
    fs::create_directories(dir_.path() / "wiki");
  }

  // Returns status and output unchecked, so tests that expect a failure call this instead of ok().
  testing::RunResult run(const std::string& subcommand, const std::string& input) {
    testing::RunOptions options;
    options.cwd = dir_.path();
    options.input = input;
    return testing::run_core({subcommand}, options);
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Passing false to
  // parse turns malformed output into a discarded value instead of an exception, so a bad status
  // is still reported with its output.
  ordered_json ok(const std::string& subcommand, const ordered_json& input) {
    const auto r = run(subcommand, input.dump());
    EXPECT_EQ(r.status, 0) << subcommand << ": " << r.out << r.err;
    return ordered_json::parse(r.out, nullptr, false);
  }

  // Shared by the listing, recording and plan requests, so all three carry the same values.
  static ordered_json identity() { return {{"model_id", "m"}, {"prompt_version", "p"}, {"schema_version", "s"}}; }

  // Sketches every window needing one: "alpha" notes propose the weak
  // label "Vacuum", the others "Storage Engine".
  void sketch_all() {
    ordered_json request = identity();
    // Only one page is fetched, so a test expecting more than 100 windows would need to loop with
    // after_window_id.
    request["limit"] = 100;
    request["after_window_id"] = nullptr;
    const auto page = ok("windows-needing-sketch", request);
    for (const auto& w : page["windows"]) {
      // Decided per window, not per note: a later window of an alpha note that starts with another
      // word would get "Storage Engine".
      const bool alpha = w["text"].get<std::string>().starts_with("alpha");
      ordered_json record = {{"window_id", w["window_id"]}, {"fingerprint", w["fingerprint"]}};
      record.update(identity());
      // The label sits in its own braces to become a one-element array. With one window behind
      // each label, confidence 0.4 ends as weak_support while 0.9 gets a page.
      record["sketch"] = {{"summary", "s"},
                          {"important_terms", ordered_json::array()},
                          {"possible_page_labels", {alpha ? "Vacuum" : "Storage Engine"}},
                          {"support_snippets", ordered_json::array()},
                          {"confidence", alpha ? 0.4 : 0.9}};
      ok("record-sketch", record);
    }
  }

  // GoogleTest builds a new fixture object for each TEST_F, so tests do not share this directory.
  testing::TempDir dir_;
};


TEST_F(PlanCommandTest, PlansTheScannedNotesAndAnswersInWireOrder) {
  dir_.write("raw/alpha.md", "alpha note text.\n");
  dir_.write("raw/beta.md", "beta note text.\n");
  const auto scanned = ok("scan", ordered_json::object());
  sketch_all();

  ordered_json request = {{"changed_note_ids", scanned["changed_note_ids"]}};
  request.update(identity());
  const auto response = ok("plan", request);
  // Vector comparison makes key order part of the check; ordered_json keeps the order in which
  // keys were parsed, where plain json would sort them.
  EXPECT_EQ(testing::keys(response), (std::vector<std::string>{"created", "renamed", "unchanged",
                                                       "not_admitted_tentative_labels", "identity_diagnostics",
                                                       "page_ownership"}));
  // ASSERT stops the test before [0] is applied to an empty const array, which would be undefined.
  ASSERT_EQ(response["created"].size(), 1u);
  const auto& created = response["created"][0];
  EXPECT_EQ(testing::keys(created), (std::vector<std::string>{"page_id", "title", "page_class"}));
  EXPECT_EQ(created["title"], "Storage Engine");
  EXPECT_EQ(created["page_class"], "synthetic_topic");
  EXPECT_EQ(response["renamed"], ordered_json::array());
  EXPECT_EQ(response["unchanged"], ordered_json::array());

  ASSERT_EQ(response["not_admitted_tentative_labels"].size(), 1u);
  // ordered_json equality also depends on key order, so this literal pins both the values and
  // their sequence.
  EXPECT_EQ(response["not_admitted_tentative_labels"][0],
            ordered_json::parse(R"({"title":"Vacuum","normalized_label":"vacuum","reason":"weak_support",)"
                                R"("support_window_count":1,"support_note_count":1,"confidence":0.4,)"
                                R"("admitted_page_id":null,"admitted_title":null})"));
  ASSERT_EQ(response["identity_diagnostics"].size(), 1u);
  // Only the field names are pinned here, not their values.
  EXPECT_EQ(testing::keys(response["identity_diagnostics"][0]),
            (std::vector<std::string>{"cluster_id", "decision_kind", "reason", "candidate_labels", "normalized_labels",
                                      "related_page_ids", "support_window_ids", "evidence_fingerprint"}));
  ASSERT_EQ(response["page_ownership"].size(), 1u);
  // The page id is taken from the created entry, which ties ownership to that same page.
  EXPECT_EQ(response["page_ownership"][0],
            ordered_json({{"page_id", created["page_id"]},
                          {"owned_labels", {"Storage Engine"}},
                          {"excluded_labels", ordered_json::array()},
                          {"allowed_overlap_notes", ordered_json::array()},
                          {"boundary_notes", ordered_json::array()}}));
}

// Skips sketch_all(), so plan meets a scanned window with no sketch.
TEST_F(PlanCommandTest, UnsketchedWindowIsSketchMissing) {
  dir_.write("raw/beta.md", "beta note text.\n");
  const auto scanned = ok("scan", ordered_json::object());
  ordered_json windows_request = {{"note_id", scanned["changed_note_ids"][0]}};
  const auto windows = ok("windows-for", windows_request);
  // Read from windows-for because the expected error must name this id, in both the message and
  // the details.
  const std::string window_id = windows["windows"][0]["window_id"];

  ordered_json request = {{"changed_note_ids", scanned["changed_note_ids"]}};
  request.update(identity());
  const auto r = run("plan", request.dump());
  EXPECT_EQ(r.status, 1);
  // Compares the raw text, so key order, spacing and the closing newline all count; the error is
  // expected on standard output.
  EXPECT_EQ(r.out, R"({"error_code":"sketch_missing","message":"sketch missing for window )" + window_id +
                       R"(","details":{"window_id":")" + window_id + "\"}}\n");
}

// Calls the mapping directly, without running a command.
TEST(MapPlanError, EachFailureKind) {
  using planning::PlanError;
  store::DbError busy{store::DbError::Kind::Sqlite, 5, "database is locked"};
  store::DbError constraint{store::DbError::Kind::Sqlite, 2067, "UNIQUE constraint failed: page_manifest.path"};
  struct Case {
    PlanError error;
    std::string wire;
  };
  // The wire code follows the underlying cause: a frozen WriteError gives write_error, but one
  // wrapping a SQLite error gives db_error with the database's own message. The busy row takes its
  // expected text from protocol::sqlite_error, so it checks that both paths agree.
  const std::vector<Case> cases = {
      {PlanError::slug_exhausted("Query Planner"),
       R"({"error_code":"write_error","message":"slug exhausted for Query Planner"})"},
      {PlanError::sketch_missing("w1"),
       R"({"error_code":"sketch_missing","message":"sketch missing for window w1","details":{"window_id":"w1"}})"},
      {PlanError::from_write(store::WriteError::frozen("page p1")),
       R"({"error_code":"write_error","message":"frozen: page p1"})"},
      {PlanError::from_write(store::WriteError::sqlite(constraint)),
       R"({"error_code":"db_error","message":"UNIQUE constraint failed: page_manifest.path"})"},
      {PlanError::sqlite(busy), protocol::sqlite_error(busy).to_json()},
      {PlanError{PlanError::Kind::Json, "bad json", {}, {}}, R"({"error_code":"db_error","message":"bad json"})"},
  };
  // Streaming the expected text identifies the failing row, and EXPECT lets the remaining rows
  // run.
  for (const auto& c : cases) EXPECT_EQ(cli::map_plan_error(c.error).to_json(), c.wire) << c.wire;
}

}  // namespace
}  // namespace vellicord
