/*
 * Wraps SQLite handles in objects that release them, and turns its result codes into Result
 * values. A Connection prepares a Statement, which is bound, stepped and then read column by
 * column; the readers check the stored type first, because SQLite would otherwise convert
 * silently. Transaction and StatementCache build on these two: the first ends what it began on
 * every path, the second hands out statements that are reset after use. Error texts come from the
 * connection's most recent call, so they are fetched before anything else runs on it.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace korvexa::db::sql {
namespace {

// The words carry their article because callers place them straight after "found ". NULL is the
// one storage class left for the default branch.
std::string_view storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_TEXT:
      return "a text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "NULL";
  }
}

}  // namespace

// ---- Statement ----

Statement::~Statement() {
  // Finalizing a null handle does nothing, so default-made and moved-from statements need no
  // check.
  sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Error Statement::error() const {
  return Error{sqlite3_errmsg(db_)};
}

// Builds texts such as "column size: expected an integer, found NULL". The column number stands in
// when SQLite gives no name.
Error Statement::conversion(int col, std::string_view what) const {
  const char* name = sqlite3_column_name(stmt_, col);
  std::string text = "column ";
  text += name ? name : std::to_string(col);
  text += ": ";
  text += what;
  return Error{std::move(text)};
}

Result<> Statement::bind(int i, std::int64_t v) {
  if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) return fail(error());
  return {};
}

Result<> Statement::bind(int i, double v) {
  if (sqlite3_bind_double(stmt_, i, v) != SQLITE_OK) return fail(error());
  return {};
}

Result<> Statement::bind(int i, std::string_view v) {
  // An empty view may have no data pointer; SQLite would bind that as NULL.
  if (sqlite3_bind_text64(stmt_, i, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK)
    return fail(error());
  return {};
}

Result<> Statement::bind(int i, std::span<const std::uint8_t> blob) {
  // A zero-length blob still binds as a BLOB, not as NULL.
  if (sqlite3_bind_blob64(stmt_, i, blob.empty() ? "" : static_cast<const void*>(blob.data()),
                          blob.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    return fail(error());
  return {};
}

Result<> Statement::bind(int i, std::nullopt_t) {
  if (sqlite3_bind_null(stmt_, i) != SQLITE_OK) return fail(error());
  return {};
}

Result<bool> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    // A busy database lands here too, as a failure and not as the end of the rows.
    default:
      return fail(error());
  }
}

Result<> Statement::run() {
  while (KX_TRY(step())) {
  }
  return {};
}

void Statement::reset() {
  // The result is ignored because sqlite3_reset repeats the error of the last step, which step has
  // already returned. It leaves bound values in place, hence the separate clearing.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

Result<std::string> Statement::text(int col) const {
  // The type is read before the value, since sqlite3_column_text may convert the value and the
  // type is undefined after that.
  const int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_TEXT)
    return fail(
        conversion(col, std::string("expected a text, found ") + std::string(storage_class(type))));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Taking the length from SQLite keeps any NUL characters inside the text. It is asked for after
  // the text call, so it counts the bytes of that same UTF-8 form.
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::optional<std::string>> Statement::opt_text(int col) const {
  if (is_null(col)) return std::optional<std::string>();
  return KX_TRY(text(col));
}

Result<std::int64_t> Statement::int64(int col) const {
  const int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_INTEGER)
    return fail(conversion(
        col, std::string("expected an integer, found ") + std::string(storage_class(type))));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<std::int64_t>> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::optional<std::int64_t>();
  return KX_TRY(int64(col));
}

Result<std::uint32_t> Statement::uint32(int col) const {
  const std::int64_t v = KX_TRY(int64(col));
  // 4294967295 passes; -1 and 4294967296 fail, where a bare cast would wrap them to other
  // valid-looking numbers.
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
    return fail(conversion(col, std::to_string(v) + " is out of the unsigned 32-bit range"));
  return static_cast<std::uint32_t>(v);
}

Result<std::uint64_t> Statement::uint64(int col) const {
  // No range check: a stored -1 reads as 18446744073709551615, the value that bind turned into -1.
  return static_cast<std::uint64_t>(KX_TRY(int64(col)));
}

Result<double> Statement::real(int col) const {
  const int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
    return fail(
        conversion(col, std::string("expected a real, found ") + std::string(storage_class(type))));
  return sqlite3_column_double(stmt_, col);
}

Result<bool> Statement::flag(int col) const {
  return KX_TRY(int64(col)) != 0;
}

std::optional<std::vector<std::uint8_t>> Statement::blob(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  // SQLite returns a null pointer for a zero-length blob. It becomes an empty vector, so callers
  // can tell it from the nullopt of a wrong type.
  if (!p) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(p, p + n);
}

// ---- Connection ----

Result<Connection> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed
    // after the message is read. The handle is null only when SQLite could not allocate it, and
    // then the code alone gives the text.
    Error e{db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  // Results may now be finer codes than the basic ones. The checks in this layer compare only with
  // OK, ROW and DONE, which stay the same.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::~Connection() {
  // The v2 form puts off the real close until the remaining statements are finalized, so a
  // Statement may be destroyed after its Connection.
  sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Error Connection::error() const {
  return Error{sqlite3_errmsg(db_)};
}

Result<> Connection::busy_timeout(int ms) {
  if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) return fail(error());
  return {};
}

// Stops at the first failing statement. Those before it keep their effect unless the caller has a
// transaction open around the batch.
Result<> Connection::exec(const std::string& batch) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, batch.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e{msg ? msg : sqlite3_errmsg(db_)};
    // SQLite allocated this message, so it is released with SQLite's own function, after the Error
    // is built from it.
    sqlite3_free(msg);
    return fail(std::move(e));
  }
  return {};
}

// Compiles only the first statement in the text and ignores what follows; batches go through exec.
// The length is passed along, so the view needs no closing NUL.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error());
  }
  return Statement(stmt, db_);
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
  // Inside an open transaction this is a part of it: the outer one commits
  // or rolls back the whole.
  if (conn.in_transaction()) return Transaction(nullptr);
  // DEFERRED takes no lock yet, so a busy error can first appear at a later read, write or commit.
  KX_TRY(conn.exec("BEGIN DEFERRED"));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  rollback();
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

Result<> Transaction::commit() {
  // Clearing the pointer first disarms the destructor whatever COMMIT returns, and makes a second
  // commit a successful no-op.
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return Result<>();  // a part of an outer transaction
  auto r = conn->exec("COMMIT");
  // A COMMIT refused as busy leaves the transaction open. Without this rollback the next begin
  // would join it as an inner part, and its commit would write nothing. The caller still gets the
  // COMMIT error.
  if (!r && conn->in_transaction()) (void)conn->exec("ROLLBACK");
  return r;
}

void Transaction::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn && conn->in_transaction()) (void)conn->exec("ROLLBACK");
}

// ---- StatementCache ----

Result<StatementCache::Lease> StatementCache::get(Connection& conn, std::string_view sql) {
  ++clock_;
  for (auto& e : entries_) {
    if (e->sql == sql) {
      e->used = clock_;
      // The lease refers to the cached statement itself, so two live leases for the same SQL would
      // share bindings and position. End one before asking for the same text again.
      return Lease(e->st);
    }
  }
  // Prepared before anything is evicted, so SQL that fails to compile leaves the cached statements
  // as they were.
  Statement st = KX_TRY(conn.prepare(sql));
  if (entries_.size() >= capacity_) {
    // With two slots last used at 5 and 3, the one at 3 goes. Its statement is destroyed, so a
    // lease must not be held across calls that could evict its entry.
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a->used < b->used; });
    entries_.erase(oldest);
  }
  entries_.push_back(std::make_unique<Entry>(Entry{std::string(sql), std::move(st), clock_}));
  return Lease(entries_.back()->st);
}

}  // namespace korvexa::db::sql
