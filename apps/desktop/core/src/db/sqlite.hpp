#pragma once
// A thin RAII layer over the sqlite3 C API, used only inside the store: one
// connection, prepared statements with typed binding and strict column
// reading, a transaction guard and a small statement cache. Every error
// carries SQLite's own message, or says which column could not be converted.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace korvexa::db::sql {

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1 (?1, ?2, ...). Texts and blobs are copied.
  [[nodiscard]] Result<> bind(int i, std::int64_t v);
  [[nodiscard]] Result<> bind(int i, double v);
  [[nodiscard]] Result<> bind(int i, std::string_view v);
  [[nodiscard]] Result<> bind(int i, std::span<const std::uint8_t> blob);
  [[nodiscard]] Result<> bind(int i, std::nullopt_t);
  [[nodiscard]] Result<> bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  [[nodiscard]] Result<> bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  [[nodiscard]] Result<> bind(int i, bool v) { return bind(i, std::int64_t{v ? 1 : 0}); }
  // Unsigned 64-bit values are stored as their two's-complement bit pattern,
  // so every value reads back unchanged.
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t>)
      [[nodiscard]] Result<> bind(int i, T v) {
    return bind(i, static_cast<std::int64_t>(v));
  }
  template <class T>
  [[nodiscard]] Result<> bind(int i, const std::optional<T>& v) {
    if (!v) return bind(i, std::nullopt);
    return bind(i, *v);
  }

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A>
  [[nodiscard]] Result<> bind_all(const A&... args) {
    int i = 0;
    Result<> r;
    (void)((r = bind(++i, args), r.has_value()) && ...);
    return r;
  }

  // True when a row is ready, false when the statement has finished.
  [[nodiscard]] Result<bool> step();
  // Steps to the end; rows, if any, are skipped.
  [[nodiscard]] Result<> run();
  // Makes the statement ready for new bindings.
  void reset();

  // Strict readers: NULL where a value is required, or a value of another
  // storage class, fails with a conversion error naming the column.
  [[nodiscard]] bool is_null(int col) const;
  [[nodiscard]] Result<std::string> text(int col) const;
  [[nodiscard]] Result<std::optional<std::string>> opt_text(int col) const;
  [[nodiscard]] Result<std::int64_t> int64(int col) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> opt_int64(int col) const;
  [[nodiscard]] Result<std::uint32_t> uint32(int col) const;
  [[nodiscard]] Result<std::uint64_t> uint64(int col) const;  // bit pattern of the stored integer
  [[nodiscard]] Result<double> real(int col) const;           // an integer is widened
  [[nodiscard]] Result<bool> flag(int col) const;             // non-zero is true
  // A BLOB column; none when the value is of another storage class.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> blob(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  [[nodiscard]] Error conversion(int col, std::string_view what) const;
  [[nodiscard]] Error error() const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Connection {
 public:
  // Read-write, created when missing, URI names allowed, without SQLite's
  // own mutex: the caller serialises every use of the connection.
  [[nodiscard]] static Result<Connection> open(const std::string& path);

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] Result<> busy_timeout(int ms);
  // Runs the statements of a batch one after another; rows are ignored.
  [[nodiscard]] Result<> exec(const std::string& batch);
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // True while an explicit transaction is open.
  [[nodiscard]] bool in_transaction() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  [[nodiscard]] Error error() const;

  sqlite3* db_ = nullptr;
};

// "BEGIN DEFERRED" on creation; "ROLLBACK" when dropped without a successful
// commit, issued only while the connection is still inside the transaction
// (a failed COMMIT can already have ended it) and with its error ignored.
// Begun while another transaction is open, it is a part of that one: its
// commit does nothing and the outer transaction decides.
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(Connection& conn);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  [[nodiscard]] Result<> commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  void rollback();

  Connection* conn_ = nullptr;
};

// Prepared statements kept for reuse, keyed by their SQL text; the least
// recently used one is finalised when the cache is full.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}

  // A statement ready for binding; it is reset when the lease ends.
  class Lease {
   public:
    explicit Lease(Statement& st) : st_(&st) {}
    ~Lease() {
      if (st_) st_->reset();
    }
    Lease(Lease&& other) noexcept : st_(other.st_) { other.st_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Statement* operator->() const { return st_; }
    Statement& operator*() const { return *st_; }

   private:
    Statement* st_;
  };

  [[nodiscard]] Result<Lease> get(Connection& conn, std::string_view sql);
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string sql;
    Statement st;
    std::uint64_t used = 0;
  };
  std::size_t capacity_;
  std::uint64_t clock_ = 0;
  std::vector<std::unique_ptr<Entry>> entries_;  // stable addresses for leases
};

}  // namespace korvexa::db::sql
