// The store's own layer over the sqlite3 C API.

#include <gtest/gtest.h>

#include <string>

#include "db/sqlite.hpp"
#include "support/temp_dir.hpp"

using namespace korvexa;
namespace sql = korvexa::db::sql;

TEST(DbSqlite, CacheKeepsSixteenStatementsAndEvictsTheLeastRecentlyUsed) {
  test::TempDir dir;
  auto conn = sql::Connection::open((dir / "cache.db").string());
  ASSERT_TRUE(conn);
  sql::StatementCache cache(16);
  auto select = [&](int n) {
    auto st = cache.get(*conn, "SELECT " + std::to_string(n) + " + ?1");
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->bind_all(1));
    ASSERT_TRUE(*(*st)->step());
    EXPECT_EQ(*(*st)->int64(0), n + 1);
  };  // the lease resets the statement for its next use
  for (int n = 0; n < 16; ++n)
    select(n);
  select(0);   // used again: now the most recent
  select(16);  // evicts 1, the least recently used
  EXPECT_EQ(cache.size(), 16u);
  for (int n : {0, 16, 1, 2})
    select(n);  // every statement still runs, reused or prepared again
  EXPECT_EQ(cache.size(), 16u);
}

TEST(DbSqlite, TransactionRollsBackUnlessCommitted) {
  test::TempDir dir;
  auto conn = sql::Connection::open((dir / "tx.db").string());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t(x INTEGER)"));
  auto rows = [&] {
    auto st = conn->prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(st && *st->step());
    return *st->int64(0);
  };
  {
    auto tx = sql::Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES(1)"));
    EXPECT_TRUE(conn->in_transaction());
  }
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(rows(), 0);
  {
    auto tx = sql::Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES(1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(rows(), 1);
  // A statement that ended the transaction itself leaves nothing to roll back.
  {
    auto tx = sql::Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES(2); COMMIT"));
  }
  EXPECT_EQ(rows(), 2);
}
