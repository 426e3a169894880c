// The one write path of every copy, local or received: store, de-duplicate by fingerprint,
// revive, keep metadata in step, suppress echoes within 10 s, queue uploads. One transaction.
#include <optional>
#include <string>

#include "clipboard_core/base64.hpp"
#include "clipboard_core/sync_records.hpp"
#include "clipboard_core/utf8.hpp"
#include "clipboard_store/shared.hpp"
#include "clipboard_store/store.hpp"
#include "sync_cursor.hpp"

namespace clipboard_store {

using clipboard_core::ClipboardItem;
using clipboard_core::fail;
using clipboard_core::sync::SharedPayload;

namespace {

// The bound is inclusive: a sighting 10,000 ms old still counts as recent, one 10,001 ms old does
// not.
constexpr std::int64_t kRecentWindowMs = 10'000;
// This is 24 hours, far longer than the recent window, so pruning in step 6 cannot remove a
// sighting that the window test would still accept.
constexpr std::int64_t kRecentKeepMs = 86'400'000;

// Each owner has a separate position under its own "cursor:" key. The qualified name selects the
// three-argument function of the enclosing namespace, which this overload would otherwise hide. It
// writes on the caller's connection, so the cursor moves only if the caller's transaction commits.
Status raise_cursor(sql::Connection& db, const RemoteEvent& remote) {
  return clipboard_store::raise_cursor(db, "cursor:" + remote.owner, remote.cursor);
}

// Missing metadata, or a payload that holds no record, counts as not deleted.
bool is_deleted_record(const std::optional<SharedPayload>& payload) {
  return payload && payload->record() != nullptr && payload->record()->deleted;
}

// Text reaches the database only as well-formed UTF-8.
bool has_valid_text(const ClipboardItem& item) {
  for (const std::string* text :
       {&item.id, &item.text, &item.kind, &item.source, &item.source_id, &item.device, &item.fingerprint}) {
    if (!clipboard_core::is_valid_utf8(*text)) return false;
  }
  // Only the names are tested; the data is arbitrary bytes and is stored as a blob.
  for (const auto& [name, data] : item.formats) {
    if (!clipboard_core::is_valid_utf8(name)) return false;
  }
  return true;
}

}  // namespace

// The null remote is what marks a copy as local in capture_sync.
Status Store::capture(const ClipboardItem& item) { return capture_sync(item, nullptr); }

// Without an event id the copy is still stored and the cursor raised, but no marker is kept, so
// the same event delivered again runs through every step again.
Status Store::capture_remote_event(const ClipboardItem& item, std::string_view owner, std::string_view cursor,
                                   std::optional<std::string_view> event_id) {
  RemoteEvent remote{std::string(owner), std::string(cursor),
                     event_id ? std::optional<std::string>(std::string(*event_id)) : std::nullopt};
  return capture_sync(item, &remote);
}

// Runs local copies (remote is null) and received ones through the same steps. The order matters:
// echo and deletion are judged from the state before this copy, then the record is written, then
// everything that hangs on its id. A return before a commit leaves the transaction to roll back,
// so no sighting, marker or cursor survives a failed capture.
Status Store::capture_sync(const ClipboardItem& item, const RemoteEvent* remote) {
  if (!has_valid_text(item)) return fail("复制内容包含无效的文字编码，未保存");
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.error();

  // 1. An event already handled only raises the cursor.
  std::optional<std::string> event_key;
  if (remote != nullptr && remote->event_id) {
    event_key = "event:" + remote->owner + ":" + *remote->event_id;
    auto known = db_.query_row("SELECT EXISTS(SELECT 1 FROM sync_state WHERE key=?1)", *event_key);
    if (!known) return known.error();
    auto exists = known->int64(0);
    if (!exists) return exists.error();
    // A repeated event must not touch the record, or it would revive content deleted since the
    // first delivery. The cursor still moves, in a commit of its own.
    if (*exists != 0) {
      if (auto raised = raise_cursor(db_, *remote); !raised) return raised;
      return tx->commit();
    }
  }

  // 2.
  const std::int64_t now = now_ms();
  std::string owner;
  if (remote != nullptr) {
    owner = remote->owner;
  } else {
    auto active = shared::active_owner(db_);
    if (!active) return active.error();
    owner = std::move(active.value());
  }
  const std::string entity = "item:" + item.fingerprint;

  // 3. Replicated metadata.
  auto metadata = shared::cached(db_, owner, item.fingerprint);
  if (!metadata) return metadata.error();
  if (is_deleted_record(*metadata)) {
    if (remote == nullptr) {
      // Copying the content again cancels its deletions that have not left the device.
      auto dropped = db_.execute(
          "DELETE FROM shared_outbox WHERE owner=?1 AND entity=?2 AND due>?3 AND envelope IS NULL "
          "AND json_extract(payload,'$.deleted')=1",
          owner, entity, now);
      if (!dropped) return dropped.error();
      if (*dropped > 0) {
        if (auto rebased = shared::rebase(db_, owner, entity); !rebased) return rebased;
      }
      // Read again because the rebase may have changed the cached state; step 9 relies on this
      // value to tell whether a deletion still stands.
      metadata = shared::cached(db_, owner, item.fingerprint);
      if (!metadata) return metadata.error();
    } else {
      // The content stays deleted on this device.
      if (event_key) {
        // Step 1 tests only that the key exists, so this value is enough to stop the event from
        // being handled again.
        auto marked = db_.execute("INSERT OR IGNORE INTO sync_state(key,value) VALUES(?1,'deleted')", *event_key);
        if (!marked) return marked.error();
      }
      if (auto raised = raise_cursor(db_, *remote); !raised) return raised;
      return tx->commit();
    }
  }

  // 4. Recent window.
  bool recent = false;
  std::optional<std::int64_t> old_origin;
  {
    auto stmt = db_.query("SELECT last_seen,origin_cursor FROM capture_recent WHERE owner=?1 AND fingerprint=?2", owner,
                          item.fingerprint);
    if (!stmt) return stmt.error();
    auto row = stmt->step();
    if (!row) return row.error();
    if (*row) {
      auto last_seen = stmt->int64(0);
      if (!last_seen) return last_seen.error();
      auto origin = stmt->optional_int64(1);
      if (!origin) return origin.error();
      const std::int64_t age = now - *last_seen;
      // A negative age means the clock was set back since the sighting; it counts as not recent.
      recent = age >= 0 && age <= kRecentWindowMs;
      old_origin = *origin;
    }
  }
  // A local copy seen moments ago is an echo only while it is still the newest record: copied
  // again after another, it is the last copy and goes to the other devices.
  bool echo = false;
  if (recent && remote == nullptr) {
    // Must be asked before step 7, which can raise this record's captured_at. For A, A the second
    // copy is an echo; for A, B, A the last one is not, because B is newest when it arrives.
    auto newest = is_newest_record(item.fingerprint);
    if (!newest) return newest.error();
    echo = *newest;
  }

  // 5. Origin cursor.
  const std::optional<std::int64_t> parsed = remote != nullptr ? parse_cursor(remote->cursor) : std::nullopt;
  std::optional<std::int64_t> origin = parsed;
  // Within the window the earliest known origin is kept: 120 stored and 135 received gives 120,
  // and a local copy keeps 120. Outside it, a local copy has no origin and stores null.
  if (recent && old_origin) origin = parsed ? std::min(*old_origin, *parsed) : *old_origin;

  // 6. Sighting, then prune sightings older than a day.
  auto sighted = db_.execute(
      "INSERT INTO capture_recent(owner,fingerprint,last_seen,origin_cursor) VALUES(?1,?2,?3,?4) "
      "ON CONFLICT(owner,fingerprint) DO UPDATE SET "
      "last_seen=excluded.last_seen,origin_cursor=excluded.origin_cursor",
      owner, item.fingerprint, now, origin);
  if (!sighted) return sighted.error();
  auto pruned = db_.execute("DELETE FROM capture_recent WHERE last_seen<?1", now - kRecentKeepMs);
  if (!pruned) return pruned.error();

  // 7. Store or revive the record.
  auto stored = execute_kept(
      "INSERT INTO items(id,text,kind,source,source_id,device,captured_at,created_at,favorite,"
      "fingerprint)\n            VALUES(?1,?2,?3,?4,?5,?6,?7,?8,0,?9)\n            ON "
      "CONFLICT(fingerprint) DO UPDATE SET captured_at=MAX(items.captured_at,excluded.captured_at), "
      "deleted_at=NULL",
      item.id, item.text, item.kind, item.source, item.source_id, item.device, item.captured_at, item.created_at,
      item.fingerprint);
  if (!stored) return stored.error();

  // 8. Every later step works on the stored id.
  auto stored_id = id_for_fingerprint(item.fingerprint);
  if (!stored_id) return stored_id.error();
  const std::string& id = *stored_id;

  // 9. Metadata.
  if (*metadata) {
    // Metadata can be cached before its content arrives; now that the row exists it can be
    // applied. Deleted metadata has already returned in step 3.
    if (remote != nullptr) {
      if (auto applied = shared::apply_record(db_, **metadata, false, now); !applied) return applied;
    } else if (is_deleted_record(*metadata)) {
      SharedPayload revived = **metadata;
      revived.record()->deleted = false;
      if (auto queued = shared::queue(db_, revived, 0, now); !queued) return queued;
    }
  }

  // 10. Formats are exactly the ones just captured.
  auto cleared = db_.execute("DELETE FROM item_formats WHERE item_id=?1", id);
  if (!cleared) return cleared.error();
  for (const auto& [name, data] : item.formats) {
    auto inserted =
        db_.execute("INSERT INTO item_formats(item_id,name,data) VALUES(?1,?2,?3)", id, name, sql::Blob{data});
    if (!inserted) return inserted.error();
  }

  // 11. Image.
  if (item.image_payload) {
    const auto& image = *item.image_payload;
    auto saved = db_.execute(
        "INSERT INTO item_assets(item_id,width,height,byte_length,png,thumbnail) "
        "VALUES(?1,?2,?3,?4,?5,?6)\n                ON CONFLICT(item_id) DO UPDATE SET "
        "width=excluded.width,height=excluded.height,byte_length=excluded.byte_length,"
        "png=excluded.png,thumbnail=excluded.thumbnail",
        id, static_cast<std::int64_t>(image.width), static_cast<std::int64_t>(image.height),
        static_cast<std::int64_t>(image.byte_length), sql::Blob{image.png}, sql::Blob{image.thumbnail});
    if (!saved) return saved.error();
  }

  // 12. Feed bookkeeping of a received copy.
  if (remote != nullptr) {
    if (event_key) {
      nlohmann::ordered_json marker = nlohmann::ordered_json::object();
      marker["capturedAt"] = item.captured_at;
      marker["device"] = item.device;
      auto marked = db_.execute("INSERT INTO sync_state(key,value) VALUES(?1,?2) ON CONFLICT(key) DO NOTHING",
                                *event_key, clipboard_core::dump_json(marker));
      if (!marked) return marked.error();
    }
    // Raised in the same transaction as the content, so the cursor cannot pass an event whose copy
    // was not saved.
    if (auto raised = raise_cursor(db_, *remote); !raised) return raised;
  }

  // 13. Upload queue of a local capture that is not an echo.
  if (remote == nullptr && !echo) {
    auto active = shared::active_owner(db_);
    if (!active) return active.error();
    if (!active->empty()) {
      // The origin comes from the stored row, since a revived record keeps its first source and
      // device rather than those of this copy.
      auto origin_row = db_.query_row("SELECT source,source_id,device FROM items WHERE id=?1", id);
      if (!origin_row) return origin_row.error();
      clipboard_core::sync::CapturePayload payload;
      payload.item = item;
      // Formats and image travel as base64 in the payload's own fields, so they are taken out of
      // the item. The thumbnail is not sent.
      payload.item.formats.clear();
      payload.item.image_payload.reset();
      // The order must match the columns of the SELECT above, because the loop pairs them by
      // index.
      std::string* origin_fields[] = {&payload.item.source, &payload.item.source_id, &payload.item.device};
      for (int column = 0; column < 3; ++column) {
        auto value = origin_row->text(column);
        if (!value) return value.error();
        *origin_fields[column] = std::move(value.value());
      }
      for (const auto& [name, data] : item.formats) {
        payload.formats.emplace(name, clipboard_core::base64_encode(data));
      }
      if (item.image_payload) payload.png = clipboard_core::base64_encode(item.image_payload->png);
      auto queued = db_.execute("INSERT INTO sync_outbox(id,owner,payload) VALUES(?1,?2,?3)", uuid_string(), *active,
                                clipboard_core::write_json(payload));
      if (!queued) return queued.error();
    }
  }

  // 14.
  return tx->commit();
}

}  // namespace clipboard_store
