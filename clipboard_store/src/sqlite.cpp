/*
 * Wraps SQLite handles in owning objects and turns return codes into Result and Status values. A
 * Connection prepares Statements; a Statement is bound, stepped, and then read by column, where a
 * value of the wrong storage class is an error and not a silent conversion. A Transaction begins
 * on a Connection, becomes a savepoint when one is already open, and rolls back on destruction
 * unless commit succeeded. It keeps the address of the Connection object, which therefore must
 * stay in place until the transaction ends.
 */
#include "clipboard_store/sqlite.hpp"

#include <sqlite3.h>

#include <limits>
#include <string>
#include <utility>

#include "clipboard_core/utf8.hpp"
#include "clipboard_store/locked_heap.hpp"

namespace clipboard_store::sql {

using clipboard_core::Error;
using clipboard_core::fail;

namespace {

// The store tells a full disk and a refused file apart from other faults by these codes.
clipboard_core::ErrorCode engine_code(int rc) {
  // The low byte of an extended result code is its primary code: SQLITE_IOERR_READ, 266, masks to
  // SQLITE_IOERR, 10.
  switch (rc & 0xff) {
    case SQLITE_FULL: return clipboard_core::ErrorCode::kNoSpace;
    case SQLITE_READONLY: return clipboard_core::ErrorCode::kReadOnly;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_IOERR: return clipboard_core::ErrorCode::kNoAccess;
    default: return clipboard_core::ErrorCode::kOther;
  }
}

// SQLite keeps only the error of the latest call on a connection, so this has to run before any
// further call on the same handle.
Error error_of(sqlite3* db) {
  if (db == nullptr) return fail("out of memory");
  return fail(engine_code(sqlite3_errcode(db)), sqlite3_errmsg(db));
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalized first, or it would leak; the self-assignment test
    // keeps it from finalizing the one it is about to keep.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Error Statement::engine_error() const { return error_of(db_); }

Error Statement::type_error(int column, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return fail(std::string("Invalid column type ") + type_name(sqlite3_column_type(stmt_, column)) +
              " at index: " + std::to_string(column) + ", name: " + (name ? name : "?") + " (expected " + wanted + ")");
}

Error Statement::range_error(int column, std::int64_t value) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return fail("Integer " + std::to_string(value) + " out of range at index: " + std::to_string(column) +
              ", name: " + (name ? name : "?"));
}

// Parameters are numbered from 1, while the column readers below count from 0.
Status Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return engine_error();
  return {};
}

Status Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the statement is stepped.
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return engine_error();
  }
  return {};
}

Status Statement::bind(int index, Blob value) {
  // A zero-length blob must still be a blob, not NULL: sqlite3_bind_zeroblob gives that.
  int rc = value.bytes.empty()
               ? sqlite3_bind_zeroblob(stmt_, index, 0)
               : sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return engine_error();
  return {};
}

Status Statement::bind(int index, Null) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return engine_error();
  return {};
}

// True means a row is ready to read, false that the statement has finished. Column values belong
// to the current row and must be read before the next step.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return engine_error();
}

// Steps to the end and drops any rows on the way; callers that want the rows use step.
Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

Status Statement::reset() {
  // The return value is ignored because sqlite3_reset only repeats the error that the last step
  // already reported. Clearing then sets every parameter to NULL, so all values must be bound
  // again before the next run.
  sqlite3_reset(stmt_);
  if (sqlite3_clear_bindings(stmt_) != SQLITE_OK) return engine_error();
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Result<std::int64_t> Statement::int64(int column) const {
  // SQLite would convert a text or NULL to a number, such as NULL to 0; the check reports it
  // instead.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return type_error(column, "Integer");
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::uint32_t> Statement::uint32(int column) const {
  auto value = int64(column);
  if (!value) return value.error();
  // 4294967295 is the largest value accepted; 4294967296 or -1 gives a range error instead of
  // wrapping.
  if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) return range_error(column, *value);
  return static_cast<std::uint32_t>(*value);
}

Result<std::uint64_t> Statement::uint64(int column) const {
  auto value = int64(column);
  if (!value) return value.error();
  // Only negatives can be out of range, as every non-negative signed 64-bit value fits.
  if (*value < 0) return range_error(column, *value);
  return static_cast<std::uint64_t>(*value);
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int column) const {
  // Only NULL becomes an empty optional; a text or blob in the column is still a type error.
  if (is_null(column)) return std::optional<std::int64_t>{};
  auto value = int64(column);
  if (!value) return value.error();
  return std::optional<std::int64_t>{*value};
}

Result<std::string> Statement::raw_text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return type_error(column, "Text");
  // The text is fetched before its size, so that the size is that of the UTF-8 form. Building the
  // string with that size also keeps any NUL bytes inside it.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
}

Result<std::string> Statement::text(int column) const {
  auto raw = raw_text(column);
  if (!raw) return raw;
  // Old files or other writers may hold invalid UTF-8; a read repairs it instead of failing.
  if (clipboard_core::is_valid_utf8(*raw)) return raw;
  return clipboard_core::repair_utf8(*raw);
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>{};
  auto value = text(column);
  if (!value) return value.error();
  return std::optional<std::string>{std::move(value.value())};
}

Result<std::vector<std::uint8_t>> Statement::blob(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_BLOB) return type_error(column, "Blob");
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob, which is a valid empty value here.
  if (data == nullptr || size <= 0) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(data, data + size);
}

// Runs the statement to its end and ignores further columns. One NULL or non-text value fails the
// whole call, and the texts gathered so far are dropped.
Result<std::vector<std::string>> Statement::first_column_texts(bool raw) {
  std::vector<std::string> values;
  for (;;) {
    auto row = step();
    if (!row) return row.error();
    if (!*row) return values;
    auto value = raw ? raw_text(0) : text(0);
    if (!value) return value.error();
    values.push_back(std::move(value.value()));
  }
}

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // With statements still open, sqlite3_close_v2 defers the real close until the last is
  // finalized, so a Statement may be destroyed after its Connection.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  // Before the engine's first initialisation, which the first open performs.
  locked_heap::install();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the error message and needs
    // closing; the message is copied out before the close.
    Error error = db != nullptr ? error_of(db) : fail(engine_code(rc), sqlite3_errstr(rc));
    if (db != nullptr) sqlite3_close_v2(db);
    return error;
  }
  sqlite3_extended_result_codes(db, 0);
  return Connection(db);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return fail(std::string(kClosedMessage));
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the view needs no terminating NUL. Only the first statement of the
  // text is compiled; scripts go through exec_batch.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return error_of(db_);
  }
  // Blank text or a lone comment compiles without error but gives no statement.
  if (stmt == nullptr) return fail("empty SQL statement");
  return Statement(stmt, db_);
}

// Stops at the first statement that fails. Those before it keep their effect unless the script or
// the caller has a transaction around them.
Status Connection::exec_batch(const std::string& sql) {
  if (db_ == nullptr) return fail(std::string(kClosedMessage));
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // Copied before the buffer is freed; sqlite3_free accepts the null left when SQLite gave no
    // message.
    std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return fail(engine_code(rc), std::move(text));
  }
  return {};
}

// Rows touched by the latest INSERT, UPDATE or DELETE; a SELECT run after it does not reset the
// number.
std::int64_t Connection::changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

// A closed connection counts as having no transaction, so a rollback sends it no SQL.
bool Connection::autocommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }

Status Connection::busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return error_of(db_);
  return {};
}

std::string Connection::error_message() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : std::string(kClosedMessage);
}

void Connection::close() {
  // The member is cleared as the handle is handed over, so a second close and the destructor do
  // nothing.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& db) {
  // Autocommit is off exactly while a transaction is open, and SQLite refuses a BEGIN inside one,
  // hence the savepoint. BEGIN IMMEDIATE takes the write lock now, so a busy database shows here
  // and not at a later write.
  const bool nested = !db.autocommit();
  if (auto status = db.exec_batch(nested ? "SAVEPOINT store_tx" : "BEGIN IMMEDIATE"); !status) {
    return status.error();
  }
  return Transaction(&db, nested);
}

Transaction::Transaction(Transaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), nested_(other.nested_) {}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (db_ == nullptr) return fail("transaction already finished");
  // Releasing a nested savepoint only merges its changes into the outer transaction, which can
  // still undo them. The shared name works at any depth, since SQLite picks the most recent
  // savepoint that bears it.
  auto status = db_->exec_batch(nested_ ? "RELEASE store_tx" : "COMMIT");
  if (status) db_ = nullptr;  // on failure the destructor still rolls back
  return status;
}

void Transaction::rollback() {
  if (db_ == nullptr) return;
  if (!db_->autocommit()) {
    // An error that ended the caller's transaction also took the savepoint with it.
    (void)db_->exec_batch(nested_ ? "ROLLBACK TO store_tx; RELEASE store_tx" : "ROLLBACK");
  }
  db_ = nullptr;
}

}  // namespace clipboard_store::sql
