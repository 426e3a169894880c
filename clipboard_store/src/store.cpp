// Opening the history database, the stored settings, sync values and the retention pass.
#include "clipboard_store/store.hpp"

#include <openssl/crypto.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <string>

#include "clipboard_store/shared.hpp"
#include "clipboard_store/short_terms.hpp"
#include "rowid_set.hpp"
#include "schema.hpp"

namespace clipboard_store {

using clipboard_core::fail;
using clipboard_core::Settings;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
// A soft-deleted record stays this long, so its deletion can still be undone.
constexpr std::int64_t kUndoWindowMs = 10'000;

// The raw-key literal x'<64 hex digits>' in a buffer that is zero-filled on every way out.
class KeyLiteral {
 public:
  static constexpr std::size_t kSize = 67;

  explicit KeyLiteral(std::span<const std::uint8_t, 32> key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    text_[0] = 'x';
    text_[1] = '\'';
    for (std::size_t i = 0; i < key.size(); ++i) {
      text_[2 + 2 * i] = kDigits[key[i] >> 4];
      text_[3 + 2 * i] = kDigits[key[i] & 0x0f];
    }
    text_[kSize - 1] = '\'';
  }
  ~KeyLiteral() { OPENSSL_cleanse(text_.data(), text_.size()); }
  KeyLiteral(const KeyLiteral&) = delete;
  KeyLiteral& operator=(const KeyLiteral&) = delete;

  const char* data() const { return text_.data(); }
  int size() const { return static_cast<int>(text_.size()); }

 private:
  std::array<char, kSize> text_{};
};

Status run_pragma(sql::Connection& db, const char* statement) {
  auto stmt = db.prepare(statement);
  if (!stmt) return stmt.error();
  return stmt->run();
}

Result<std::int64_t> user_version(sql::Connection& db) {
  auto row = db.query_row("PRAGMA user_version");
  if (!row) return row.error();
  return row->int64(0);
}

// Whether closing the connection may fold the -wal into the file. Off until the key has been
// proved right: a refused file (wrong key, another installation's, plaintext) is left exactly as
// it was, instead of having frames we could not read copied over its pages.
void checkpoint_on_close(sql::Connection& db, bool allowed) {
  sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, allowed ? 0 : 1, nullptr);
}

// The full-text tables, whose segments the retention chunks merge.
constexpr std::array<const char*, 5> kFullTextTables = {"items_fts", "ocr_fts", "search_short", "search_trigram",
                                                        "search_long"};
// Pages of merge work each full-text table may do in one retention chunk: small enough for
// the chunk's time budget, and more than a chunk's own writes add, so the index stays compact.
constexpr int kMergePages = 16;

// FTS5 merges segments inside whichever commit fills a level; with automatic merging off, the
// retention chunks do that work in bounded steps instead (a setting stored in the file).
// The indexes of our own never rewrite a segment only for its deleted rows: a merge step
// ends only between terms, so rewriting a large segment wrote a common term's whole entry list
// in one chunk (500-900 pages, 30-50 ms at 100,000 records, and growing with the history).
// Deleted rows are dropped when their segment is merged with its level, and until then a
// search reads no more than it did before they were deleted.
Status set_merge_policy(sql::Connection& db) {
  std::string batch = "BEGIN;";
  for (const char* table : kFullTextTables) {
    batch += std::string("INSERT INTO ") + table + "(" + table + ",rank) VALUES('automerge',0);";
  }
  for (const char* table : {"search_short", "search_trigram", "search_long"}) {
    batch += std::string("INSERT INTO ") + table + "(" + table + ",rank) VALUES('deletemerge',0);";
  }
  return db.exec_batch(batch + "COMMIT;");
}

Status merge_full_text(sql::Connection& db) {
  for (const char* table : kFullTextTables) {
    auto merged =
        db.execute(std::string("INSERT INTO ") + table + "(" + table + ",rank) VALUES('merge',?1)", kMergePages);
    if (!merged) return merged.error();
  }
  return {};
}

// While a chunk commits, the connection does not checkpoint on its own, and the commit does not
// wait for the disk: a chunk lost to a power cut is only done again by the next pass, and the
// transaction stays atomic. Once the chunks have grown the -wal past SQLite's usual threshold,
// the pass says a checkpoint is due; the caller runs it after the chunk, outside the store.
class ChunkCommit {
 public:
  // SQLite's default threshold, which every other write keeps.
  static constexpr int kAutoCheckpointPages = 1000;

  ChunkCommit(sql::Connection& db, bool& checkpoint_due) : db_(db), checkpoint_due_(checkpoint_due) {
    checkpoint_due_ = false;
    if (db_.handle() == nullptr) return;
    sqlite3_wal_hook(db_.handle(), &ChunkCommit::committed, this);
    if (auto level = db_.query_row("PRAGMA synchronous"); level) {
      if (auto value = level->int64(0); value) synchronous_ = *value;
    }
    (void)db_.exec_batch("PRAGMA synchronous = NORMAL");
  }
  ~ChunkCommit() {
    if (db_.handle() == nullptr) return;
    (void)db_.exec_batch("PRAGMA synchronous = " + std::to_string(synchronous_));
    checkpoint_due_ = wal_frames_ >= kAutoCheckpointPages;
    sqlite3_wal_autocheckpoint(db_.handle(), kAutoCheckpointPages);
  }
  ChunkCommit(const ChunkCommit&) = delete;
  ChunkCommit& operator=(const ChunkCommit&) = delete;

 private:
  static int committed(void* self, sqlite3*, const char*, int frames) {
    static_cast<ChunkCommit*>(self)->wal_frames_ = frames;
    return SQLITE_OK;
  }

  sql::Connection& db_;
  bool& checkpoint_due_;
  std::int64_t synchronous_ = 2;  // FULL, SQLite's own default
  int wal_frames_ = 0;
};

// Frames copied by a passive checkpoint; SQLITE_BUSY (a checkpoint already running on another
// connection) copies none and is no failure.
Result<std::int64_t> passive_checkpoint(sql::Connection& db) {
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied);
  if (rc == SQLITE_BUSY) return std::int64_t{0};
  if (rc != SQLITE_OK) return fail(db.error_message());
  return std::int64_t{copied < 0 ? 0 : copied};
}

// A second connection to the file, keyed like the store's, that only checkpoints. Its first
// read opens the -wal (a connection that has read nothing has no -wal to checkpoint); it never
// checkpoints at close, which is the store's own connection's job.
Result<sql::Connection> open_checkpoint_connection(const std::string& path, std::span<const std::uint8_t, 32> key) {
  auto opened = sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!opened) return opened.error();
  sql::Connection db = std::move(opened.value());
  checkpoint_on_close(db, false);
  {
    KeyLiteral literal(key);
    if (sqlite3_key_v2(db.handle(), "main", literal.data(), literal.size()) != SQLITE_OK) {
      return fail(db.error_message());
    }
  }
  if (auto status = db.busy_timeout(3000); !status) return status.error();
  for (const char* pragma : {"PRAGMA cipher_memory_security = 'ON'", "PRAGMA cache_size = 16"}) {
    if (auto status = run_pragma(db, pragma); !status) return status.error();
  }
  if (auto read = db.query_row("SELECT count(*) FROM sqlite_schema"); !read) return read.error();
  return db;
}

// An older version or a copied file may have left the history readable by others; SQLite gives
// a new -wal and -shm the mode of the file, so the file is mended before it is opened. A file
// this user cannot change keeps its mode: opening it then fails or succeeds on its own terms.
void restrict_to_owner(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) (void)::chmod((path + suffix).c_str(), 0600);
}

// A write refused for want of space or of write access, which reads do not need.
bool cannot_write(const clipboard_core::Error& error) {
  return error.code == clipboard_core::ErrorCode::kNoSpace || error.code == clipboard_core::ErrorCode::kReadOnly;
}

}  // namespace

OpenFault open_fault(const clipboard_core::Error& error) {
  switch (error.code) {
    case clipboard_core::ErrorCode::kNoSpace: return OpenFault::kNoSpace;
    case clipboard_core::ErrorCode::kReadOnly:
    case clipboard_core::ErrorCode::kNoAccess: return OpenFault::kNoAccess;
    default: return OpenFault::kOther;
  }
}

Result<Store> Store::open(const std::string& path, std::span<const std::uint8_t, 32> key,
                          const clipboard_core::Clock& clock) {
  restrict_to_owner(path);
  // 1. Read-write, create, URI names, no mutex (0x8046).
  auto opened =
      sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!opened) return opened.error();
  sql::Connection db = std::move(opened.value());
  checkpoint_on_close(db, false);
  // Room in the connection's own small-allocation pool for the statements the store keeps
  // prepared (the capture's compiles every trigger on the records): allocations past the pool
  // go to the locked-memory allocator, a system call each.
  sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_LOOKASIDE, nullptr, 256, 4096);

  // 2-3. Key the connection before any other statement; the literal is wiped when it leaves
  // this block, and the engine's error text never contains it.
  {
    KeyLiteral literal(key);
    if (sqlite3_key_v2(db.handle(), "main", literal.data(), literal.size()) != SQLITE_OK) {
      return fail(db.error_message());
    }
  }

  // 4. A build without the cipher answers the unknown pragma with no row.
  {
    auto stmt = db.prepare("PRAGMA cipher_version");
    if (!stmt) return fail(std::string(kPlaintextRefused));
    auto row = stmt->step();
    if (!row || !*row || sqlite3_column_type(stmt->handle(), 0) != SQLITE_TEXT) {
      return fail(std::string(kPlaintextRefused));
    }
    auto version = stmt->text(0);
    if (!version) return fail(std::string(kPlaintextRefused));
    if (version->empty()) return fail(std::string(kCipherUnavailable));
  }

  // 6, before the first read: another connection reading the file during start-up (a backup,
  // a second tool) must make the first statements wait, not fail with "database is locked".
  if (auto status = db.busy_timeout(3000); !status) return status.error();
  // 5. The first read of the file happens here: a wrong key fails with the engine's text.
  for (const char* pragma : {"PRAGMA cipher_memory_security = 'ON'", "PRAGMA foreign_keys = 'ON'",
                             "PRAGMA temp_store = 'MEMORY'", "PRAGMA journal_mode = 'WAL'"}) {
    if (auto status = run_pragma(db, pragma); !status) return status.error();
  }
  // The search indexes' tokenizers, before the schema and its triggers are used.
  if (auto status = sql::register_like_tokenizers(db.handle()); !status) return status.error();
  if (auto status = register_rowid_set_function(db.handle()); !status) return status.error();
  // A page cache that holds the indexes of a large history: every page read past it is
  // decrypted again, which made counts and facets over 100,000 records cost tens of ms.
  if (auto status = run_pragma(db, "PRAGMA cache_size = -65536"); !status) return status.error();
  // 7.
  auto version = user_version(db);
  if (!version) return version.error();
  if (*version > kSchemaVersion) return fail(std::string(kNewerVersion));
  // The key has read the file, and the file is ours to change.
  checkpoint_on_close(db, true);
  // 8. A file of the current layout has every object already, so its script writes nothing.
  if (auto status = apply_schema(db); !status) return status.error();
  std::optional<clipboard_core::Error> upkeep_error;
  if (auto status = set_merge_policy(db); !status) {
    if (!cannot_write(status.error())) return status.error();
    upkeep_error = status.error();
  }

  Store store(std::move(db), clock);
  store.upkeep_error_ = std::move(upkeep_error);
  auto checkpoint_db = open_checkpoint_connection(path, key);
  if (!checkpoint_db) return checkpoint_db.error();
  store.checkpointer_ = CheckpointerHold(std::make_shared<WalCheckpointer>(std::move(checkpoint_db.value())));
  // 9.
  if (*version < 9) {
    if (auto status = store.migrate_text_dedup(); !status) return status.error();
  }
  // 10. Only a change is written: a full disk must not keep a current file from opening.
  if (*version != kSchemaVersion) {
    if (auto status = run_pragma(store.db_, "PRAGMA user_version = 10"); !status) {
      return status.error();
    }
  }
  // 11. The capture thread's maintenance runs the pass again once space allows.
  if (auto pass = store.maintain(); !pass) {
    if (!cannot_write(pass.error())) return pass.error();
    if (!store.upkeep_error_) store.upkeep_error_ = pass.error();
  }
  // 12.
  return store;
}

Result<std::string> Store::id_for_fingerprint(std::string_view fingerprint) {
  auto row = db_.query_row("SELECT id FROM items WHERE fingerprint=?1", fingerprint);
  if (!row) return row.error();
  return row->text(0);
}

Result<Settings> Store::settings() {
  auto stmt = db_.query("SELECT json FROM settings WHERE id=1");
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return Settings::defaults();
  auto text = stmt->text(0);
  if (!text) return text.error();
  return clipboard_core::parse_json<Settings>(*text);
}

Status Store::save_settings(const Settings& settings) {
  auto saved =
      db_.execute("INSERT INTO settings(id,json) VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET json=excluded.json",
                  clipboard_core::write_json(settings));
  if (!saved) return saved.error();
  return {};
}

Status Store::set_sync_value(std::string_view key, std::string_view value) {
  auto saved = db_.execute(
      "INSERT INTO sync_state(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value",
      key, value);
  if (!saved) return saved.error();
  return {};
}

Result<std::int64_t> WalCheckpointer::passive() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_.handle() == nullptr) return std::int64_t{0};
  return passive_checkpoint(db_);
}

void WalCheckpointer::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  db_.close();
}

void Store::close() {
  checkpointer_.close();
  if (statements_) statements_->clear();
  db_.close();
}

// ---- retention ----

Result<std::uint64_t> Store::maintain() {
  MaintainPass pass;
  while (!pass.done()) {
    if (auto status = maintain_chunk(pass); !status) return status.error();
    // Nobody waits on this store while it runs a whole pass: the checkpoint may run here.
    if (pass.checkpoint_due()) (void)passive_checkpoint(db_);
  }
  return pass.changed();
}

Status Store::maintain_chunk(MaintainPass& pass, std::size_t rows) {
  using Phase = MaintainPass::Phase;
  if (pass.done()) return {};
  const auto limit = static_cast<std::int64_t>(rows == 0 ? 1 : rows);
  if (pass.phase_ == Phase::kStart) {
    auto current = settings();
    if (!current) return current.error();
    pass.now_ = now_ms();
    pass.cutoff_ = pass.now_ - static_cast<std::int64_t>(current->retention_days) * kDayMs;
    pass.phase_ = Phase::kExpire;
  }

  ChunkCommit commit_mode(db_, pass.checkpoint_due_);
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.error();
  if (auto status = merge_full_text(db_); !status) return status;

  if (pass.phase_ == Phase::kExpire) {
    // Walks (captured_at, id) upwards from where the last chunk stopped, so no chunk re-reads
    // rows that earlier chunks expired. Ids are taken as stored bytes: they bound the window.
    constexpr std::string_view kEligible =
        "deleted_at IS NULL AND favorite=0 AND NOT EXISTS(SELECT 1 FROM item_groups WHERE "
        "item_id=items.id)";
    // The first chunk has no lower bound; ?3 and ?4 then stand in a clause that is always true.
    const std::string after = pass.expire_after_ ? "AND (captured_at,id)>(?3,?4) " : "AND ?3 IS NOT ?4 ";
    const std::int64_t after_at = pass.expire_after_ ? pass.expire_after_->first : 0;
    const std::string after_id = pass.expire_after_ ? pass.expire_after_->second : std::string("-");
    auto stmt = db_.query("SELECT id,captured_at," + std::string(kEligible) + " FROM items WHERE captured_at<?1 " +
                              after + "ORDER BY captured_at,id LIMIT ?2",
                          pass.cutoff_, limit, after_at, after_id);
    if (!stmt) return stmt.error();
    std::vector<std::string> expire;
    std::int64_t seen = 0;
    auto last = pass.expire_after_;
    for (;;) {
      auto row = stmt->step();
      if (!row) return row.error();
      if (!*row) break;
      ++seen;
      auto id = stmt->raw_text(0);
      if (!id) return id.error();
      auto captured = stmt->int64(1);
      if (!captured) return captured.error();
      auto eligible = stmt->int64(2);
      if (!eligible) return eligible.error();
      if (*eligible != 0) expire.push_back(*id);
      last = std::make_pair(*captured, std::move(id.value()));
    }
    for (const std::string& id : expire) {
      if (auto queued = shared::record(db_, id, true, "expired", 0, pass.now_); !queued) {
        return queued;
      }
    }
    // One UPDATE for the window: every statement on items pays for its own statement journal.
    if (!expire.empty()) {
      auto updated = execute_kept("UPDATE items SET deleted_at=?2 WHERE captured_at<?1 AND (captured_at,id)<=(?5,?6) " +
                                      after + "AND " + std::string(kEligible),
                                  pass.cutoff_, pass.now_, after_at, after_id, last->first, last->second);
      if (!updated) return updated.error();
    }
    if (auto status = tx->commit(); !status) return status;
    pass.expire_after_ = std::move(last);
    pass.changed_ += expire.size();
    if (seen < limit) pass.phase_ = Phase::kPurge;
    return {};
  }

  // Purge: soft-deleted records past their undo window whose metadata is not waiting to be
  // sent, `rows` of them a window through the index of deleted records; one DELETE per window.
  const std::int64_t purge_before = pass.now_ - kUndoWindowMs;
  const std::string after = pass.purge_after_ ? "AND (deleted_at,rowid)>(?3,?4) " : "AND ?3 IS NOT ?4 ";
  const std::int64_t after_at = pass.purge_after_ ? pass.purge_after_->first : 0;
  const std::int64_t after_rowid = pass.purge_after_ ? pass.purge_after_->second : -1;
  auto window = db_.query(
      "SELECT deleted_at,rowid FROM items WHERE deleted_at<?1 " + after + "ORDER BY deleted_at,rowid LIMIT ?2",
      purge_before, limit, after_at, after_rowid);
  if (!window) return window.error();
  std::int64_t seen = 0;
  auto last = pass.purge_after_;
  for (;;) {
    auto row = window->step();
    if (!row) return row.error();
    if (!*row) break;
    ++seen;
    auto deleted_at = window->int64(0);
    if (!deleted_at) return deleted_at.error();
    auto rowid = window->int64(1);
    if (!rowid) return rowid.error();
    last = std::make_pair(*deleted_at, *rowid);
  }
  std::uint64_t purged = 0;
  if (seen > 0) {
    auto deleted =
        execute_kept("DELETE FROM items WHERE deleted_at<?1 AND (deleted_at,rowid)<=(?5,?6) " + after +
                         "AND NOT EXISTS(SELECT 1 FROM shared_outbox WHERE entity='item:'||items.fingerprint)",
                     purge_before, limit, after_at, after_rowid, last->first, last->second);
    if (!deleted) return deleted.error();
    purged = static_cast<std::uint64_t>(*deleted);
  }
  if (auto status = tx->commit(); !status) return status;
  pass.purge_after_ = std::move(last);
  pass.changed_ += purged;
  if (seen < limit) pass.phase_ = Phase::kDone;
  return {};
}

}  // namespace clipboard_store
