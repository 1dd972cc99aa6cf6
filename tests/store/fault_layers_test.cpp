// The fault layers the fault matrix runs every command through: the SQLite
// VFS that fails one counted I/O call and the file system that fails one
// call of the file seam. Each passes everything else through untouched.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>

#include <cerrno>
#include <string>

#include "store/file_write.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/fault_file_system.h"
#include "support/fault_vfs.h"
#include "support/temp_dir.h"

namespace vellicord {
namespace {

using testing::FaultVfs;

std::string db_path(const testing::TempDir& dir) { return (dir.path() / "fault.db").string(); }

std::int64_t rows(const std::string& path) {
  auto conn = store::open(path);
  EXPECT_TRUE(conn);
  return conn ? store::query_int(*conn, "SELECT COUNT(*) FROM t").value_or(-1) : -1;
}

// Every counted call of a committing insert, failed in turn, fails the insert
// with the fault's code and leaves the row out; the calls around it pass.
TEST(FaultVfs, FailsTheChosenCallOfACommit) {
  testing::TempDir dir;
  FaultVfs vfs;
  EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, "vellicord-fault");
  {
    auto conn = store::open(db_path(dir));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE t(x)"));
  }
  vfs.reset();
  {
    auto conn = store::open(db_path(dir));
    ASSERT_TRUE(store::execute(*conn, "INSERT INTO t VALUES (1)"));
  }
  const std::uint64_t writes = vfs.count(FaultVfs::Kind::Writes);
  // Journal header and page, journal sync, database page, database sync,
  // journal removal at the least.
  ASSERT_GE(writes, 5u);

  struct Case {
    FaultVfs::Fault fault;
    int primary_code;
  };
  for (const Case c : {Case{FaultVfs::Fault::Full, SQLITE_FULL}, Case{FaultVfs::Fault::IoErr, SQLITE_IOERR}}) {
    for (std::uint64_t n = 1; n <= writes; ++n) {
      SCOPED_TRACE("call " + std::to_string(n));
      const std::int64_t before = rows(db_path(dir));
      vfs.reset();
      vfs.arm(FaultVfs::Kind::Writes, n, c.fault);
      {
        auto conn = store::open(db_path(dir));
        ASSERT_TRUE(conn);
        auto inserted = store::execute(*conn, "INSERT INTO t VALUES (2)");
        ASSERT_FALSE(inserted);
        EXPECT_EQ(inserted.error().primary_code(), c.primary_code) << inserted.error().message;
      }
      EXPECT_TRUE(vfs.fired());
      vfs.disarm();
      EXPECT_EQ(rows(db_path(dir)), before) << "a failed commit is rolled back by the next open";
    }
  }
}

TEST(FaultVfs, FailsTheChosenReadAndIsGoneAfterwards) {
  testing::TempDir dir;
  {
    FaultVfs vfs;
    {
      auto conn = store::open(db_path(dir));
      ASSERT_TRUE(conn->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
    }
    vfs.reset();
    EXPECT_EQ(rows(db_path(dir)), 1);
    const std::uint64_t reads = vfs.count(FaultVfs::Kind::Reads);
    ASSERT_GT(reads, 0u);

    vfs.reset();
    vfs.arm(FaultVfs::Kind::Reads, reads, FaultVfs::Fault::IoErr);
    auto conn = store::open(db_path(dir));
    auto counted = conn ? store::query_int(*conn, "SELECT COUNT(*) FROM t")
                        : store::DbResult<std::int64_t>(std::unexpected(conn.error()));
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().primary_code(), SQLITE_IOERR) << counted.error().message;
  }
  EXPECT_STRNE(sqlite3_vfs_find(nullptr)->zName, "vellicord-fault");
  EXPECT_EQ(sqlite3_vfs_find("vellicord-fault"), nullptr);
  EXPECT_EQ(rows(db_path(dir)), 1);
}

// The armed call fails with its errno and does nothing (close still closes);
// the calls before and after it reach the real file system.
TEST(FaultFileSystem, FailsOnlyTheArmedCall) {
  testing::TempDir dir;
  const auto path = dir.path() / "a.md";
  store::file_write::FileSystem* real = &store::file_write::file_system();
  {
    testing::FaultFileSystem faults;
    EXPECT_EQ(&store::file_write::file_system(), &faults);
    auto& fs = store::file_write::file_system();

    faults.arm(2, ENOSPC);
    const int fd = fs.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(fs.write(fd, "abc", 3), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(fs.write(fd, "xyz", 3), 3);

    faults.reset();
    faults.arm(1, EIO);
    errno = 0;
    EXPECT_EQ(fs.close(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(faults.fired());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed all the same";

    faults.reset();
    faults.disarm();
    EXPECT_EQ(store::file_write::read_file(path), "xyz");
    EXPECT_GT(faults.count(), 0u) << "the module's own reads go through the seam";
  }
  EXPECT_EQ(&store::file_write::file_system(), real);
}

}  // namespace
}  // namespace vellicord
