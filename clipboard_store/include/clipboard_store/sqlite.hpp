// A small RAII layer over one SQLCipher connection: connection, prepared statement and a
// transaction guard. Every failure is a clipboard_core::Error whose message is the engine's own
// text (sqlite3_errmsg), or this layer's read error for a column of the wrong type.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard_core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace clipboard_store::sql {

using clipboard_core::Result;
using clipboard_core::Status;

// The text of the error a query gives when it must return a row and returns none.
inline constexpr std::string_view kNoRowsMessage = "Query returned no rows";
// What every call on a closed connection fails with.
inline constexpr std::string_view kClosedMessage = "the history database is closed";

struct Blob {
  std::span<const std::uint8_t> bytes;
};

// A NULL parameter.
struct Null {};

class Connection;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQL text (?1, ?2, ...).
  Status bind(int index, std::int64_t value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Status bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  Status bind(int index, int value) { return bind(index, std::int64_t{value}); }
  Status bind(int index, Blob value);
  Status bind(int index, Null);
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, Null{});
    return bind(index, *value);
  }

  // Binds every argument in order, starting at ?1.
  template <class... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status;
    ((status.ok() ? (status = bind(++index, args), 0) : 0), ...);
    return status;
  }

  // Advances to the next row: true when a row is available, false when the statement is done.
  Result<bool> step();
  // Steps until done, ignoring any rows (for statements such as PRAGMA assignments).
  Status run();
  Status reset();

  int column_count() const;
  bool is_null(int column) const;
  // Typed column reads (0-based). A column whose stored type does not fit fails with this
  // layer's read error naming the column; text that is not valid UTF-8 is repaired, never fatal.
  Result<std::int64_t> int64(int column) const;
  Result<std::optional<std::int64_t>> optional_int64(int column) const;
  // Integers that must fit an unsigned field; a value out of range is a read error.
  Result<std::uint32_t> uint32(int column) const;
  Result<std::uint64_t> uint64(int column) const;
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  // The stored bytes of a text column exactly, for binding them back into a later statement.
  Result<std::string> raw_text(int column) const;
  Result<std::vector<std::uint8_t>> blob(int column) const;

  // Steps through every remaining row, collecting the text of its first column (repaired, or
  // the exact stored bytes when `raw`).
  Result<std::vector<std::string>> first_column_texts(bool raw = false);

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  clipboard_core::Error engine_error() const;
  clipboard_core::Error type_error(int column, const char* wanted) const;
  clipboard_core::Error range_error(int column, std::int64_t value) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // sqlite3_open_v2 with the given flags. A failure carries the engine's text.
  static Result<Connection> open(const std::string& path, int flags);

  Result<Statement> prepare(std::string_view sql);
  // Runs a batch of statements (sqlite3_exec) without parameters.
  Status exec_batch(const std::string& sql);

  // Prepares, binds and steps to the end; answers the number of rows changed.
  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return stmt.error();
    if (auto bound = stmt->bind_all(args...); !bound) return bound.error();
    if (auto done = stmt->run(); !done) return done.error();
    return changes();
  }

  // Prepares and binds a query, then steps to its first row. Fails with ErrorCode::kNoRows
  // (and kNoRowsMessage) when it has none.
  template <class... Args>
  Result<Statement> query_row(std::string_view sql, const Args&... args) {
    auto stmt = query(sql, args...);
    if (!stmt) return stmt.error();
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return clipboard_core::fail(clipboard_core::ErrorCode::kNoRows, std::string(kNoRowsMessage));
    return std::move(stmt.value());
  }

  // The first column of the first row of a query as a truth value (EXISTS(...) and the like).
  template <class... Args>
  Result<bool> query_flag(std::string_view sql, const Args&... args) {
    auto row = query_row(sql, args...);
    if (!row) return row.error();
    auto value = row->int64(0);
    if (!value) return value.error();
    return *value != 0;
  }

  // The first column of every row of a query, as texts.
  template <class... Args>
  Result<std::vector<std::string>> texts(std::string_view sql, const Args&... args) {
    auto stmt = query(sql, args...);
    if (!stmt) return stmt.error();
    return stmt->first_column_texts();
  }

  // Prepares and binds a statement, ready for step().
  template <class... Args>
  Result<Statement> query(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return stmt.error();
    if (auto bound = stmt->bind_all(args...); !bound) return bound.error();
    return std::move(stmt.value());
  }

  std::int64_t changes() const;
  bool autocommit() const;
  Status busy_timeout(int milliseconds);
  // The engine's text for the connection's last error.
  std::string error_message() const;
  // Closes the connection (at once, or when its last statement is finalised); every later
  // call fails with kClosedMessage.
  void close();

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// "BEGIN IMMEDIATE" on construction through begin(): the write lock is taken before the first
// read, so a transaction that reads and then writes waits out the busy timeout while another
// connection writes, where a deferred one would fail at once on its stale snapshot. The
// destructor issues "ROLLBACK" when the guard was not committed and the connection is still
// inside a transaction (an error may already have ended it). Begun inside a caller's
// transaction it is a savepoint instead: commit releases it into the caller's, rollback undoes
// only its own changes.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& db);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  void rollback();

 private:
  Transaction(Connection* db, bool nested) : db_(db), nested_(nested) {}
  Connection* db_;
  bool nested_ = false;
};

}  // namespace clipboard_store::sql
