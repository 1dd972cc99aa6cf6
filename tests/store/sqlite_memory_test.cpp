#include "store/sqlite_memory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "store/store.h"
#include "support/temp_dir.h"

namespace vellicord::store {
namespace {

// SQLite takes an allocator only while it is not initialised, so the test
// shuts it down first (every other test's connections are closed by then)
// and leaves the page pool installed for the tests after it, which then run
// as the writing commands do.
TEST(LargePageCacheMemory, ServesThePageCacheOnceInstalledBeforeFirstUse) {
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  EXPECT_FALSE(use_large_page_cache_memory(8u << 20)) << "SQLite is already in use";
  EXPECT_EQ(large_page_cache_blocks_in_use(), 0u);

  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  ASSERT_TRUE(use_large_page_cache_memory(8u << 20));
  EXPECT_FALSE(use_large_page_cache_memory(8u << 20)) << "installed once";

  testing::TempDir dir;
  const std::string path = (dir.path() / "vellicord.db").string();
  {
    auto conn = open(path, 8 * 1024);
    ASSERT_TRUE(conn) << conn.error().message;
    // More pages than the cache keeps, so blocks are freed and reused.
    ASSERT_TRUE(conn->exec("CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT); BEGIN; "
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
                           "INSERT INTO t SELECT printf('%064x', i * 2654435761), printf('%0200d', i) FROM n; "
                           "COMMIT;"));
    EXPECT_GT(large_page_cache_blocks_in_use(), 1000u) << "the cache's pages come from the pool";
    EXPECT_EQ(*query_int(*conn, "SELECT COUNT(*) FROM t"), 40000);
    EXPECT_EQ(*query_int(*conn, "SELECT SUM(CAST(v AS INTEGER)) FROM t"), 40000LL * 40001 / 2);
    auto check = conn->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    ASSERT_TRUE(check->step().value_or(false));
    EXPECT_EQ(check->text(0), "ok");
  }
  EXPECT_EQ(large_page_cache_blocks_in_use(), 0u) << "every block is given back when the connection closes";
}

}  // namespace
}  // namespace vellicord::store
