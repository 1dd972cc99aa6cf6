/*
 * Opens a database file in a scratch directory before each test and shares one connection, conn,
 * between the test, the seeding helpers and the queries. Seeds go straight to the tables through
 * sql(), while journal() and count() read back what the code under test wrote. Helpers report
 * their own database errors as test failures, so callers need not check them.
 */
#pragma once
// A fresh state database per test, with raw seeding helpers that bypass the
// journal (so a test sees only the journal rows of the code under test) and
// a reader for the journal.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace vellicord::testing {

struct JournalRow {
  std::string target_kind;
  std::string target_id;
  std::string op;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::string> freeze_event_id;

  // Compares member by member; a NULL column (nullopt) differs from an empty string.
  bool operator==(const JournalRow&) const = default;
};

inline void PrintTo(const JournalRow& r, std::ostream* os) {
  *os << "{" << r.target_kind << ", " << r.target_id << ", " << r.op << ", " << r.before.value_or("null") << ", "
      << r.after.value_or("null") << ", " << r.freeze_event_id.value_or("null") << "}";
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can rely on an open
    // conn.
    auto opened = store::open((dir_.path() / "vellicord.db").string());
    ASSERT_TRUE(opened) << opened.error().message;
    conn = std::move(*opened);
  }

  // Journal rows in vc_id order.
  std::vector<JournalRow> journal() {
    std::vector<JournalRow> rows;
    auto stmt = conn.prepare(
        "SELECT target_kind, target_id, op, before, after, authorizing_freeze_event_id FROM vc ORDER BY vc_id");
    EXPECT_TRUE(stmt);
    auto r = stmt->for_each([&](store::Statement& s) {
      rows.push_back({s.text(0), s.text(1), s.text(2), s.optional_text(3), s.optional_text(4), s.optional_text(5)});
    });
    EXPECT_TRUE(r);
    return rows;
  }

  std::int64_t count(const std::string& sql) {
    auto n = store::query_int(conn, sql);
    EXPECT_TRUE(n) << n.error().message;
    // No COUNT(*) yields -1, so a failed query cannot pass for a real count.
    return n.value_or(-1);
  }

  template <class... Args>
  void sql(const std::string& text, const Args&... args) {
    auto r = store::execute(conn, text, args...);
    // ASSERT_TRUE returns from this helper only; the calling test runs on, already marked as
    // failed.
    ASSERT_TRUE(r) << text << ": " << r.error().message;
  }

  void seed_note(const std::string& note_id, const std::string& path) {
    sql("INSERT INTO note_manifest(note_id, path, content_hash, mtime, last_seen_at, created_at) "
        "VALUES (?1, ?2, 'h', 0, 0, 0)",
        note_id, path);
  }
  void seed_window(const std::string& window_id, const std::string& note_id) {
    // The fingerprint derives from the id, so w1 gets fp-w1 and different windows get different
    // fingerprints.
    sql("INSERT INTO window_manifest(window_id, note_id, fingerprint, text, window_version) "
        "VALUES (?1, ?2, 'fp-' || ?1, 'text', 1)",
        window_id, note_id);
  }
  void seed_page(const std::string& page_id, const std::string& path, const std::string& title, bool frozen = false) {
    // Title binds to ?2 and path to ?3, the reverse of the parameter order.
    sql("INSERT INTO page_manifest(page_id, title, page_class, path, status, created_at, updated_at, frozen) "
        "VALUES (?1, ?2, 'anchored', ?3, 'candidate', 1, 1, ?4)",
        page_id, title, path, frozen);
  }
  void seed_freeze_event(const std::string& event_id, const std::string& page_id) {
    sql("INSERT INTO freeze_event(event_id, page_id, event_kind, created_at) VALUES (?1, ?2, 'freeze', 1)",
        event_id, page_id);
  }

  // Declared before conn because members are destroyed in reverse: the connection goes first, then
  // the directory holding its file.
  TempDir dir_;
  store::Connection conn;
};

}  // namespace vellicord::testing
