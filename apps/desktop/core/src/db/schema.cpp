/*
 * Keeps the database layout as an ordered list of SQL batches and brings an opened file up to the
 * last of them. A batch's place in the list is its version number, so control runs from the number
 * stored in the file, through the loop in migrate, to apply for each step still to do. apply runs
 * the batch and stores the new number in one transaction, so the number in the file tells which
 * batches it has had.
 */
#include "db/schema.hpp"

#include <array>
#include <limits>
#include <string>

namespace korvexa::db::schema {
namespace {

// The ON DELETE CASCADE clauses act only on a connection with foreign key enforcement on; that is
// a setting of the connection, not of the file. files_by_time holds only rows whose status is
// 'done', so SQLite can use it only for queries that include that condition.
constexpr std::string_view kBase = R"sql(
CREATE TABLE settings(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;

CREATE TABLE devices(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  os TEXT NOT NULL,
  last_seen INTEGER NOT NULL
);

CREATE TABLE trusted_devices(
  device_id TEXT PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  public_key TEXT NOT NULL,
  paired_at INTEGER NOT NULL,
  auto_receive INTEGER NOT NULL DEFAULT 1,
  verified TEXT NOT NULL,
  alias TEXT
);

CREATE TABLE transfers(
  id TEXT PRIMARY KEY,
  direction TEXT NOT NULL CHECK (direction IN ('send','receive')),
  peer_id TEXT NOT NULL,
  peer_name TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  mime TEXT NOT NULL DEFAULT '',
  total_size INTEGER NOT NULL,
  file_count INTEGER NOT NULL,
  chunk_size INTEGER NOT NULL,
  chunk_count INTEGER NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending','connecting','waitingApproval','transferring','paused','interrupted','resuming','verifying','completed','failed','cancelled')),
  verification TEXT NOT NULL DEFAULT 'none',
  error TEXT,
  relay INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  completed_at INTEGER,
  avg_speed REAL NOT NULL DEFAULT 0,
  done_bytes INTEGER NOT NULL DEFAULT 0,
  done_files INTEGER NOT NULL DEFAULT 0,
  path TEXT,
  manifest_hash TEXT NOT NULL DEFAULT '',
  dest_dir TEXT NOT NULL DEFAULT '',
  conflict TEXT NOT NULL DEFAULT 'rename',
  user_paused INTEGER NOT NULL DEFAULT 0,
  hidden INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX transfers_by_time ON transfers(created_at);

CREATE TABLE transfer_files(
  transfer_id TEXT NOT NULL REFERENCES transfers(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  mime TEXT,
  is_dir INTEGER NOT NULL DEFAULT 0,
  local TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  final_path TEXT,
  done_at INTEGER,
  hidden INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (transfer_id, idx)
) WITHOUT ROWID;

CREATE INDEX files_by_time ON transfer_files(done_at) WHERE status = 'done';

CREATE TABLE transfer_chunks(
  transfer_id TEXT NOT NULL REFERENCES transfers(id) ON DELETE CASCADE,
  file_idx INTEGER NOT NULL,
  chunk INTEGER NOT NULL,
  hash BLOB NOT NULL,
  PRIMARY KEY (transfer_id, file_idx, chunk)
) WITHOUT ROWID;

CREATE TABLE transfer_sessions(
  id TEXT PRIMARY KEY,
  transfer_id TEXT NOT NULL REFERENCES transfers(id) ON DELETE CASCADE,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  relay INTEGER NOT NULL DEFAULT 0,
  end_reason TEXT
);
)sql";

// The column has no NOT NULL and no default, so rows that exist before this step read back as
// NULL.
constexpr std::string_view kScheduledAt = "ALTER TABLE transfers ADD COLUMN scheduled_at INTEGER;";

constexpr std::array<std::string_view, 2> kMigrations{kBase, kScheduledAt};

// n counts from 1; 0 would index before the first batch. SQLite covers both table changes and
// user_version by the transaction, so an early return here undoes the two together.
Result<> apply(sql::Connection& conn, std::size_t n) {
  auto tx = KX_TRY(sql::Transaction::begin(conn));
  KX_TRY(conn.exec(std::string(kMigrations[n - 1])));
  // PRAGMA takes no bound parameters; n is our own constant.
  KX_TRY(conn.exec("PRAGMA user_version=" + std::to_string(n)));
  return tx.commit();
}

}  // namespace

std::span<const std::string_view> migrations() {
  return kMigrations;
}

std::int64_t current_version() {
  return static_cast<std::int64_t>(kMigrations.size());
}

Result<std::uint64_t> user_version(sql::Connection& conn) {
  auto st = KX_TRY(conn.prepare("PRAGMA user_version"));
  if (!KX_TRY(st.step())) return fail("user_version: no row");
  const std::int64_t v = KX_TRY(st.int64(0));
  // Checked before the cast: -1 would turn into a huge unsigned number, and migrate would then
  // skip every step.
  if (v < 0) return fail("user_version: " + std::to_string(v) + " is out of range");
  return static_cast<std::uint64_t>(v);
}

Result<> migrate(sql::Connection& conn) {
  const std::uint64_t v = KX_TRY(user_version(conn));
  for (std::size_t n = 1; n <= kMigrations.size(); ++n) {
    // A new file reports 0 and gets steps 1 and 2; a file at 1 skips the first and gets only step
    // 2.
    if (n <= v) continue;
    KX_TRY(apply(conn, n));
  }
  return {};
}

}  // namespace korvexa::db::schema
