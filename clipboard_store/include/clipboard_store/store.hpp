// The encrypted history store: the one connection to "history.sqlite3" (SQLCipher 4, raw
// 256-bit key, WAL). Every fact lives in the database; the Store holds only the connection and
// the clock that every time-dependent rule reads.
//
// Not thread-safe: the connection is opened without SQLite's mutex, and every caller holds the
// application's data mutex around each call. Multi-statement writes run in one transaction
// begun with "BEGIN IMMEDIATE", so another connection's write makes them wait out the busy
// timeout instead of failing at once; a failure rolls it back and returns the error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard_core/clock.hpp"
#include "clipboard_core/records.hpp"
#include "clipboard_core/result.hpp"
#include "clipboard_core/sync_records.hpp"
#include "clipboard_store/sqlite.hpp"

namespace clipboard_store {

using clipboard_core::Result;
using clipboard_core::Status;

// The texts of the three failures of opening that are the store's own.
inline constexpr std::string_view kPlaintextRefused = "SQLCipher is required; refusing a plaintext database";
inline constexpr std::string_view kCipherUnavailable = "SQLCipher unavailable";
inline constexpr std::string_view kNewerVersion = "Database was created by a newer app version";

// The layout this program writes (PRAGMA user_version).
inline constexpr std::int64_t kSchemaVersion = 10;
// Results made now carry this recognition engine version; any other is recognised again.
inline constexpr std::uint32_t kOcrEngineVersion = 2;
// The recognition queue answers at most this many ids per call.
inline constexpr std::size_t kOcrQueueLimit = 8;

// Rows one retention chunk looks at in each of its two phases (expiry, purge): a purged record
// costs about 1 ms of index upkeep, so a chunk stays well inside its 50 ms.
inline constexpr std::size_t kMaintainChunkRows = 25;

// A new random UUID (version 4), 36 characters, lower-case hyphenated.
std::string uuid_string();

// What kept Store::open from opening a file at all, as far as the user can mend it: no space
// left for the file or its -shm, or no access to the file or its directory (missing, read-only,
// refused, a failing device). Every other failure (a wrong key, a newer layout) is kOther.
enum class OpenFault { kOther, kNoSpace, kNoAccess };
OpenFault open_fault(const clipboard_core::Error& error);

// Facts of a copy received from another device.
struct RemoteEvent {
  std::string owner;   // the sync scope of the event
  std::string cursor;  // the event's feed cursor, decimal text
  std::optional<std::string> event_id;
};

// The progress of one retention pass run in chunks. Start with a default-constructed pass and
// call Store::maintain_chunk until done(); the caller may release the data mutex between
// chunks. The pass keeps the time it started at, so its chunks give the end state of one
// unbounded pass at that time.
class MaintainPass {
 public:
  bool done() const { return phase_ == Phase::kDone; }
  // Records expired plus records purged so far.
  std::uint64_t changed() const { return changed_; }
  // The last chunk left the -wal past SQLite's usual checkpoint threshold: fold it into the
  // file with the store's WalCheckpointer once the data mutex is released.
  bool checkpoint_due() const { return checkpoint_due_; }

 private:
  friend class Store;
  enum class Phase { kStart, kExpire, kPurge, kDone };
  Phase phase_ = Phase::kStart;
  std::uint64_t changed_ = 0;
  std::int64_t now_ = 0;
  std::int64_t cutoff_ = 0;
  // Expiry walks (captured_at, id) upwards; purge walks the deleted records' (deleted_at, rowid)
  // upwards, so a pass over a large history reads only what it may purge.
  std::optional<std::pair<std::int64_t, std::string>> expire_after_;
  std::optional<std::pair<std::int64_t, std::int64_t>> purge_after_;
  bool checkpoint_due_ = false;
};

// Passive checkpoints of a store's file on a connection of its own, so the -wal is copied into
// the file and synced without holding the store (and the data mutex around it). Callable from
// any thread; once the store is closed it does nothing.
class WalCheckpointer {
 public:
  explicit WalCheckpointer(sql::Connection db) : db_(std::move(db)) {}
  // Frames copied into the file; 0 when the store is closed or another connection held the
  // checkpoint (a later call tries again).
  Result<std::int64_t> passive();
  // Ends the connection, waiting for a checkpoint in progress. The store closes its own
  // connection last, so that close folds what is left into the file and removes the -wal.
  void close();

 private:
  std::mutex mutex_;
  sql::Connection db_;
};

// The oldest upload of a scope waiting in sync_outbox.
struct SyncPending {
  std::string id;
  std::string payload;                  // CapturePayload JSON
  std::optional<std::string> envelope;  // the sealed text, once sealed
};

// The next metadata change of a scope to send.
struct SharedPending {
  std::string id;  // the operation id
  std::string entity;
  std::int64_t base = 0;  // the revision it builds on
  std::string payload;    // SharedPayload JSON
  std::optional<std::string> envelope;
};

// What Store::clear_normal cleared: the ids and the one deletion time they carry, which
// Store::undo_clear needs to bring exactly those records back.
struct ClearedRecords {
  std::vector<std::string> ids;
  std::int64_t cleared_at = 0;
};

class Store {
 public:
  // Opens (creating when missing) and keys the database, checks the cipher, sets the pragmas,
  // refuses a newer layout, runs the schema script and the migration, and runs one retention
  // pass. `key` is borrowed; its hex form lives only in a wiped buffer. `clock` must outlive
  // the store.
  //
  // An existing file and its -wal and -shm are made readable by their owner only (0600) before
  // they are opened, whatever mode an older version or a copy left them with.
  //
  // A file of the current layout opens on a full disk or a read-only file: the history needs
  // no space to be read, so the upkeep that writes (the full-text merge setting, the retention
  // pass) is left for later and its error kept in upkeep_error(); writes then fail until space
  // is freed.
  static Result<Store> open(const std::string& path, std::span<const std::uint8_t, 32> key,
                            const clipboard_core::Clock& clock = clipboard_core::system_clock());

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  ~Store() { checkpointer_.close(); }

  // Closes the connection on an orderly exit. As the file's last connection, its close
  // checkpoints the -wal into the file and removes it, so the file alone holds the history.
  // Every later call fails with sql::kClosedMessage.
  void close();

  // ---- capture ----
  // Stores a local copy, de-duplicated by fingerprint; while sync is on, queues it for upload
  // unless the same content was seen in the last 10 seconds.
  Status capture(const clipboard_core::ClipboardItem& item);
  // Stores a copy received from another device with its feed facts.
  Status capture_remote_event(const clipboard_core::ClipboardItem& item, std::string_view owner,
                              std::string_view cursor, std::optional<std::string_view> event_id);
  // The id of the record (live or soft-deleted) with that fingerprint; the no-row error when none.
  Result<std::string> id_for_fingerprint(std::string_view fingerprint);

  // ---- history reads (live records only; none of them writes) ----
  // One page of the filtered and searched history, newest first, with the total of matches.
  // Fails with "Unknown filter" or "Search is too long".
  Result<clipboard_core::HistoryPage> query(const clipboard_core::HistoryQuery& query);
  // One record in full: full text, the current engine's recognition result, the edit state.
  // "Record no longer exists" when it is missing or soft-deleted.
  Result<clipboard_core::ClipboardItem> get(std::string_view id);
  // The stored pasteboard formats by name; empty for a missing or soft-deleted record.
  Result<clipboard_core::FormatMap> formats(std::string_view id);
  // The PNG (or its thumbnail); "图片已不存在，请刷新历史" on any failure.
  Result<std::vector<std::uint8_t>> image_bytes(std::string_view id, bool thumbnail);
  // Live records per device, most first; `local_device` marks this device's row.
  Result<std::vector<clipboard_core::SourceDevice>> devices(std::string_view local_device);
  // Live records per source application, most first.
  Result<std::vector<clipboard_core::SourceApp>> sources();

  // ---- deletion, clearing, text edits ----
  // Soft-deletes a live record, undoable for 10 s. (The design calls this Store::delete;
  // `delete` is reserved in C++.)
  Status delete_item(std::string_view id);
  // Brings back a record soft-deleted at most 10,000 ms ago; "Undo has expired" otherwise.
  Status undo(std::string_view id);
  // Soft-deletes every live record that is neither a favourite nor grouped, at one time.
  Result<ClearedRecords> clear_normal();
  // Brings back those of `ids` still carrying `cleared_at`, within 9,999 ms of it; answers how
  // many came back. "撤销期限已过" when too late.
  Result<std::uint64_t> undo_clear(const std::vector<std::string>& ids, std::int64_t cleared_at);
  // Edits a plain-text record: `operation` is "save" (with `text`), "undo" or "restore";
  // `expected` must be its current full text. Answers the record as get() reads it after.
  Result<clipboard_core::ClipboardItem> edit_text(std::string_view id, std::string_view expected,
                                                  const std::optional<std::string>& text, std::string_view operation);

  // ---- groups and favourites (each change queues its metadata while sync is on) ----
  // All groups by creation time, then id.
  Result<std::vector<clipboard_core::Group>> groups();
  // A new group holding the live records `item_ids` (repeats count once).
  Result<clipboard_core::Group> create_group(std::string_view name, const std::vector<std::string>& item_ids);
  Status rename_group(std::string_view id, std::string_view name);
  Status delete_group(std::string_view id);
  // The group ids of a live record, ascending.
  Result<std::vector<std::string>> item_group_ids(std::string_view id);
  // Replaces the whole set of groups of a live record.
  Status set_item_groups(std::string_view id, const std::vector<std::string>& group_ids);
  Status favorite(std::string_view id, bool value);

  // ---- recognition results ----
  // Up to 8 live image records that need recognition, newest first.
  Result<std::vector<std::string>> pending_ocr();
  // Records a failed recognition: retried after 60 s, then 300 s, then no more.
  Status defer_ocr(std::string_view id);
  // Stores a result and gives the record its title; "图片已不存在" when it is no live image.
  Status save_ocr(std::string_view id, const clipboard_core::OcrText& result);
  // The stored result of a live record, whatever its engine version.
  Result<std::optional<clipboard_core::OcrText>> ocr(std::string_view id);

  // ---- settings ----
  // The stored settings, or the defaults (nothing written) when none are stored. An unreadable
  // row fails with the reader's message.
  Result<clipboard_core::Settings> settings();
  Status save_settings(const clipboard_core::Settings& settings);

  // ---- retention ----
  // One whole pass: expires old plain records and purges soft-deleted ones whose undo window
  // is over; answers expired + purged. Runs as a series of chunks.
  Result<std::uint64_t> maintain();
  // One bounded step of a pass (at most `rows` rows looked at in each phase, one transaction
  // that also does a bounded step of full-text merging, then a passive checkpoint).
  Status maintain_chunk(MaintainPass& pass, std::size_t rows = kMaintainChunkRows);

  // ---- sync values ----
  Status set_sync_value(std::string_view key, std::string_view value);

  // ---- sync values, the upload outbox, recent captures, cursors (sync_values.cpp) ----
  // Every key and row belongs to the sync scope `owner`, which is only compared, never parsed.
  Result<std::optional<std::string>> sync_value(std::string_view key);
  // The newest live record (by capture time) holds this content.
  Result<bool> is_newest_record(std::string_view fingerprint);
  // The oldest waiting upload of the scope, by insertion order; none when it has none.
  Result<std::optional<SyncPending>> sync_pending(std::string_view owner);
  // The id of that upload alone, without reading its payload or envelope: whether one waits.
  Result<std::optional<std::string>> sync_pending_id(std::string_view owner);
  // Sets the envelope of that upload only while it has none (a retry sends the same text); no
  // such row is no error.
  Status sync_seal(std::string_view id, std::string_view envelope);
  // Removes an upload the service confirmed; no such row is no error.
  Status sync_ack(std::string_view owner, std::string_view id);
  // Raises "cursor:" + owner to the numeric maximum of its value and `cursor`. A cursor text
  // that is not a signed 64-bit decimal is refused and nothing is written.
  Status advance_sync_cursor(std::string_view owner, std::string_view cursor);
  // The same for "origin-cursor:" + owner, so an older service answer cannot move it back.
  Status advance_origin_cursor(std::string_view owner, std::string_view cursor);
  // Forgets the marker of a received event only when it says the event was skipped.
  Status retry_skipped_event(std::string_view owner, std::string_view event_id);
  // The content was captured or received in the scope within the last 10 s (a clock that went
  // back counts as not recent).
  Result<bool> is_recent_capture(std::string_view owner, std::string_view fingerprint);
  // Renews an existing sighting; inserts none.
  Status touch_recent_capture(std::string_view owner, std::string_view fingerprint);
  // Lowers the sighting's origin cursor to `cursor` (or sets it when it has none).
  Status confirm_capture_origin(std::string_view owner, std::string_view fingerprint, std::int64_t cursor);
  // Remembers a received origin of a content under "origin:" + owner + ":" + fingerprint when
  // it is earlier than the remembered one (smaller capturedAt, then smaller deviceId), and
  // gives it to the record with that fingerprint unless the record was created earlier; one
  // transaction. A remembered origin that does not read fails with the reader's message.
  Status apply_capture_origin(std::string_view owner, const clipboard_core::sync::CaptureOrigin& origin);
  // Gives the remembered origin of the content (if any) to its record, by the same rule.
  Status restore_capture_origin(std::string_view owner, std::string_view fingerprint);

  // ---- metadata replication (replication.cpp) ----
  // The next change to send: the oldest due row among the rows that are the oldest of their
  // entity; a change waits behind an older one of its entity that is not yet due.
  Result<std::optional<SharedPending>> shared_pending(std::string_view owner);
  // Sets the envelope of a change only while it has none; no such row is no error.
  Status shared_seal(std::string_view id, std::string_view envelope);
  // The scope has a change waiting, due or not.
  Result<bool> shared_has_pending(std::string_view owner);
  // Records one change the service reported (own or remote) in one transaction: settles it
  // against the waiting changes of its entity, caches it unless an equal or newer revision is
  // cached, keeps the content's backfill marker, and with `apply` rebuilds the local favourites
  // and groups from the replicated state; raises "metadata-cursor:" + owner to `cursor`. An
  // invalid payload fails with its validation sentence and writes nothing.
  Status shared_apply(std::string_view owner, const clipboard_core::sync::SharedPayload& payload, std::int64_t revision,
                      std::string_view operation, std::optional<std::string_view> cursor, bool apply,
                      const std::optional<nlohmann::json>& event);
  // Applies the whole replicated state of the scope (each entity's latest known payload) to the
  // local groups and records. Runs in the caller's transaction, or in its own when there is
  // none, so a failure never leaves the groups half replaced.
  Status shared_rebuild(std::string_view owner);
  // Starts replication for the scope once ("metadata-ready:" + owner := "1"), keeping a
  // snapshot of the local favourites and groups. With a known group catalog the local state is
  // replaced by the replicated one; without one (a new account) the local groups and protected
  // records are queued for the scope instead, so they survive.
  Status shared_initialize(std::string_view owner);
  // The feed events whose content this device must fetch again: protected records whose
  // content is missing locally, each event with "_expectedFingerprint". Forgets the markers of
  // contents now live or no longer protected.
  Result<std::vector<nlohmann::json>> shared_backfill(std::string_view owner);
  // The latest known payload of the content is a deleted record.
  Result<bool> shared_deleted(std::string_view owner, std::string_view fingerprint);
  // The latest known payload of the content is a record that is not deleted and is a favourite
  // or names an existing group.
  Result<bool> shared_is_protected(std::string_view owner, std::string_view fingerprint);
  // A metadata change of the content is waiting to be sent.
  Result<bool> shared_wait_capture(std::string_view owner, std::string_view fingerprint);
  // The cache (not the outbox) holds a protected record whose content has no live record here.
  Result<bool> shared_missing_protected(std::string_view owner);

  // The store's checkpoint connection, for a caller that runs retention chunks and checkpoints
  // outside its data mutex (see MaintainPass::checkpoint_due).
  std::shared_ptr<WalCheckpointer> wal_checkpointer() const { return checkpointer_.get(); }

  // The engine's error of the upkeep that opening could not write (see open), if any.
  const std::optional<clipboard_core::Error>& upkeep_error() const { return upkeep_error_; }

  // The connection and clock, for the store's own modules.
  sql::Connection& connection() { return db_; }
  std::int64_t now_ms() const { return clock_->now_ms(); }
  const clipboard_core::Clock& clock() const { return *clock_; }

 private:
  Store(sql::Connection db, const clipboard_core::Clock& clock) : db_(std::move(db)), clock_(&clock) {}
  Status capture_sync(const clipboard_core::ClipboardItem& item, const RemoteEvent* remote);
  Status migrate_text_dedup();
  Status rebuild_shared_state(std::string_view owner);
  // A prepared statement of the history query, kept for reuse: planning its full-text forms
  // costs more than running them. Reset (and its bindings cleared) before it is handed out.
  Result<sql::Statement*> cached_statement(const std::string& sql);
  // A frequent write run from a kept statement: preparing a statement on the records compiles
  // every trigger it may fire, which costs more than the write. Answers the rows changed; the
  // statement is reset and its values unbound on the way out.
  template <class... Args>
  Result<std::int64_t> execute_kept(const std::string& sql, const Args&... args) {
    auto stmt = cached_statement(sql);
    if (!stmt) return stmt.error();
    sql::Statement& write = **stmt;
    Status done = write.bind_all(args...);
    if (done) done = write.run();
    (void)write.reset();
    if (!done) return done.error();
    return db_.changes();
  }

  // Closes the checkpoint connection when the store ends or is replaced, before the store's
  // own connection: whoever still holds the checkpointer cannot keep the -wal from being
  // folded in at close. Declared first, so a move assignment closes it before the connection.
  class CheckpointerHold {
   public:
    CheckpointerHold() = default;
    explicit CheckpointerHold(std::shared_ptr<WalCheckpointer> held) : held_(std::move(held)) {}
    CheckpointerHold(CheckpointerHold&& other) noexcept : held_(std::move(other.held_)) {}
    CheckpointerHold& operator=(CheckpointerHold&& other) noexcept {
      if (this != &other) {
        close();
        held_ = std::move(other.held_);
      }
      return *this;
    }
    ~CheckpointerHold() { close(); }
    void close() {
      if (held_) held_->close();
    }
    std::shared_ptr<WalCheckpointer> get() const { return held_; }

   private:
    std::shared_ptr<WalCheckpointer> held_;
  };
  CheckpointerHold checkpointer_;
  sql::Connection db_;
  const clipboard_core::Clock* clock_;
  std::optional<clipboard_core::Error> upkeep_error_;
  // Declared after the connection, so the statements are finalised before it closes.
  std::unique_ptr<std::map<std::string, sql::Statement>> statements_ =
      std::make_unique<std::map<std::string, sql::Statement>>();
};

// The title a recognised text gives its image record (and the panel shows at once): its
// white-space runs collapsed to single spaces, none at the ends, cut to 60 characters.
std::string ocr_title(std::string_view text);

}  // namespace clipboard_store
