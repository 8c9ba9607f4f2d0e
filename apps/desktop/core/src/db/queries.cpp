// The received-files list and the history: queries over finished files and
// transfers, and their deletion bookkeeping.

#include <charconv>
#include <limits>
#include <string>

#include "base/unicode.hpp"
#include "db/db.hpp"
#include "db/impl.hpp"

namespace korvexa {

using db::sql::Statement;
using db::sql::Transaction;

namespace {

// The last component of a path, as Path-style file-name extraction sees it:
// trailing separators and "." components are ignored, ".." has no name.
std::string_view last_component(std::string_view path) {
  while (true) {
    while (!path.empty() && path.back() == '/')
      path.remove_suffix(1);
    const auto cut = path.rfind('/');
    const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (last == "." && cut != std::string_view::npos) {
      path = path.substr(0, cut);
      continue;
    }
    if (last == "." || last == "..") return {};
    return last;
  }
}

struct ReceivedId {
  std::string_view transfer_id;
  std::uint32_t idx = 0;
};

// A received-file id is a transfer id, a colon and the file index in decimal.
// No colon: none. A malformed index: an error.
Result<std::optional<ReceivedId>> split_received_id(std::string_view id) {
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::optional<ReceivedId>();
  std::string_view digits = id.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t idx = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), idx);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-' || ec != std::errc() ||
      end != digits.data() + digits.size())
    return fail("invalid file index");
  return std::optional<ReceivedId>(ReceivedId{id.substr(0, colon), idx});
}

// Matches `search` literally inside a text under LIKE ... ESCAPE '\'. The
// backslashes go first so that the ones added for % and _ stay single.
std::string like_pattern(std::string_view search) {
  std::string p = "%";
  for (const char c : search) {
    if (c == '\\' || c == '%' || c == '_') p += '\\';
    p += c;
  }
  p += '%';
  return p;
}

}  // namespace

Result<std::vector<ReceivedView>> Db::received() {
  auto st = KX_TRY(impl_->conn.prepare(
      "SELECT f.transfer_id,f.idx,f.final_path,f.size,f.mime,f.done_at,t.peer_name "
      "FROM transfer_files f JOIN transfers t ON t.id=f.transfer_id "
      "WHERE t.direction='receive' AND f.status='done' AND f.hidden=0 AND f.is_dir=0 "
      "AND f.final_path IS NOT NULL "
      "ORDER BY f.done_at DESC,f.idx ASC LIMIT 5000"));
  return db::collect(st, [](const Statement& row) -> Result<ReceivedView> {
    ReceivedView r;
    r.transfer_id = KX_TRY(row.text(0));
    r.id = r.transfer_id + ':' + std::to_string(KX_TRY(row.uint32(1)));
    r.path = KX_TRY(row.text(2));
    r.name = unicode::from_bytes_lossy(last_component(r.path));
    r.size = KX_TRY(row.uint64(3));
    r.mime = KX_TRY(row.opt_text(4)).value_or("");
    r.received_at = KX_TRY(row.int64(5));
    r.peer_name = KX_TRY(row.text(6));
    r.exists = false;
    return r;
  });
}

Result<std::optional<std::string>> Db::received_path(std::string_view id) {
  const auto rid = KX_TRY(split_received_id(id));
  if (!rid) return std::optional<std::string>();
  auto st =
      KX_TRY(impl_->conn.prepare("SELECT final_path FROM transfer_files "
                                 "WHERE transfer_id=?1 AND idx=?2 AND status='done' AND hidden=0"));
  KX_TRY(st.bind_all(rid->transfer_id, rid->idx));
  if (!KX_TRY(st.step())) return std::optional<std::string>();
  return KX_TRY(st.opt_text(0));
}

Result<> Db::set_received_path(std::string_view id, std::optional<std::string_view> path) {
  const auto rid = KX_TRY(split_received_id(id));
  if (!rid) return {};
  auto st = KX_TRY(impl_->conn.prepare(
      "UPDATE transfer_files SET final_path=COALESCE(?3,final_path),hidden=(?3 IS NULL) "
      "WHERE transfer_id=?1 AND idx=?2"));
  KX_TRY(st.bind_all(rid->transfer_id, rid->idx, path));
  return st.run();
}

Result<std::vector<TransferView>> Db::history(std::string_view search, std::string_view direction,
                                              std::string_view status) {
  std::string sql = "SELECT ";
  sql += db::kTransferColumns;
  sql +=
      " FROM transfers WHERE hidden=0 AND status IN('completed','failed','cancelled') "
      "AND (?1='all' OR direction=?1) "
      "AND (?2='all' OR status=?2 OR (?2='failed' AND status='cancelled')) "
      "AND (name LIKE ?3 ESCAPE '\\' OR peer_name LIKE ?3 ESCAPE '\\' OR EXISTS("
      "SELECT 1 FROM transfer_files f WHERE f.transfer_id=transfers.id "
      "AND f.path LIKE ?3 ESCAPE '\\')) "
      "ORDER BY COALESCE(completed_at,created_at) DESC LIMIT 5000";
  auto st = KX_TRY(impl_->conn.prepare(sql));
  KX_TRY(st.bind_all(direction, status, like_pattern(search)));
  return db::collect(st, [](const Statement& row) -> Result<TransferView> {
    return KX_TRY(db::read_transfer(row)).view;
  });
}

Result<> Db::delete_history(std::optional<std::string_view> id) {
  auto& conn = impl_->conn;
  auto tx = KX_TRY(Transaction::begin(conn));
  {
    auto st = KX_TRY(conn.prepare(
        "UPDATE transfers SET hidden=1 WHERE status IN('completed','failed','cancelled') "
        "AND (?1='' OR id=?1)"));
    KX_TRY(st.bind_all(id.value_or(std::string_view())));
    KX_TRY(st.run());
  }
  {
    // A hidden received transfer with a file still shown in the received
    // list stays until that file is hidden too.
    auto st = KX_TRY(conn.prepare(
        "DELETE FROM transfers WHERE hidden=1 AND NOT (direction='receive' AND EXISTS("
        "SELECT 1 FROM transfer_files f WHERE f.transfer_id=transfers.id AND f.status='done' "
        "AND f.hidden=0))"));
    KX_TRY(st.run());
  }
  return tx.commit();
}

}  // namespace korvexa
