/*
 * Queues shared metadata for sync and applies shared records to the history tables. A local change
 * enters through `record` or `catalog`, which ask `ready_scope` for an owner and queue nothing
 * when there is none. Otherwise the payload reaches `queue_for`, which writes a shared_outbox row
 * whose base continues from the cached revision; `rebase` recomputes those numbers for pending
 * rows. `cached` reads the newest known state of one item, and `apply_record` writes a record into
 * items and item_groups. No function here begins a transaction, so the writes of one call are
 * atomic only inside one that the caller holds.
 */
#include "clipboard_store/shared.hpp"

#include <string>
#include <utility>
#include <vector>

#include "clipboard_core/base64.hpp"
#include "clipboard_store/item_rows.hpp"
#include "clipboard_store/store.hpp"

namespace clipboard_store::shared {

using clipboard_core::sync::CapturePayload;

namespace {

// Expects SQL that yields one integer row, as SELECT EXISTS does: it gives a 0 even when nothing
// matches, so absence reads as false and not as the no-rows error of query_row.
Result<bool> exists(sql::Connection& db, std::string_view sql, std::string_view a) {
  auto row = db.query_row(sql, a);
  if (!row) return row.error();
  auto value = row->int64(0);
  if (!value) return value.error();
  return *value != 0;
}

// The active scope when replication has started for it, else none: queueing is off.
Result<std::optional<std::string>> ready_scope(sql::Connection& db) {
  auto owner = active_owner(db);
  if (!owner) return owner.error();
  // An empty owner covers both a missing row and an empty stored value; stopping here keeps a key
  // without an owner from being looked up.
  if (owner->empty()) return std::optional<std::string>{};
  // Only the presence of the key counts, its value is not read: owner "abc" is ready once a
  // "metadata-ready:abc" row exists.
  auto ready = exists(db, "SELECT EXISTS(SELECT 1 FROM sync_state WHERE key=?1)", "metadata-ready:" + *owner);
  if (!ready) return ready.error();
  if (!*ready) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(owner.value())};
}

// The fixed order gives the same memberships the same list in each payload.
Result<std::vector<std::string>> group_ids_of(sql::Connection& db, std::string_view item_id) {
  return db.texts("SELECT group_id FROM item_groups WHERE item_id=?1 ORDER BY group_id", item_id);
}

// A history-only upload of a live record, so devices that lack its content can fetch it.
Status queue_history_copy(sql::Connection& db, std::string_view owner, std::string_view item_id) {
  auto item = read_live_item(db, item_id);
  if (!item) return item.error();
  auto formats = read_formats(db, item_id);
  if (!formats) return formats.error();
  CapturePayload payload;
  payload.history_only = true;
  for (const auto& [name, data] : *formats) {
    // The payload is stored as JSON, which cannot carry raw bytes, hence base64 here and for the
    // picture below.
    payload.formats.emplace(name, clipboard_core::base64_encode(data));
  }
  if (item->kind == "image") {
    // An image without its asset row, or with a NULL picture, fails the call, so an upload lacking
    // its picture is never queued.
    auto asset = db.query_row("SELECT png FROM item_assets WHERE item_id=?1", item_id);
    if (!asset) return asset.error();
    auto png = asset->blob(0);
    if (!png) return png.error();
    payload.png = clipboard_core::base64_encode(*png);
  }
  payload.item = std::move(item.value());
  auto inserted = db.execute("INSERT INTO sync_outbox(id,owner,payload) VALUES(?1,?2,?3)", uuid_string(), owner,
                             clipboard_core::write_json(payload));
  if (!inserted) return inserted.error();
  return {};
}

}  // namespace

Result<std::string> active_owner(sql::Connection& db) {
  auto row = db.query_row("SELECT value FROM sync_state WHERE key='active_owner'");
  if (!row) {
    // Only a missing row turns into an empty owner. Other errors pass through, so a failed read is
    // not mistaken for queueing being off.
    if (row.code() == clipboard_core::ErrorCode::kNoRows) return std::string();
    return row.error();
  }
  return row->text(0);
}

Result<std::optional<SharedPayload>> cached(sql::Connection& db, std::string_view owner, std::string_view fingerprint) {
  // Has to match the entity that queue_for stores, which comes from the payload's identity();
  // otherwise pending rows would not be found.
  const std::string entity = "item:" + std::string(fingerprint);
  // Pending rows rank by rowid and the cached one by -1, so the latest pending payload wins and
  // the cache answers only when nothing is pending. With rowids 4 and 9 pending, the payload of 9
  // is returned.
  auto stmt = db.query(
      "SELECT payload FROM (SELECT payload,rowid AS rank FROM shared_outbox WHERE owner=?1 AND "
      "entity=?2 UNION ALL SELECT payload,-1 FROM shared_cache WHERE owner=?1 AND entity=?2) "
      "ORDER BY rank DESC LIMIT 1",
      owner, entity);
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<SharedPayload>{};
  auto text = stmt->text(0);
  if (!text) return text.error();
  auto payload = clipboard_core::sync::parse_shared_payload(std::string_view(*text));
  if (!payload) return payload.error();
  return std::optional<SharedPayload>{std::move(payload.value())};
}

Status apply_record(sql::Connection& db, const SharedPayload& payload, bool restore, std::int64_t now_ms) {
  const SharedPayload::Record* record = payload.record();
  if (record == nullptr) return {};

  // Protected means favorite, or in at least one group that exists in this database; the loop ends
  // at the first one found.
  bool is_protected = record->favorite;
  for (std::size_t i = 0; !is_protected && i < record->group_ids.size(); ++i) {
    // A group test that fails counts as an absent group.
    auto found = exists(db, "SELECT EXISTS(SELECT 1 FROM groups WHERE id=?1)", record->group_ids[i]);
    is_protected = found.ok() && *found;
  }
  // Deletion is tested first, so it wins over restore and protection, and COALESCE keeps an
  // earlier deletion time when the record is applied again. Without deletion, restore or
  // protection brings the item back; with neither, deleted_at stays as it was. A fingerprint that
  // no item has updates no rows, which is not an error.
  auto updated = db.execute(
      "UPDATE items SET favorite=?2,deleted_at=CASE WHEN ?3 THEN COALESCE(deleted_at,?4) WHEN ?5 "
      "OR ?6 THEN NULL ELSE deleted_at END WHERE fingerprint=?1",
      record->fingerprint, record->favorite, record->deleted, now_ms, restore, is_protected);
  if (!updated) return updated.error();
  // Memberships are replaced as a whole: all links go, then those the record lists are added. The
  // insert selects from both tables, so a group id unknown here adds nothing and raises no error.
  auto unlinked = db.execute("DELETE FROM item_groups WHERE item_id IN (SELECT id FROM items WHERE fingerprint=?1)",
                             record->fingerprint);
  if (!unlinked) return unlinked.error();
  for (const std::string& group_id : record->group_ids) {
    auto linked = db.execute(
        "INSERT OR IGNORE INTO item_groups(item_id,group_id) SELECT i.id,g.id FROM items i,groups g "
        "WHERE i.fingerprint=?1 AND g.id=?2",
        record->fingerprint, group_id);
    if (!linked) return linked.error();
  }
  return {};
}

Status queue(sql::Connection& db, const SharedPayload& payload, std::int64_t delay_ms, std::int64_t now_ms) {
  auto scope = ready_scope(db);
  if (!scope) return scope.error();
  // Without a ready scope the payload is neither validated nor kept for later, and the call still
  // succeeds.
  if (!*scope) return {};
  return queue_for(db, **scope, payload, delay_ms, now_ms);
}

Status queue_for(sql::Connection& db, std::string_view owner, const SharedPayload& payload, std::int64_t delay_ms,
                 std::int64_t now_ms) {
  if (auto valid = payload.validate(); !valid) return valid;

  const std::string entity = payload.identity();
  // Each pending row is counted as one future revision on top of the cached one, or of 0 without a
  // cache row: revision 5 with two rows pending gives base 7. This is read before the insert, so
  // the new row does not count itself.
  auto base_row = db.query_row(
      "SELECT COALESCE((SELECT revision FROM shared_cache WHERE owner=?1 AND entity=?2),0)+(SELECT "
      "count(*) FROM shared_outbox WHERE owner=?1 AND entity=?2)",
      owner, entity);
  if (!base_row) return base_row.error();
  auto base = base_row->int64(0);
  if (!base) return base.error();
  auto inserted =
      db.execute("INSERT INTO shared_outbox(id,owner,entity,base,payload,due) VALUES(?1,?2,?3,?4,?5,?6)", uuid_string(),
                 owner, entity, *base, clipboard_core::write_json(payload), now_ms + delay_ms);
  if (!inserted) return inserted.error();
  return {};
}

// Gives the pending rows of an entity the bases queue_for would assign from the present revision,
// with rowid as queueing order: revision 6 and rowids 3 and 8 give bases 6 and 7. The count looks
// at rowids only, so the order in which rows are updated does not matter.
Status rebase(sql::Connection& db, std::string_view owner, std::string_view entity) {
  auto renumbered = db.execute(
      "UPDATE shared_outbox SET base=COALESCE((SELECT revision FROM shared_cache WHERE owner=?1 AND "
      "entity=?2),0)+(SELECT count(*) FROM shared_outbox p WHERE p.owner=?1 AND p.entity=?2 AND "
      "p.rowid<shared_outbox.rowid) WHERE owner=?1 AND entity=?2",
      owner, entity);
  if (!renumbered) return renumbered.error();
  return {};
}

Status record(sql::Connection& db, std::string_view item_id, bool deleted, std::string_view reason,
              std::int64_t delay_ms, std::int64_t now_ms) {
  auto scope = ready_scope(db);
  if (!scope) return scope.error();
  if (!*scope) {
    // Nothing is queued, but an unknown record still fails the history operation.
    auto known = exists(db, "SELECT EXISTS(SELECT 1 FROM items WHERE id=?1)", item_id);
    if (!known) return known.error();
    if (!*known) return clipboard_core::fail(clipboard_core::ErrorCode::kNoRows, std::string(sql::kNoRowsMessage));
    return {};
  }
  return record_for(db, **scope, item_id, deleted, reason, delay_ms, now_ms);
}

Status record_for(sql::Connection& db, std::string_view owner, std::string_view item_id, bool deleted,
                  std::string_view reason, std::int64_t delay_ms, std::int64_t now_ms) {
  // The fingerprint comes from the items row, so that row must still exist even when a deletion is
  // recorded; a missing one fails with the no-rows error.
  auto row = db.query_row("SELECT fingerprint,favorite FROM items WHERE id=?1", item_id);
  if (!row) return row.error();
  auto fingerprint = row->text(0);
  if (!fingerprint) return fingerprint.error();
  auto favorite = row->int64(1);
  if (!favorite) return favorite.error();
  auto groups = group_ids_of(db, item_id);
  if (!groups) return groups.error();

  SharedPayload::Record metadata;
  metadata.fingerprint = std::move(fingerprint.value());
  metadata.favorite = *favorite != 0;
  metadata.group_ids = std::move(groups.value());
  metadata.deleted = deleted;
  metadata.reason = std::string(reason);
  // This and the fingerprint copy are taken before metadata is moved into the payload below. A
  // deleted item, or one neither favorite nor grouped, queues its metadata alone.
  const bool keeps_content = !deleted && (metadata.favorite || !metadata.group_ids.empty());
  const std::string content = metadata.fingerprint;
  if (auto queued = queue_for(db, owner, SharedPayload{std::move(metadata)}, delay_ms, now_ms); !queued) {
    return queued;
  }
  if (!keeps_content) return {};

  // A pending upload of the same content carries it already, whatever its record id: a copy
  // made again is queued with the id of the new capture.
  auto uploading = db.query_flag(
      "SELECT EXISTS(SELECT 1 FROM sync_outbox WHERE owner=?1 AND "
      "json_extract(payload,'$.item.fingerprint')=?2)",
      owner, content);
  if (!uploading) return uploading.error();
  if (*uploading) return {};
  return queue_history_copy(db, owner, item_id);
}

Status catalog(sql::Connection& db, std::int64_t now_ms) {
  auto scope = ready_scope(db);
  if (!scope) return scope.error();
  if (!*scope) return {};
  return catalog_for(db, **scope, now_ms);
}

// Queues the whole group list as one payload, due at once, so a removed group shows only by its
// absence. Sorting by id after created_at keeps the order stable when two groups share a creation
// time.
Status catalog_for(sql::Connection& db, std::string_view owner, std::int64_t now_ms) {
  auto stmt = db.query("SELECT id,name,created_at FROM groups ORDER BY created_at,id");
  if (!stmt) return stmt.error();
  SharedPayload::Groups groups;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    clipboard_core::Group group;
    auto id = stmt->text(0);
    if (!id) return id.error();
    auto name = stmt->text(1);
    if (!name) return name.error();
    auto created = stmt->int64(2);
    if (!created) return created.error();
    group.id = std::move(id.value());
    group.name = std::move(name.value());
    group.created_at = *created;
    groups.groups.push_back(std::move(group));
  }
  return queue_for(db, owner, SharedPayload{std::move(groups)}, 0, now_ms);
}

}  // namespace clipboard_store::shared
