// The file format of korvexa.db: schema, migrations and constraints, checked
// on real files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "support/stored_rows.hpp"
#include "support/temp_dir.hpp"

using namespace korvexa;
namespace sql = korvexa::db::sql;

namespace {

// Checks the database file from two sides. Db::open creates, migrates or refuses it, while plain
// connections from raw() prepare a file beforehand and read back what SQLite stored. Since raw()
// bypasses Db, a test can set versions and insert rows that Db would not write. Each test works on
// its own temporary directory, and the small query helpers turn results into values that compare
// directly.
sql::Connection raw(const std::filesystem::path& file) {
  auto c = sql::Connection::open(file.string());
  EXPECT_TRUE(c) << c.error().code;
  return std::move(*c);
}

// Collects the first column of each row until step() reports no more. Callers compare the whole
// vector element by element, so a query with several rows needs an ORDER BY to give a stable
// result.
std::vector<std::string> strings(sql::Connection& c, const std::string& query) {
  auto st = c.prepare(query);
  EXPECT_TRUE(st) << st.error().code;
  std::vector<std::string> out;
  while (*st->step())
    out.push_back(*st->text(0));
  return out;
}

std::int64_t integer(sql::Connection& c, const std::string& query) {
  auto st = c.prepare(query);
  EXPECT_TRUE(st) << st.error().code;
  EXPECT_TRUE(*st->step());
  return *st->int64(0);
}

// Sorting by cid gives the columns in their order within the table, so a comparison also catches a
// column in the wrong place.
std::vector<std::string> columns(sql::Connection& c, const std::string& table) {
  return strings(c, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// A file as the first release wrote it: the base schema and version 1.
void write_version_1(const std::filesystem::path& file) {
  // Runs the first migration only and sets the version by hand. Db::open then finds 1 and has just
  // the step to version 2 left to do.
  auto c = raw(file);
  ASSERT_TRUE(c.exec(std::string(db::schema::migrations()[0])));
  ASSERT_TRUE(c.exec("PRAGMA user_version=1"));
}

// Shared by the fresh and the migrated file. scheduled_at stands last because ALTER TABLE ADD
// COLUMN appends, so the schema of a fresh file has to place it there too.
const std::vector<std::string> kTransferColumns{
    "id",           "direction",   "peer_id",    "peer_name",   "name",          "kind",
    "mime",         "total_size",  "file_count", "chunk_size",  "chunk_count",   "status",
    "verification", "error",       "relay",      "created_at",  "started_at",    "completed_at",
    "avg_speed",    "done_bytes",  "done_files", "path",        "manifest_hash", "dest_dir",
    "conflict",     "user_paused", "hidden",     "scheduled_at"};

}  // namespace

TEST(DbSchema, FreshFileGetsTheWholeSchemaAtVersion2) {
  test::TempDir dir;
  const auto file = dir / "korvexa.db";
  ASSERT_TRUE(Db::open(file));

  auto c = raw(file);
  EXPECT_EQ(integer(c, "PRAGMA user_version"), 2);
  // WAL mode is stored in the file itself, so this second connection sees what Db::open chose.
  EXPECT_EQ(strings(c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(strings(c, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{"devices", "settings", "transfer_chunks", "transfer_files",
                                      "transfer_sessions", "transfers", "trusted_devices"}));
  // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE have a null sql column. The
  // filter leaves only those made by CREATE INDEX.
  EXPECT_EQ(strings(c,
                    "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                    "ORDER BY name"),
            (std::vector<std::string>{"files_by_time", "transfers_by_time"}));
  EXPECT_EQ(columns(c, "transfers"), kTransferColumns);
  EXPECT_EQ(
      columns(c, "transfer_files"),
      (std::vector<std::string>{"transfer_id", "idx", "path", "size", "mtime", "mime", "is_dir",
                                "local", "status", "final_path", "done_at", "hidden"}));
  EXPECT_EQ(columns(c, "trusted_devices"),
            (std::vector<std::string>{"device_id", "public_key", "paired_at", "auto_receive",
                                      "verified", "alias"}));
  // A table WITHOUT ROWID has no rowid column, so the query already fails when it is prepared and
  // no row is needed to tell the two kinds apart.
  for (const char* t : {"settings", "transfer_files", "transfer_chunks"})
    EXPECT_FALSE(c.prepare(std::string("SELECT rowid FROM ") + t)) << t << " is WITHOUT ROWID";
  for (const char* t : {"devices", "trusted_devices", "transfers", "transfer_sessions"})
    EXPECT_TRUE(c.prepare(std::string("SELECT rowid FROM ") + t)) << t << " has a row id";
}

TEST(DbSchema, Version1FileIsMigratedKeepingItsRows) {
  test::TempDir dir;
  const auto file = dir / "korvexa.db";
  write_version_1(file);
  {
    // The inner block closes this connection before Db::open migrates the file.
    auto c = raw(file);
    // The row names no scheduled_at, as version 1 has no such column.
    ASSERT_TRUE(c.exec(
        "INSERT INTO transfers(id,direction,peer_id,peer_name,name,kind,total_size,file_count,"
        "chunk_size,chunk_count,status,created_at,done_bytes,user_paused) VALUES"
        "('t1','receive','p','Phone','photo.jpg','file',42,1,65536,1,'paused',7,21,1)"));
  }
  auto db = Db::open(file);
  ASSERT_TRUE(db) << db.error().code;
  auto t = db->transfer("t1");
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->view.name, "photo.jpg");
  EXPECT_EQ((*t)->view.status, transfer::Status::Paused);
  EXPECT_EQ((*t)->view.done_bytes, 21u);
  EXPECT_TRUE((*t)->user_paused);
  // The column was added after the row, so the old row holds NULL there, which is read as no start
  // time.
  EXPECT_EQ((*t)->view.scheduled_at, std::nullopt);

  auto c = raw(file);
  EXPECT_EQ(integer(c, "PRAGMA user_version"), 2);
  EXPECT_EQ(columns(c, "transfers"), kTransferColumns);  // same order as a fresh file
}

TEST(DbSchema, NewerFileIsLeftAsItIs) {
  test::TempDir dir;
  const auto file = dir / "korvexa.db";
  // The temporary connection closes at the end of the statement. Only the version number is
  // written, so the file holds no tables yet.
  ASSERT_TRUE(raw(file).exec("PRAGMA user_version=7"));
  ASSERT_TRUE(Db::open(file));
  auto c = raw(file);
  EXPECT_EQ(integer(c, "PRAGMA user_version"), 7);
  // Opening succeeds, but with version 7 above 2 no schema step runs: the file still has no table
  // or index.
  EXPECT_EQ(integer(c, "SELECT count(*) FROM sqlite_master"), 0);
}

TEST(DbSchema, OpenFails) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing; each receives
    // the path it has to spoil.
    void (*prepare)(const std::filesystem::path&);
    const char* error_part;
  };
  const Case cases[] = {
      {"negative version",
       [](const std::filesystem::path& f) { ASSERT_TRUE(raw(f).exec("PRAGMA user_version=-3")); },
       "out of range"},
      {"not a database",
       [](const std::filesystem::path& f) {
         FILE* out = fopen(f.c_str(), "wb");
         fputs("this is no database file, just some text that is long enough...........", out);
         fclose(out);
       },
       "not a database"},
      {"directory in its place",
       [](const std::filesystem::path& f) { std::filesystem::create_directory(f); }, "open"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, since every case puts something else under the same file
    // name.
    test::TempDir dir;
    const auto file = dir / "korvexa.db";
    c.prepare(file);
    auto db = Db::open(file);
    ASSERT_FALSE(db) << c.what;
    // Only a fragment is compared, so the rest of the message may change without breaking the
    // test.
    EXPECT_NE(db.error().code.find(c.error_part), std::string::npos)
        << c.what << ": " << db.error().code;
  }
}

TEST(DbSchema, FailingMigrationIsRolledBack) {
  test::TempDir dir;
  const auto file = dir / "korvexa.db";
  write_version_1(file);
  // The column migration 2 adds is already there: its ALTER TABLE fails.
  ASSERT_TRUE(raw(file).exec("ALTER TABLE transfers ADD COLUMN scheduled_at INTEGER"));

  auto db = Db::open(file);
  ASSERT_FALSE(db);
  // The text comes from SQLite, which shows that the ALTER TABLE itself failed and not an earlier
  // step.
  EXPECT_NE(db.error().code.find("duplicate column name: scheduled_at"), std::string::npos)
      << db.error().code;
  auto c = raw(file);
  // The version must stay at 1 along with the schema. If it had moved to 2, a later open would
  // take the migration as done.
  EXPECT_EQ(integer(c, "PRAGMA user_version"), 1);
  EXPECT_FALSE(c.in_transaction());
}

TEST(DbSchema, ForeignKeysCascade) {
  test::TempDir dir;
  const auto file = dir / "korvexa.db";
  auto db = Db::open(file);
  ASSERT_TRUE(db);

  // Rows that refer to no transfer are refused.
  EXPECT_FALSE(db->add_chunk("nope", 0, 0, ChunkDigest{}));
  EXPECT_FALSE(db->session_start("s", "nope", false));

  const StoredFile files[] = {test::stored_file(0, "a"), test::stored_file(1, "b")};
  ASSERT_TRUE(db->insert_transfer(test::stored_transfer("t1"), files));
  ASSERT_TRUE(db->add_chunk("t1", 0, 0, ChunkDigest{}));
  ASSERT_TRUE(db->session_start("s", "t1", false));
  ASSERT_TRUE(db->trust({"dev", "key", "Phone", "phone", "Android"}, "sas"));

  auto c = raw(file);
  // SQLite keeps this setting per connection and has it off by default. Without it the deletes
  // below would leave the dependent rows behind.
  ASSERT_TRUE(c.exec("PRAGMA foreign_keys=ON"));
  // Two parents are deleted: the transfer takes its files, chunks and sessions with it, and the
  // device takes its trust entry.
  ASSERT_TRUE(c.exec("DELETE FROM transfers WHERE id='t1'"));
  ASSERT_TRUE(c.exec("DELETE FROM devices WHERE id='dev'"));
  for (const char* t :
       {"transfer_files", "transfer_chunks", "transfer_sessions", "trusted_devices"})
    EXPECT_EQ(integer(c, std::string("SELECT count(*) FROM ") + t), 0) << t;
}

TEST(DbSchema, CheckConstraintsRefuseUnknownWords) {
  test::TempDir dir;
  const auto file = dir / "korvexa.db";
  auto db = Db::open(file);
  ASSERT_TRUE(db);
  auto t = test::stored_transfer("t1");
  // The direction is a string in the view, so a wrong word can pass through Db and reach the
  // constraint.
  t.view.direction = "upload";
  auto r = db->insert_transfer(t, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().code.find("CHECK constraint failed"), std::string::npos) << r.error().code;

  auto c = raw(file);
  // The status is an enum in C++, so a wrong word has to come in by raw SQL. The check is
  // case-sensitive: 'Pending' is refused although the other columns are valid.
  auto bad_status = c.exec(
      "INSERT INTO transfers(id,direction,peer_id,peer_name,name,kind,total_size,file_count,"
      "chunk_size,chunk_count,status,created_at) VALUES('t2','send','p','P','n','file',0,0,1,0,"
      "'Pending',0)");
  ASSERT_FALSE(bad_status);
  EXPECT_NE(bad_status.error().code.find("CHECK constraint failed"), std::string::npos);
}
