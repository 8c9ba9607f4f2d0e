#pragma once
// Shared by the source files of the store; not part of its interface.

#include <string>
#include <string_view>

#include "db/db.hpp"
#include "db/sqlite.hpp"

namespace korvexa {

struct Db::Impl {
  db::sql::Connection conn;
  // Only the two chunk-digest statements, which run once per chunk, are kept
  // prepared; every other statement is prepared for its call.
  db::sql::StatementCache cache{16};
};

namespace db {

// Every column of transfers except hidden, in the order read_transfer expects.
inline constexpr std::string_view kTransferColumns =
    "id,direction,peer_id,peer_name,name,kind,mime,total_size,file_count,chunk_size,chunk_count,"
    "status,verification,error,relay,created_at,started_at,completed_at,avg_speed,path,"
    "done_bytes,done_files,manifest_hash,dest_dir,conflict,user_paused,scheduled_at";

// Maps the current row of a statement that selected kTransferColumns.
[[nodiscard]] Result<StoredTransfer> read_transfer(const sql::Statement& st);

// Runs a prepared statement and maps every row; the first failing row fails
// the whole call.
template <class F>
[[nodiscard]] auto collect(sql::Statement& st, F&& map)
    -> Result<std::vector<typename decltype(map(st))::value_type>> {
  std::vector<typename decltype(map(st))::value_type> out;
  while (KX_TRY(st.step()))
    out.push_back(KX_TRY(map(st)));
  return out;
}

}  // namespace db
}  // namespace korvexa
