// Transfer rows, their file rows, verified chunk digests and connection
// records.

#include <algorithm>
#include <string>

#include "base/clock.hpp"
#include "db/db.hpp"
#include "db/impl.hpp"

namespace korvexa {

using db::sql::Statement;
using db::sql::Transaction;

namespace db {

// The numbers are positions in db::kTransferColumns, not in the table: path is read at 19 and
// done_bytes at 20, although the table declares done_bytes first. Changing that list means
// changing these numbers with it. The first column that cannot be converted fails the whole row.
Result<StoredTransfer> read_transfer(const Statement& row) {
  StoredTransfer t;
  TransferView& v = t.view;
  v.id = KX_TRY(row.text(0));
  v.direction = KX_TRY(row.text(1));
  v.peer_id = KX_TRY(row.text(2));
  v.peer_name = KX_TRY(row.text(3));
  v.name = KX_TRY(row.text(4));
  v.kind = KX_TRY(row.text(5));
  v.mime = KX_TRY(row.text(6));
  v.total_size = KX_TRY(row.uint64(7));
  v.file_count = KX_TRY(row.uint32(8));
  v.chunk_size = KX_TRY(row.uint32(9));
  v.chunk_count = KX_TRY(row.uint64(10));
  // Only a file whose CHECK constraint was bypassed can hold another word.
  v.status = transfer::Status::parse(KX_TRY(row.text(11))).value_or(transfer::Status::Failed);
  v.verification = KX_TRY(row.text(12));
  v.error = KX_TRY(row.opt_text(13));
  v.relay = KX_TRY(row.flag(14));
  v.created_at = KX_TRY(row.int64(15));
  v.started_at = KX_TRY(row.opt_int64(16));
  v.completed_at = KX_TRY(row.opt_int64(17));
  v.avg_speed = KX_TRY(row.real(18));
  v.path = KX_TRY(row.opt_text(19));
  v.done_bytes = KX_TRY(row.uint64(20));
  v.done_files = KX_TRY(row.uint32(21));
  t.manifest_hash = KX_TRY(row.text(22));
  t.dest_dir = KX_TRY(row.text(23));
  t.conflict = KX_TRY(row.text(24));
  t.user_paused = KX_TRY(row.flag(25));
  v.scheduled_at = KX_TRY(row.opt_int64(26));
  // Not stored: the live fields start empty.
  v.current_file.clear();
  v.speed = 0;
  v.eta.reset();
  return t;
}

}  // namespace db

namespace {

// rest is pasted in as SQL, so it may hold only fixed text; values belong in bound parameters, as
// transfer does with ?1.
std::string select_transfers(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += db::kTransferColumns;
  sql += " FROM transfers ";
  sql += rest;
  return sql;
}

}  // namespace

// Methods called from body that begin their own transaction join this one, so their commits write
// nothing until the commit here. An error from body returns early and the guard rolls everything
// back. When this call is itself nested, nothing is undone at this level, so the outer caller has
// to pass the error on.
Result<> Db::transaction(const std::function<Result<>()>& body) {
  auto tx = KX_TRY(Transaction::begin(impl_->conn));
  KX_TRY(body());
  return tx.commit();
}

namespace {

// One transfer row and its file rows, inside the caller's transaction.
Result<> insert_rows(db::sql::Connection& conn, const StoredTransfer& transfer,
                     std::span<const StoredFile> files) {
  const TransferView& v = transfer.view;
  {
    // user_paused is written too, so that a transfer created paused stays
    // paused after a restart; every other column not listed takes its default.
    auto st = KX_TRY(conn.prepare(
        "INSERT INTO transfers(id,direction,peer_id,peer_name,name,kind,mime,total_size,"
        "file_count,chunk_size,chunk_count,status,verification,created_at,path,manifest_hash,"
        "dest_dir,conflict,scheduled_at,user_paused) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20)"));
    // Arguments are matched to ?1 to ?20 by position alone. Two neighbours of the same type, such
    // as peer_id and peer_name, would swap without an error, so keep this list in step with the
    // column list above.
    KX_TRY(st.bind_all(v.id, v.direction, v.peer_id, v.peer_name, v.name, v.kind, v.mime,
                       v.total_size, v.file_count, v.chunk_size, v.chunk_count, v.status.word(),
                       v.verification, v.created_at, v.path, transfer.manifest_hash,
                       transfer.dest_dir, transfer.conflict, v.scheduled_at, transfer.user_paused));
    KX_TRY(st.run());
  }
  if (!files.empty()) {
    auto st = KX_TRY(conn.prepare(
        "INSERT INTO transfer_files(transfer_id,idx,path,size,mtime,mime,is_dir,local,status,"
        "final_path) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)"));
    for (const StoredFile& f : files) {
      // item.d is stored only as present or absent, 1 or 0; files turns a 1 back into a d holding
      // 1.
      KX_TRY(st.bind_all(v.id, f.idx, f.item.p, f.item.s, f.item.m, f.item.t, f.item.d.has_value(),
                         f.local, f.status, f.final_path));
      KX_TRY(st.run());
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so without
      // this the second file would fail.
      st.reset();
    }
  }
  return {};
}

}  // namespace

// The transfer and its files are stored together or not at all. An id that already exists breaks
// the primary key and fails the call; it does not overwrite the row.
Result<> Db::insert_transfer(const StoredTransfer& transfer, std::span<const StoredFile> files) {
  auto& conn = impl_->conn;
  auto tx = KX_TRY(Transaction::begin(conn));
  KX_TRY(insert_rows(conn, transfer, files));
  return tx.commit();
}

Result<> Db::insert_transfers(std::span<const StoredTransfer> transfers,
                              std::span<const StoredFile> files) {
  auto& conn = impl_->conn;
  auto tx = KX_TRY(Transaction::begin(conn));
  // Every transfer gets its own copy of the same file list, so 3 transfers with 2 files make 6
  // file rows. One failure takes back the transfers inserted before it.
  for (const StoredTransfer& t : transfers)
    KX_TRY(insert_rows(conn, t, files));
  return tx.commit();
}

Result<std::optional<StoredTransfer>> Db::transfer(std::string_view id) {
  auto st = KX_TRY(impl_->conn.prepare(select_transfers("WHERE id=?1")));
  KX_TRY(st.bind_all(id));
  // An unknown id is an empty optional, not an error; errors are kept for SQL and conversion
  // failures.
  if (!KX_TRY(st.step())) return std::optional<StoredTransfer>();
  return KX_TRY(db::read_transfer(st));
}

// Selects by leaving out the three end states, so paused and interrupted transfers are included,
// and so would be any status added later. Rows with equal created_at come in no fixed order.
Result<std::vector<StoredTransfer>> Db::unfinished() {
  auto st = KX_TRY(impl_->conn.prepare(select_transfers(
      "WHERE status NOT IN('completed','failed','cancelled') ORDER BY created_at")));
  return db::collect(st, db::read_transfer);
}

// Writes only the columns that change while a transfer runs; names, sizes, manifest_hash and
// dest_dir keep their inserted values. An empty optional writes NULL and so clears what was
// stored, as when scheduled_at is dropped. An id with no row changes nothing and still succeeds.
Result<> Db::save_view(const TransferView& v, bool user_paused) {
  auto st = KX_TRY(impl_->conn.prepare(
      "UPDATE transfers SET status=?2,verification=?3,error=?4,relay=?5,started_at=?6,"
      "completed_at=?7,avg_speed=?8,path=?9,done_bytes=?10,done_files=?11,user_paused=?12,"
      "scheduled_at=?13 WHERE id=?1"));
  KX_TRY(st.bind_all(v.id, v.status.word(), v.verification, v.error, v.relay, v.started_at,
                     v.completed_at, v.avg_speed, v.path, v.done_bytes, v.done_files, user_paused,
                     v.scheduled_at));
  return st.run();
}

Result<std::vector<StoredFile>> Db::files(std::string_view transfer_id) {
  auto st = KX_TRY(impl_->conn.prepare(
      "SELECT idx,path,size,mtime,mime,is_dir,local,status,final_path FROM transfer_files "
      "WHERE transfer_id=?1 ORDER BY idx"));
  KX_TRY(st.bind_all(transfer_id));
  return db::collect(st, [](const Statement& row) -> Result<StoredFile> {
    StoredFile f;
    f.idx = KX_TRY(row.uint32(0));
    f.item.p = KX_TRY(row.text(1));
    f.item.s = KX_TRY(row.uint64(2));
    f.item.m = KX_TRY(row.int64(3));
    f.item.t = KX_TRY(row.opt_text(4));
    // d stays empty for 0, because insert_rows looks at whether it is present and not at its
    // value.
    if (KX_TRY(row.flag(5))) f.item.d = 1;
    f.local = KX_TRY(row.text(6));
    f.status = KX_TRY(row.text(7));
    f.final_path = KX_TRY(row.opt_text(8));
    return f;
  });
}

// Sets the file's outcome and drops its chunk digests in one transaction. A crash between the two
// steps therefore cannot leave an unfinished file without the digests needed to resume it. done_at
// is set for whatever status is passed, but files_by_time lists only 'done' rows.
Result<> Db::file_done(std::string_view transfer_id, std::uint32_t idx, std::string_view status,
                       std::optional<std::string_view> final_path) {
  auto& conn = impl_->conn;
  auto tx = KX_TRY(Transaction::begin(conn));
  {
    auto st =
        KX_TRY(conn.prepare("UPDATE transfer_files SET status=?3,final_path=?4,done_at=?5 "
                            "WHERE transfer_id=?1 AND idx=?2"));
    KX_TRY(st.bind_all(transfer_id, idx, status, final_path, now_ms()));
    KX_TRY(st.run());
  }
  {
    auto st =
        KX_TRY(conn.prepare("DELETE FROM transfer_chunks WHERE transfer_id=?1 AND file_idx=?2"));
    KX_TRY(st.bind_all(transfer_id, idx));
    KX_TRY(st.run());
  }
  return tx.commit();
}

Result<std::vector<VerifiedChunk>> Db::chunks(std::string_view transfer_id,
                                              std::uint32_t file_idx) {
  // The statement comes from the cache, and the lease resets it on every way out, including the
  // early error returns below. The next call thus starts with no old row or binding.
  auto st = KX_TRY(impl_->cache.get(impl_->conn,
                                    "SELECT chunk,hash FROM transfer_chunks WHERE transfer_id=?1 "
                                    "AND file_idx=?2 ORDER BY chunk"));
  KX_TRY(st->bind_all(transfer_id, file_idx));
  std::vector<VerifiedChunk> out;
  while (KX_TRY(st->step())) {
    const std::uint32_t chunk = KX_TRY(st->uint32(0));
    const auto hash = st->blob(1);
    // The column is NOT NULL, but SQLite would still let a text be stored in it, and blob reports
    // that as nullopt. A wrong type fails the call, while a wrong length only skips the record.
    if (!hash) return fail("column hash: expected a blob");
    if (hash->size() != ChunkDigest{}.size()) continue;  // a damaged record: resumed as missing
    VerifiedChunk c{chunk, {}};
    // The length check above is what keeps this copy inside the fixed-size array.
    std::copy(hash->begin(), hash->end(), c.hash.begin());
    out.push_back(c);
  }
  return out;
}

// Transfer, file and chunk number form the primary key, so storing a chunk again replaces its
// digest and does not fail as a duplicate.
Result<> Db::add_chunk(std::string_view transfer_id, std::uint32_t file_idx, std::uint32_t chunk,
                       const ChunkDigest& digest) {
  auto st = KX_TRY(
      impl_->cache.get(impl_->conn,
                       "INSERT OR REPLACE INTO transfer_chunks(transfer_id,file_idx,chunk,hash) "
                       "VALUES(?1,?2,?3,?4)"));
  KX_TRY(st->bind_all(transfer_id, file_idx, chunk, std::span<const std::uint8_t>(digest)));
  // The result, with any error text, is built before the lease goes out of scope and resets the
  // statement.
  return st->run();
}

// The chunks go together: a failure part way brings back those already deleted. A number with no
// stored row is no error, and an empty list only commits.
Result<> Db::del_chunks(std::string_view transfer_id, std::uint32_t file_idx,
                        std::span<const std::uint32_t> chunks) {
  auto& conn = impl_->conn;
  auto tx = KX_TRY(Transaction::begin(conn));
  if (!chunks.empty()) {
    auto st = KX_TRY(conn.prepare(
        "DELETE FROM transfer_chunks WHERE transfer_id=?1 AND file_idx=?2 AND chunk=?3"));
    for (const std::uint32_t c : chunks) {
      KX_TRY(st.bind_all(transfer_id, file_idx, c));
      KX_TRY(st.run());
      st.reset();
    }
  }
  return tx.commit();
}

// Clears the digests of all files in the transfer, while the transfer and file rows stay.
Result<> Db::discard_chunks(std::string_view transfer_id) {
  auto st = KX_TRY(impl_->conn.prepare("DELETE FROM transfer_chunks WHERE transfer_id=?1"));
  KX_TRY(st.bind_all(transfer_id));
  return st.run();
}

namespace {

// Gives each pair of session and transfer a row of its own, so one session can carry several
// transfers: "s1" and "t7" give "s1:t7". session_end finds the row only when given the same two
// ids as session_start.
std::string session_key(std::string_view session_id, std::string_view transfer_id) {
  std::string key(session_id);
  key += ':';
  key += transfer_id;
  return key;
}

}  // namespace

// Starting the same pair again replaces the old row. ended_at and end_reason are not listed, so
// they go back to NULL and the record counts as open, with a new start time.
Result<> Db::session_start(std::string_view session_id, std::string_view transfer_id, bool relay) {
  auto st = KX_TRY(impl_->conn.prepare(
      "INSERT OR REPLACE INTO transfer_sessions(id,transfer_id,started_at,relay) "
      "VALUES(?1,?2,?3,?4)"));
  KX_TRY(st.bind_all(session_key(session_id, transfer_id), transfer_id, now_ms(), relay));
  return st.run();
}

// Without a matching start no row is updated, and the call still succeeds. A second call for the
// same pair overwrites the earlier time and reason.
Result<> Db::session_end(std::string_view session_id, std::string_view transfer_id,
                         std::string_view reason) {
  auto st = KX_TRY(
      impl_->conn.prepare("UPDATE transfer_sessions SET ended_at=?2,end_reason=?3 WHERE id=?1"));
  KX_TRY(st.bind_all(session_key(session_id, transfer_id), now_ms(), reason));
  return st.run();
}

}  // namespace korvexa
