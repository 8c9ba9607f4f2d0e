/*
 * Opens the SQLite store and keeps its settings, device and trust rows. Each method prepares its
 * own statement on the one connection in Impl, binds the arguments and steps or runs it, and a
 * failure at any step returns early through KX_TRY. Device facts and pairing facts live in two
 * tables, which trust() writes together and trusted() joins again.
 */
#include "db/db.hpp"

#include "base/clock.hpp"
#include "db/impl.hpp"
#include "db/schema.hpp"

namespace korvexa {

using db::sql::Statement;
using db::sql::Transaction;

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// Impl to delete it, and db.hpp only declares that type.
Db::Db(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;
Db::~Db() = default;

Result<Db> Db::open(const std::filesystem::path& file) {
  auto impl = std::make_unique<Impl>();
  impl->conn = KX_TRY(db::sql::Connection::open(file.string()));
  KX_TRY(impl->conn.busy_timeout(5000));
  // SQLite keeps foreign_keys per connection and ignores a change to it inside a transaction, so
  // it is set on every open, ahead of the migration.
  KX_TRY(
      impl->conn.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                      "PRAGMA foreign_keys=ON;"));
  KX_TRY(db::schema::migrate(impl->conn));
  return Db(std::move(impl));
}

// ---- settings rows

Result<std::optional<std::string>> Db::setting(std::string_view key) {
  auto st = KX_TRY(impl_->conn.prepare("SELECT value FROM settings WHERE key=?1"));
  KX_TRY(st.bind_all(key));
  // A missing key gives an empty optional, which callers can tell from a stored empty string.
  if (!KX_TRY(st.step())) return std::optional<std::string>();
  return KX_TRY(st.text(0));
}

Result<> Db::set_setting(std::string_view key, std::string_view value) {
  auto st =
      KX_TRY(impl_->conn.prepare("INSERT INTO settings(key,value) VALUES(?1,?2) "
                                 "ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
  KX_TRY(st.bind_all(key, value));
  return st.run();
}

// ---- devices and trust

Result<> Db::trust(const PeerInfo& info, std::string_view verified) {
  auto& conn = impl_->conn;
  auto tx = KX_TRY(Transaction::begin(conn));
  {
    // trusted() uses an inner join, so a trust row without this device row would not be listed.
    auto st = KX_TRY(conn.prepare(
        "INSERT INTO devices(id,name,type,os,last_seen) VALUES(?1,?2,?3,?4,?5) "
        "ON CONFLICT(id) DO UPDATE SET name=excluded.name,type=excluded.type,os=excluded.os,"
        "last_seen=excluded.last_seen"));
    KX_TRY(st.bind_all(info.device_id, info.name, info.type, info.os, now_ms()));
    KX_TRY(st.run());
  }
  {
    // A device paired again keeps its auto-receive flag and alias.
    auto st = KX_TRY(conn.prepare(
        "INSERT INTO trusted_devices(device_id,public_key,paired_at,auto_receive,verified) "
        "VALUES(?1,?2,?3,1,?4) "
        "ON CONFLICT(device_id) DO UPDATE SET public_key=excluded.public_key,"
        "paired_at=excluded.paired_at,verified=excluded.verified"));
    // The literal 1 for auto_receive counts only on a first pairing. Pairing again renews
    // paired_at, which moves the device to the end of trusted().
    KX_TRY(st.bind_all(info.device_id, info.public_key, now_ms(), verified));
    KX_TRY(st.run());
  }
  return tx.commit();
}

Result<std::vector<Trusted>> Db::trusted() {
  auto st = KX_TRY(impl_->conn.prepare(
      "SELECT d.id,t.public_key,COALESCE(t.alias,d.name),d.type,d.os,d.last_seen,"
      "t.auto_receive,t.verified "
      "FROM trusted_devices t JOIN devices d ON d.id=t.device_id ORDER BY t.paired_at"));
  // Columns are read by position, so the indexes must follow the SELECT list.
  return db::collect(st, [](const Statement& row) -> Result<Trusted> {
    Trusted t;
    t.id = KX_TRY(row.text(0));
    t.public_key = KX_TRY(row.text(1));
    t.name = KX_TRY(row.text(2));
    t.type = KX_TRY(row.text(3));
    t.os = KX_TRY(row.text(4));
    t.last_seen = KX_TRY(row.int64(5));
    t.auto_receive = KX_TRY(row.flag(6));
    t.verified = KX_TRY(row.text(7));
    return t;
  });
}

Result<> Db::touch(std::string_view id) {
  auto st = KX_TRY(impl_->conn.prepare("UPDATE devices SET last_seen=?2 WHERE id=?1"));
  KX_TRY(st.bind_all(id, now_ms()));
  return st.run();
}

Result<> Db::set_auto(std::string_view id, bool on) {
  auto st =
      KX_TRY(impl_->conn.prepare("UPDATE trusted_devices SET auto_receive=?2 WHERE device_id=?1"));
  KX_TRY(st.bind_all(id, on));
  return st.run();
}

Result<> Db::set_alias(std::string_view id, std::optional<std::string_view> alias) {
  auto st = KX_TRY(impl_->conn.prepare("UPDATE trusted_devices SET alias=?2 WHERE device_id=?1"));
  KX_TRY(st.bind_all(id, alias));
  return st.run();
}

// The alias and auto-receive flag go with the row, so a later pairing starts from the defaults.
Result<> Db::forget(std::string_view id) {
  auto st = KX_TRY(impl_->conn.prepare("DELETE FROM trusted_devices WHERE device_id=?1"));
  KX_TRY(st.bind_all(id));
  return st.run();
}

}  // namespace korvexa
