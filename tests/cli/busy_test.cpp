// A write lock held by another process reaches the host as the fixed busy
// error from every writing command, also from inside the scan's writing
// steps, so a host that retries on it always can; commands that only read
// are not held up by it at all.

#include <filesystem>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/core_error.h"
#include "store/sqlite.h"
#include "support/test_vault.h"

namespace vellicord {
namespace {

using nlohmann::json;

class BusyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault.write("raw/kelp.md", "# Kelp\n\nKelp forests grow fast along cold coasts.\n");
    ASSERT_EQ(vault.run("scan", "{}").status, 0);
  }

  // Another writer: holds the database's write lock (readers still read)
  // while `body` runs.
  template <class F>
  void while_locked(F&& body) {
    auto other = store::Connection::open(vault.db_path());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(other->exec("CREATE TABLE held_lock(x)"));
    body();
    ASSERT_TRUE(other->exec("ROLLBACK"));
  }

  static void expect_busy(const testing::RunResult& r) {
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    const json error = json::parse(r.out);
    EXPECT_EQ(error["error_code"], "db_error");
    EXPECT_EQ(error["message"], std::string(protocol::kBusyMessage));
    EXPECT_EQ(error["details"]["sqlite_code"], "DatabaseBusy");
  }

  testing::TestVault vault;
};

TEST_F(BusyTest, ScanReportsTheLockFromInsideItsWritingSteps) {
  vault.write("raw/kelp.md", "# Kelp\n\nKelp forests grow fast along cold coasts. Otters live there.\n");
  while_locked([&] { expect_busy(vault.run("scan", "{}")); });
  // Nothing was half done: the next scan finds the change.
  const json again = json::parse(vault.run("scan", "{}").out);
  EXPECT_EQ(again["notes_upserted"], 1);
}

TEST_F(BusyTest, PlanReportsTheLock) {
  while_locked([&] {
    expect_busy(vault.run(
        "plan", R"({"changed_note_ids":[],"model_id":"m","prompt_version":"p","schema_version":"s"})"));
  });
}

// The siblings of a page another process is publishing are that process's:
// a second publish waits for the write lock before it looks at them, rather
// than taking the temporary for the leftover of an interrupted publish.
TEST_F(BusyTest, PublishLeavesAnotherPublishInProgressAlone) {
  {
    auto conn = store::Connection::open(vault.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("INSERT INTO page_manifest (page_id, title, page_class, path, status, created_at, "
                           "updated_at) VALUES ('" + std::string(64, 'a') +
                           "', 'Kelp', 'synthetic_topic', 'wiki/kelp.md', 'active', 1, 1)"));
  }
  vault.write("wiki/.kelp.md.publish.tmp", "the new text, being written\n");
  while_locked([&] {
    expect_busy(vault.run("publish", R"({"page_id":")" + std::string(64, 'a') + R"("})"));
    EXPECT_TRUE(std::filesystem::exists(vault.root() / "wiki/.kelp.md.publish.tmp"));
  });
}

// An up-to-date database is opened without the write lock, so a command
// that only reads is not held up by a writer.
TEST_F(BusyTest, ReadingCommandsDoNotWaitForAWriter) {
  while_locked([&] {
    const auto r = vault.run("list-blocked-actions", "{}");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "{\"actions\":[]}\n");
  });
}

}  // namespace
}  // namespace vellicord
