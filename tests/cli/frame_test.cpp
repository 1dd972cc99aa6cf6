// The process frame as a host sees it: run the binary, read its one line.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "store/sqlite.h"
#include "store/store.h"
#include "support/run_core.h"
#include "support/temp_dir.h"

namespace vellicord {
namespace {

namespace fs = std::filesystem;
using testing::run_core;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

// A directory with raw/ and wiki/: the smallest vault.
struct VaultFixture {
  TempDir dir;
  VaultFixture() {
    fs::create_directories(dir.path() / "raw");
    fs::create_directories(dir.path() / "wiki");
  }
  const fs::path& root() const { return dir.path(); }
};

// Runs the binary with `cwd` as its working directory. The default input is the smallest JSON
// object, so a test that passes no input is not stopped by JSON parsing.
RunResult run_in(const fs::path& cwd, const std::vector<std::string>& args, std::string input = "{}") {
  RunOptions options;
  options.cwd = cwd;
  options.input = std::move(input);
  return run_core(args, options);
}

// Exactly one line on stdout, holding one JSON object.
nlohmann::json one_line(const RunResult& r) {
  // The helper returns a value, so gtest's fatal ASSERT macros can't be used here. These checks
  // record a failure and carry on to the parse, which throws on text that isn't JSON.
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // The first newline must also be the last byte: "{}\n" has size 3 and its newline at index 2. A
  // second line puts the first newline earlier, and output without one gives npos, so both fail.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  return nlohmann::json::parse(r.out);
}

TEST(Frame, SuccessPrintsOneCompactLineAndNothingOnStderr) {
  VaultFixture vault;
  const auto r = run_in(vault.root(), {"list-blocked-actions"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Comparing the whole text, not the parsed JSON, pins the compact form: a space after the colon
  // would fail. A new vault has no blocked actions, hence the empty array.
  EXPECT_EQ(r.out, "{\"actions\":[]}\n");
  EXPECT_EQ(r.err, "");
}

TEST(Frame, CommandLineErrorsExitTwoWithoutTouchingTheVault) {
  VaultFixture vault;
  const std::vector<std::vector<std::string>> cases = {
      {},                             // no subcommand
      {"no-such-command"},            // unknown subcommand
      {"scan", "stray"},              // stray argument
      {"scan", "--no-such-flag"},     // options are not accepted
      {"list-blocked-actions", "x"},  // stray argument on another command
      {"--", "scan"},                 // the end-of-options marker is a stray argument too
      {"scan", "--", "--"},
  };
  for (const auto& args : cases) {
    const auto r = run_in(vault.root(), args);
    // The first case has no arguments, so args[0] may only be read after the empty check.
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
  const auto none = run_in(vault.root(), {});
  EXPECT_NE(none.err.find("a subcommand is required but one was not provided"), std::string::npos);
  // Checked once, after every run above has used the same vault. A command that gets through
  // discovery creates this directory, so its absence shows that none of them got that far.
  EXPECT_FALSE(fs::exists(vault.root() / ".vellicord")) << "command-line errors never reach vault discovery";
}

TEST(Frame, HelpListsEverySubcommand) {
  VaultFixture vault;
  const auto r = run_in(vault.root(), {"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* sub : {"scan", "windows-for", "interlink-apply", "status-report", "unfreeze-page"}) {
    EXPECT_NE(r.out.find(sub), std::string::npos) << sub;
  }
}

TEST(Frame, StdinThatIsNotUtf8IsAReadFailure) {
  VaultFixture vault;
  // The bytes 0xff and 0xfe never occur in UTF-8. The text around them is a well-formed object, so
  // the encoding is the only thing wrong with this input.
  const auto r = run_in(vault.root(), {"scan"}, std::string("{\"a\":\"\xff\xfe\"}"));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is left open.
  EXPECT_EQ(r.err.rfind("failed to read stdin: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

TEST(Frame, RequestValidationFailures) {
  VaultFixture vault;
  struct Case {
    std::string subcommand;
    std::string input;
    std::size_t errors;        // expected size of details.errors
    // An empty string is found at position 0 of any text, so cases that leave this empty check
    // only the number of errors.
    std::string must_contain;  // in the first error
  };
  // Two kinds of failure share one error code: text that doesn't parse, and JSON that parses but
  // has the wrong shape. `[]` and `42` belong to the second kind, since a request has to be an
  // object.
  const std::vector<Case> cases = {
      {"scan", "", 1, "invalid JSON: "},
      {"scan", "{\"a\":", 1, "invalid JSON: "},
      {"scan", "[]", 1, ""},
      {"scan", "42", 1, ""},
      {"freeze-page", "{}", 1, "page_id"},
      {"unfreeze-page", "{}", 1, "page_id"},
      {"freeze-page", "{\"page_id\":7}", 1, "page_id"},
  };
  for (const auto& c : cases) {
    const auto r = run_in(vault.root(), {c.subcommand}, c.input);
    ASSERT_EQ(r.status, 1) << c.subcommand << " " << c.input << " " << r.err;
    const auto doc = one_line(r);
    EXPECT_EQ(doc["error_code"], "schema_validation_failed");
    EXPECT_EQ(doc["message"], "request failed schema validation");
    // Fatal on a mismatch, because the next line reads element 0 and would have nothing to read in
    // an empty list.
    ASSERT_EQ(doc["details"]["errors"].size(), c.errors) << r.out;
    const std::string first = doc["details"]["errors"][0];
    EXPECT_NE(first.find(c.must_contain), std::string::npos) << first;
    // For unparsable input the phrase has to open the message; the check above accepts it
    // anywhere.
    if (c.input.empty() || c.input == "{\"a\":") {
      EXPECT_EQ(first.rfind("invalid JSON: ", 0), 0u);
    }
  }
}

TEST(Frame, ScanAcceptsAnyObject) {
  VaultFixture vault;
  for (const char* input : {"{}", "{\"anything\":[1,2,{\"x\":null}]}"}) {
    const auto r = run_in(vault.root(), {"scan"}, input);
    const auto doc = one_line(r);
    // A response without error_code yields the default "" and passes. Scan may also fail for
    // another reason; only a schema rejection counts against it here.
    EXPECT_NE(doc.value("error_code", ""), "schema_validation_failed") << input;
  }
}

TEST(Frame, FreezeAndUnfreezeAcceptTheSameRequests) {
  VaultFixture vault;
  for (const char* input : {"{}", "{\"page_id\":\"p\"}", "{\"page_id\":\"p\",\"extra\":1}", "{\"page_id\":null}"}) {
    const auto freeze = one_line(run_in(vault.root(), {"freeze-page"}, input));
    const auto unfreeze = one_line(run_in(vault.root(), {"unfreeze-page"}, input));
    // Compares two yes/no answers, not the responses themselves. For `{}` both commands must
    // reject the request; for a well-formed page_id both must get past the schema, whatever they
    // answer afterwards.
    EXPECT_EQ(freeze["error_code"] == "schema_validation_failed",
              unfreeze["error_code"] == "schema_validation_failed")
        << input;
  }
}

TEST(Frame, VaultDiscovery) {
  TempDir top;
  // outer/ is a vault; outer/wiki/deep/er is inside it; outer/raw/inner is
  // a vault of its own nested inside; plain/ has only .obsidian; a bare
  // directory below plain/ also has .obsidian, which is the nearest one.
  for (const char* d : {"outer/raw/inner/raw", "outer/raw/inner/wiki", "outer/wiki/deep/er", "plain/.obsidian",
                        "plain/near/.obsidian", "plain/near/below", "nothing/here"}) {
    // Missing parents are created too, so "outer/raw/inner/raw" also gives outer its raw/
    // directory.
    fs::create_directories(top.path() / d);
  }
  struct Case {
    std::string cwd;
    int status;
    std::string expect_root;  // vault root the db must appear under, or ""
    std::string message;      // expected message, or ""
  };
  // Messages are compared in full, so the expected paths are built as absolute strings under the
  // temporary directory.
  const auto p = [&](const std::string& rel) { return (top.path() / rel).string(); };
  // The nearest match wins on the way up. From outer/raw/inner/wiki the walk meets inner before
  // outer, and from plain/near/below it meets near before plain. When nothing matches, the message
  // names the starting directory, not the place where the walk ended.
  const std::vector<Case> cases = {
      {"outer", 0, "outer", ""},
      {"outer/wiki/deep/er", 0, "outer", ""},
      {"outer/raw/inner", 0, "outer/raw/inner", ""},
      {"outer/raw/inner/wiki", 0, "outer/raw/inner", ""},
      {"plain/near/below", 1, "",
       "found Obsidian vault at " + p("plain/near") + " but it is not initialized; run `vellicord init`"},
      {"plain", 1, "", "found Obsidian vault at " + p("plain") + " but it is not initialized; run `vellicord init`"},
      {"nothing/here", 1, "", "no vault found walking up from " + p("nothing/here")},
  };
  for (const auto& c : cases) {
    const auto r = run_in(top.path() / c.cwd, {"list-blocked-actions"});
    EXPECT_EQ(r.status, c.status) << c.cwd << ": " << r.out;
    const auto doc = one_line(r);
    if (c.status == 0) {
      // The response doesn't say which vault was used, so the location of the database file serves
      // as the evidence.
      EXPECT_TRUE(fs::exists(top.path() / c.expect_root / ".vellicord" / "vellicord.db")) << c.cwd;
    } else {
      EXPECT_EQ(doc["error_code"], "vault_not_found");
      EXPECT_EQ(doc["message"], c.message);
      EXPECT_FALSE(doc.contains("details"));
      EXPECT_EQ(r.err, "") << "discovery failures log nothing";
    }
  }
}

TEST(Frame, VaultWithoutStateDirectoryGetsAMigratedDatabase) {
  VaultFixture vault;
  ASSERT_FALSE(fs::exists(vault.root() / ".vellicord"));
  const auto r = run_in(vault.root(), {"status-report"});
  // Called for its checks on the output; the parsed document isn't needed.
  one_line(r);
  auto conn = store::Connection::open((vault.root() / ".vellicord" / "vellicord.db").string());
  ASSERT_TRUE(conn);
  // The count equals the latest version only if each version has left one row: at version N the
  // table must hold N rows.
  EXPECT_EQ(*store::query_int(*conn, "SELECT COUNT(*) FROM schema_migrations"), store::kLatestSchemaVersion);
}

TEST(Frame, UnreadableWorkingDirectory) {
  TempDir top;
  fs::create_directories(top.path() / "gone");
  RunOptions options;
  options.cwd = top.path() / "gone";
  options.remove_cwd = true;
  const auto r = run_core({"scan"}, options);
  EXPECT_EQ(r.status, 1);
  const auto doc = one_line(r);
  EXPECT_EQ(doc["error_code"], "vault_not_found");
  // Only the prefix is fixed, since the text after it describes the cause. The error code is the
  // same as for a walk that finds no vault.
  EXPECT_EQ(doc["message"].get<std::string>().rfind("cannot read CWD: ", 0), 0u) << r.out;
}

TEST(Frame, DatabaseThatCannotBeOpenedIsADbError) {
  VaultFixture vault;
  fs::create_directories(vault.root() / ".vellicord");
  // A SQLite file starts with a fixed header string. 4096 bytes of 'x' lack it, so SQLite refuses
  // the file as not being a database.
  testing::write_file(vault.root() / ".vellicord" / "vellicord.db", std::string(4096, 'x'));
  const auto r = run_in(vault.root(), {"list-blocked-actions"});
  EXPECT_EQ(r.status, 1);
  const auto doc = one_line(r);
  EXPECT_EQ(doc["error_code"], "db_error");
  EXPECT_EQ(doc["message"], "file is not a database");
  EXPECT_FALSE(doc.contains("details"));
}

TEST(Frame, DebugLogRecordsOnStderr) {
  VaultFixture vault;
  RunOptions options;
  options.cwd = vault.root();
  options.input = "{}";
  options.env["VELLICORD_LOG"] = "debug";
  const auto ok = run_core({"list-blocked-actions"}, options);
  ASSERT_EQ(ok.status, 0);
  std::vector<nlohmann::json> records;
  std::istringstream lines(ok.err);
  // Every line on stderr has to be a JSON record; a stray plain-text line makes the parse throw
  // and fails the test.
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 4u) << ok.err;
  const char* events[] = {"core.stdin.read", "core.dispatch.start", "core.response.ready", "core.dispatch.ok"};
  for (std::size_t i = 0; i < 4; ++i) {
    // Records are matched by index, so the order of the events is part of what is tested.
    EXPECT_EQ(records[i]["fields"]["message"], events[i]);
    EXPECT_EQ(records[i]["fields"]["command"], "ListBlockedActions");
    EXPECT_EQ(records[i]["level"], "DEBUG");
    EXPECT_EQ(records[i]["target"], "vellicord_core");
    EXPECT_TRUE(records[i]["timestamp"].is_string());
  }
  EXPECT_EQ(records[0]["fields"]["stdin_bytes"], 2);
  // The logged size is 14 bytes, the JSON alone; the newline that ends the line on stdout isn't
  // counted.
  EXPECT_EQ(records[2]["fields"]["response_bytes"], std::string("{\"actions\":[]}").size());
  // The duration differs from run to run, so only its type is checked.
  EXPECT_TRUE(records[3]["fields"]["elapsed_ms"].is_number_unsigned());

  // The options are reused, so debug logging is still on for this failing request.
  options.input = "{}";
  const auto err = run_core({"freeze-page"}, options);
  ASSERT_EQ(err.status, 1);
  std::vector<nlohmann::json> err_records;
  std::istringstream err_lines(err.err);
  for (std::string line; std::getline(err_lines, line);) err_records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(err_records.size(), 3u) << err.err;
  const auto& fields = err_records[2]["fields"];
  // The error's message takes the event name's place under "message".
  EXPECT_EQ(fields["message"], "request failed schema validation");
  // The log spells the code differently from the response, where the same error is
  // "schema_validation_failed".
  EXPECT_EQ(fields["error_code"], "SchemaValidationFailed");
  EXPECT_EQ(fields["command"], "FreezePage");

  // An unparsable filter falls back to "info": nothing is written.
  options.env["VELLICORD_LOG"] = "=nonsense=";
  EXPECT_EQ(run_core({"list-blocked-actions"}, options).err, "");
}

// Holds the vault database's exclusive lock (as a writer does while it
// commits, which keeps even readers out) from this process while the binary
// runs, releasing it after `hold`.
RunResult run_while_locked(const VaultFixture& vault, std::chrono::milliseconds hold) {
  const auto db = vault.root() / ".vellicord" / "vellicord.db";
  // SQLite creates a missing database file but not its parent directories, so the directory has to
  // come first.
  fs::create_directories(db.parent_path());
  auto conn = store::open(db.string());
  EXPECT_TRUE(conn);
  // Taken before the binary starts, so the lock is already in place when the binary reaches the
  // database.
  EXPECT_TRUE(conn->exec("BEGIN EXCLUSIVE"));
  // The thread uses `conn` and `hold` by reference, so it must finish before this function
  // returns. Until the join, this thread leaves the connection alone.
  std::thread releaser([&] {
    std::this_thread::sleep_for(hold);
    (void)conn->exec("ROLLBACK");
  });
  auto r = run_in(vault.root(), {"list-blocked-actions"});
  // If the binary gives up before `hold` has passed, this waits out the remainder, so a call lasts
  // at least as long as `hold`.
  releaser.join();
  return r;
}

TEST(Frame, WriteLockHeldPastTheBusyTimeoutAnswersTheRetryMessage) {
  VaultFixture vault;
  // The hold has to outlast the binary's busy timeout; raising that timeout to seven seconds or
  // more would make this run succeed instead.
  const auto r = run_while_locked(vault, std::chrono::milliseconds(7000));
  EXPECT_EQ(r.status, 1);
  // Code 5 is SQLITE_BUSY. The comparison is on raw text, so the order of the keys is fixed as
  // well.
  EXPECT_EQ(r.out,
            "{\"error_code\":\"db_error\",\"message\":\"Another vellicord command is writing to this vault. Wait for "
            "it to finish and retry.\",\"details\":{\"extended_code\":5,\"raw_message\":\"database is locked\","
            "\"sqlite_code\":\"DatabaseBusy\"}}\n");
}

TEST(Frame, WriteLockReleasedWithinTheTimeoutIsWaitedFor) {
  VaultFixture vault;
  // Here the hold has to stay below the busy timeout. The answer is then the same as without a
  // lock, with no trace of the wait.
  const auto r = run_while_locked(vault, std::chrono::milliseconds(1500));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "{\"actions\":[]}\n");
}

}  // namespace
}  // namespace vellicord
