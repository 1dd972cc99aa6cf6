#include "store/sqlite.h"

#include <gtest/gtest.h>

namespace vellicord::store {
namespace {

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t(x INTEGER)"));
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(execute(*conn, "INSERT INTO t(x) VALUES (?1)", 1));
  }
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(*query_int(*conn, "SELECT COUNT(*) FROM t"), 0);
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(execute(*conn, "INSERT INTO t(x) VALUES (?1)", 2));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(*query_int(*conn, "SELECT SUM(x) FROM t"), 2);
}

TEST(Sqlite, BindsAndReadsEveryStorageType) {
  auto conn = Connection::open(":memory:");
  auto stmt = conn->prepare("SELECT ?1, ?2, ?3, ?4, ?5");
  ASSERT_TRUE(stmt);
  std::optional<std::string> absent;
  stmt->bind_all(std::int64_t{-7}, 1.5, std::string("a\0b", 3), null, absent);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->int64(0), -7);
  EXPECT_DOUBLE_EQ(stmt->real(1), 1.5);
  EXPECT_EQ(stmt->text(2), std::string("a\0b", 3));
  EXPECT_TRUE(stmt->is_null(3));
  EXPECT_EQ(stmt->optional_text(4), std::nullopt);
  EXPECT_FALSE(stmt->checked_text(0).has_value());
}

// A statement that goes is kept for the next prepare of the same text; the
// reuse must look exactly like a fresh compile.
TEST(Sqlite, AStatementPreparedAgainStartsFreshAndMayRunTwiceAtOnce) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  const std::string_view select = "SELECT x, ?1 FROM t ORDER BY x";
  {
    auto first = conn->prepare(select);
    first->bind(1, std::int64_t{7});
    ASSERT_TRUE(first->step().value());  // left on its first row, with a binding
  }
  auto again = conn->prepare(select);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->step().value());
  EXPECT_EQ(again->int64(0), 1) << "starts from the first row";
  EXPECT_TRUE(again->is_null(1)) << "no binding carried over";

  // The same text in use twice at once: two independent statements.
  auto other = conn->prepare(select);
  ASSERT_TRUE(other->step().value());
  ASSERT_TRUE(again->step().value());
  EXPECT_EQ(again->int64(0), 2);
  EXPECT_EQ(other->int64(0), 1);

  // A reset statement holds no lock: a write from the same connection and
  // a schema change both go through, and the kept statement follows the
  // new schema.
  *again = Statement();
  *other = Statement();
  ASSERT_TRUE(conn->exec("ALTER TABLE t ADD COLUMN y INTEGER DEFAULT 5"));
  auto star = conn->prepare("SELECT * FROM t ORDER BY x");
  *star = Statement();
  ASSERT_TRUE(conn->exec("ALTER TABLE t ADD COLUMN z INTEGER DEFAULT 6"));
  auto after = conn->prepare("SELECT * FROM t ORDER BY x");
  ASSERT_TRUE(after->step().value());
  EXPECT_EQ(after->column_count(), 3);

  // A statement outliving its connection is finalized safely.
  auto late = conn->prepare(select);
  *conn = Connection();
  *late = Statement();
}

TEST(Sqlite, ErrorsCarryExtendedCodeAndMessage) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn->exec("CREATE TABLE t(x INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(execute(*conn, "INSERT INTO t(x) VALUES (1)"));
  auto dup = execute(*conn, "INSERT INTO t(x) VALUES (1)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().primary_code(), 19);  // SQLITE_CONSTRAINT
  EXPECT_NE(dup.error().code, 19);            // the extended code is kept
  EXPECT_NE(dup.error().message.find("UNIQUE"), std::string::npos);
  auto bad = conn->prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);
}

}  // namespace
}  // namespace vellicord::store

namespace vellicord::store {
namespace {

TEST(Sqlite, SavepointUndoesOnlyItsOwnWork) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn->exec("CREATE TABLE t(x INTEGER)"));
  auto tx = Transaction::begin(*conn);
  ASSERT_TRUE(execute(*conn, "INSERT INTO t(x) VALUES (1)"));
  {
    auto kept = Savepoint::begin(*conn, "kept");
    ASSERT_TRUE(execute(*conn, "INSERT INTO t(x) VALUES (2)"));
    ASSERT_TRUE(kept->release());
  }
  {
    auto dropped = Savepoint::begin(*conn, "dropped");
    ASSERT_TRUE(execute(*conn, "INSERT INTO t(x) VALUES (4)"));
  }  // rolled back here
  EXPECT_TRUE(conn->in_transaction()) << "the enclosing transaction stays open";
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(*query_int(*conn, "SELECT SUM(x) FROM t"), 3);
}

}  // namespace
}  // namespace vellicord::store
