// The store's side of item synchronisation: sync values, the upload outbox, the recent
// captures that recognise the echo of an own upload, and the feed cursors.
#include <string>

#include "clipboard_store/store.hpp"
#include "sync_cursor.hpp"

namespace clipboard_store {

using clipboard_core::sync::CaptureOrigin;

namespace {

// A content seen this long ago (inclusive) is the echo of an own copy.
constexpr std::int64_t kRecentWindowMs = 10'000;

// The remembered origin of a content, if any; one that does not read fails.
Result<std::optional<CaptureOrigin>> remembered_origin(Store& store, const std::string& key) {
  // The Result carries a failed read and the inner optional a key that is not stored. Only text
  // that is present reaches the parser, so a missing origin is a normal empty answer while a
  // stored one that cannot be parsed stops the caller.
  auto stored = store.sync_value(key);
  if (!stored) return stored.error();
  if (!*stored) return std::optional<CaptureOrigin>{};
  auto origin = clipboard_core::sync::parse_capture_origin(std::string_view(**stored));
  if (!origin) return origin.error();
  return std::optional<CaptureOrigin>{std::move(origin.value())};
}

// A record created at or after the origin's time takes where the content really came from.
Status give_origin(sql::Connection& db, const CaptureOrigin& origin) {
  // ?5 is both the bound and the new created_at, so a matching record moves back in time or stays,
  // and a second run changes nothing more. For an origin at 500, a record created at 800 becomes
  // 500 and one created at 300 keeps its own source. No match is still a success.
  auto updated = db.execute(
      "UPDATE items SET source=?2,source_id=?3,device=?4,created_at=?5 WHERE fingerprint=?1 AND "
      "created_at>=?5",
      origin.fingerprint, origin.source, origin.source_id, origin.device, origin.captured_at);
  if (!updated) return updated.error();
  return {};
}

// Writing and reading an origin both build the key here; a different spelling on one side would
// lose what was remembered.
std::string origin_key(std::string_view owner, std::string_view fingerprint) {
  return "origin:" + std::string(owner) + ":" + std::string(fingerprint);
}

}  // namespace

Result<std::optional<std::string>> Store::sync_value(std::string_view key) {
  auto stmt = db_.query("SELECT value FROM sync_state WHERE key=?1", key);
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>{};
  return stmt->optional_text(0);
}

// The inner query picks one live record, the larger id deciding between equal capture times, and
// only then is the fingerprint compared. An empty history answers false.
Result<bool> Store::is_newest_record(std::string_view fingerprint) {
  return db_.query_flag(
      "SELECT EXISTS(SELECT 1 FROM (SELECT fingerprint FROM items WHERE deleted_at IS NULL "
      "ORDER BY captured_at DESC, id DESC LIMIT 1) WHERE fingerprint=?1)",
      fingerprint);
}

// This only looks at the oldest queued row. It stays first until sync_ack deletes it, so an upload
// that was interrupted is offered again with the same id.
Result<std::optional<SyncPending>> Store::sync_pending(std::string_view owner) {
  auto stmt = db_.query("SELECT id,payload,envelope FROM sync_outbox WHERE owner=?1 ORDER BY rowid LIMIT 1", owner);
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<SyncPending>{};
  SyncPending pending;
  // The id and payload go back to the store and the sealer byte for byte.
  auto id = stmt->raw_text(0);
  if (!id) return id.error();
  auto payload = stmt->raw_text(1);
  if (!payload) return payload.error();
  auto envelope = stmt->optional_text(2);
  if (!envelope) return envelope.error();
  pending.id = std::move(id.value());
  pending.payload = std::move(payload.value());
  pending.envelope = std::move(envelope.value());
  return std::optional<SyncPending>{std::move(pending)};
}

// Uses the same filter and order as sync_pending, so both name the same row; the two must change
// together.
Result<std::optional<std::string>> Store::sync_pending_id(std::string_view owner) {
  auto stmt = db_.query("SELECT id FROM sync_outbox WHERE owner=?1 ORDER BY rowid LIMIT 1", owner);
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>{};
  auto id = stmt->raw_text(0);
  if (!id) return id.error();
  return std::optional<std::string>{std::move(id.value())};
}

// The first envelope is final, because a sealed row no longer matches. A second call, or one for
// an unknown id, changes nothing and still reports success.
Status Store::sync_seal(std::string_view id, std::string_view envelope) {
  auto sealed = db_.execute("UPDATE sync_outbox SET envelope=?2 WHERE id=?1 AND envelope IS NULL", id, envelope);
  if (!sealed) return sealed.error();
  return {};
}

Status Store::sync_ack(std::string_view owner, std::string_view id) {
  auto removed = db_.execute("DELETE FROM sync_outbox WHERE owner=?1 AND id=?2", owner, id);
  if (!removed) return removed.error();
  return {};
}

// The check has to come first: raise_cursor does not look at the text, and SQLite's CAST would
// read "5a" as 5.
Status Store::advance_sync_cursor(std::string_view owner, std::string_view cursor) {
  if (auto checked = checked_cursor(cursor); !checked) return checked.error();
  return raise_cursor(db_, "cursor:" + std::string(owner), cursor);
}

Status Store::advance_origin_cursor(std::string_view owner, std::string_view cursor) {
  if (auto checked = checked_cursor(cursor); !checked) return checked.error();
  return raise_cursor(db_, "origin-cursor:" + std::string(owner), cursor);
}

// Only a marker that starts with "skipped:" is removed; the marker of an event that was applied
// stays.
Status Store::retry_skipped_event(std::string_view owner, std::string_view event_id) {
  auto removed = db_.execute("DELETE FROM sync_state WHERE key=?1 AND value LIKE 'skipped:%'",
                             "event:" + std::string(owner) + ":" + std::string(event_id));
  if (!removed) return removed.error();
  return {};
}

Result<bool> Store::is_recent_capture(std::string_view owner, std::string_view fingerprint) {
  // One reading of the clock serves both bounds. At 50,000 a sighting at 40,000 counts and one at
  // 39,999 does not, nor does one later than now, as after the clock was set back.
  const std::int64_t now = now_ms();
  return db_.query_flag(
      "SELECT EXISTS(SELECT 1 FROM capture_recent WHERE owner=?1 AND fingerprint=?2 AND "
      "last_seen BETWEEN ?3 AND ?4)",
      owner, fingerprint, now - kRecentWindowMs, now);
}

Status Store::touch_recent_capture(std::string_view owner, std::string_view fingerprint) {
  auto touched = db_.execute("UPDATE capture_recent SET last_seen=?3 WHERE owner=?1 AND fingerprint=?2", owner,
                             fingerprint, now_ms());
  if (!touched) return touched.error();
  return {};
}

// Keeps the lowest cursor: null takes 5, 9 becomes 5, 3 stays 3. A content without a recent row
// gets none.
Status Store::confirm_capture_origin(std::string_view owner, std::string_view fingerprint, std::int64_t cursor) {
  auto confirmed = db_.execute(
      "UPDATE capture_recent SET origin_cursor=?3 WHERE owner=?1 AND fingerprint=?2 AND "
      "(origin_cursor IS NULL OR origin_cursor>?3)",
      owner, fingerprint, cursor);
  if (!confirmed) return confirmed.error();
  return {};
}

Status Store::apply_capture_origin(std::string_view owner, const CaptureOrigin& origin) {
  const std::string key = origin_key(owner, origin.fingerprint);
  auto stored = remembered_origin(*this, key);
  if (!stored) return stored.error();
  // Equal times are settled by device_id, so a known origin (500, "b") gives way to (500, "a") and
  // the winner does not depend on which arrived first.
  if (*stored) {
    const CaptureOrigin& known = **stored;
    // The earlier origin wins; on a tie the remembered one stays. std::string compares bytes
    // as unsigned, a prefix first.
    if (known.captured_at < origin.captured_at ||
        (known.captured_at == origin.captured_at && known.device_id <= origin.device_id)) {
      return {};
    }
  }
  // The records and the remembered origin change under one commit; otherwise a later call could
  // compare against an origin the records never received.
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.error();
  if (auto given = give_origin(db_, origin); !given) return given;
  if (auto kept = set_sync_value(key, clipboard_core::write_json(origin)); !kept) return kept;
  return tx->commit();
}

// apply_capture_origin updates only records that exist at that moment. This gives the remembered
// origin to one stored afterwards, and does nothing when none is remembered.
Status Store::restore_capture_origin(std::string_view owner, std::string_view fingerprint) {
  auto stored = remembered_origin(*this, origin_key(owner, fingerprint));
  if (!stored) return stored.error();
  if (!*stored) return {};
  return give_origin(db_, **stored);
}

}  // namespace clipboard_store
