// The store's half of metadata replication for the cloud engine: the order in which changes
// leave, the rule that settles a reported change against the waiting ones, applying the
// replicated state to the local favourites and groups, the first start of a scope, and the
// bookkeeping that fetches protected content this device lacks.
#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "clipboard_core/strict_json.hpp"
#include "clipboard_core/unicode.hpp"
#include "clipboard_store/shared.hpp"
#include "clipboard_store/store.hpp"
#include "stored_payload.hpp"
#include "sync_cursor.hpp"

namespace clipboard_store {

using clipboard_core::fail;
using clipboard_core::sync::SharedPayload;

namespace {

// Every entity's latest known payload in the scope ?1, in two reads: the cache payloads of
// entities with no waiting change, then the newest waiting change of each entity that has some. Beside each, the
// local record of the entity's content (none for the catalog or a content not stored here):
// id, favourite, deleted, and its group ids ascending as a JSON array. The record is found by
// the entity key, which no JSON needs parsing for; the payload's own fingerprint is checked
// against it afterwards.
constexpr std::string_view kReplicatedState[] = {R"sql(
SELECT c.payload, c.entity, i.id, i.favorite, i.deleted_at IS NOT NULL,
  CASE WHEN i.id IS NOT NULL THEN (SELECT json_group_array(group_id) FROM
    (SELECT group_id FROM item_groups WHERE item_id=i.id ORDER BY group_id)) END
FROM shared_cache c LEFT JOIN items i
  ON substr(c.entity,1,5)='item:' AND i.fingerprint=substr(c.entity,6)
WHERE c.owner=?1
  AND NOT EXISTS(SELECT 1 FROM shared_outbox o WHERE o.entity=c.entity AND o.owner=?1)
)sql",
                                                 R"sql(
SELECT o.payload, o.entity, i.id, i.favorite, i.deleted_at IS NOT NULL,
  CASE WHEN i.id IS NOT NULL THEN (SELECT json_group_array(group_id) FROM
    (SELECT group_id FROM item_groups WHERE item_id=i.id ORDER BY group_id)) END
FROM shared_outbox o LEFT JOIN items i
  ON substr(o.entity,1,5)='item:' AND i.fingerprint=substr(o.entity,6)
WHERE o.owner=?1
  AND NOT EXISTS(SELECT 1 FROM shared_outbox n WHERE n.entity=o.entity AND n.owner=?1
                 AND n.rowid>o.rowid)
)sql"};

// The same columns for the record with the fingerprint ?1.
constexpr std::string_view kLocalRecord =
    "SELECT NULL,NULL,id,favorite,deleted_at IS NOT NULL,(SELECT json_group_array(group_id) FROM "
    "(SELECT group_id FROM item_groups WHERE item_id=items.id ORDER BY group_id)) FROM items "
    "WHERE fingerprint=?1";

// One entity of the replicated state with the local record it reaches, if any.
struct StateEntry {
  SharedPayload payload;
  std::optional<std::string> item_id;
  bool favorite = false;
  bool deleted = false;
  std::string links;  // JSON array of the record's group ids, ascending
};

// Columns 2 to 5 of either query into the entry; a null id leaves it without a local record.
Status read_local(const sql::Statement& row, StateEntry& entry) {
  if (row.is_null(2)) return {};
  auto id = row.raw_text(2);
  if (!id) return id.error();
  auto favorite = row.int64(3);
  if (!favorite) return favorite.error();
  auto deleted = row.int64(4);
  if (!deleted) return deleted.error();
  auto links = row.raw_text(5);
  if (!links) return links.error();
  entry.item_id = std::move(id.value());
  entry.favorite = *favorite == 1;
  entry.deleted = *deleted != 0;
  entry.links = std::move(links.value());
  return {};
}

Result<std::vector<StateEntry>> replicated_state(sql::Connection& db, std::string_view owner) {
  std::vector<StateEntry> entries;
  std::vector<std::size_t> misfiled;
  for (std::string_view query : kReplicatedState) {
    auto stmt = db.query(query, owner);
    if (!stmt) return stmt.error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return row.error();
      if (!*row) break;
      auto text = stmt->text(0);
      if (!text) return text.error();
      auto payload = read_stored_payload(*text);
      if (!payload) return payload.error();
      auto entity = stmt->raw_text(1);
      if (!entity) return entity.error();
      StateEntry entry{std::move(payload.value()), std::nullopt, false, false, {}};
      if (entry.payload.record() != nullptr && *entity != entry.payload.identity()) {
        misfiled.push_back(entries.size());
      } else if (auto local = read_local(*stmt, entry); !local) {
        return local.error();
      }
      entries.push_back(std::move(entry));
    }
  }
  // A record stored under another content's key (only a hand-edited file holds one) reaches
  // the record of its own fingerprint.
  for (std::size_t index : misfiled) {
    StateEntry& entry = entries[index];
    auto local = db.query(kLocalRecord, entry.payload.record()->fingerprint);
    if (!local) return local.error();
    auto row = local->step();
    if (!row) return row.error();
    if (*row) {
      if (auto read = read_local(*local, entry); !read) return read.error();
    }
  }
  return entries;
}

struct GroupRow {
  std::string name;
  std::string name_key;
  std::int64_t created_at = 0;
  bool operator==(const GroupRow&) const = default;
};

Result<std::map<std::string, GroupRow>> local_groups(sql::Connection& db) {
  auto stmt = db.query("SELECT id,name,name_key,created_at FROM groups");
  if (!stmt) return stmt.error();
  std::map<std::string, GroupRow> groups;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return groups;
    auto id = stmt->raw_text(0);
    if (!id) return id.error();
    auto name = stmt->raw_text(1);
    if (!name) return name.error();
    auto key = stmt->raw_text(2);
    if (!key) return key.error();
    auto created = stmt->int64(3);
    if (!created) return created.error();
    groups.emplace(std::move(id.value()), GroupRow{std::move(name.value()), std::move(key.value()), *created});
  }
}

// Makes the local groups exactly the catalog's. Answers whether anything was rewritten: an
// unchanged catalog keeps every group and link as it is.
Result<bool> install_catalog(sql::Connection& db, const SharedPayload::Groups& catalog) {
  auto current = local_groups(db);
  if (!current) return current.error();
  bool same = current->size() == catalog.groups.size();
  for (std::size_t i = 0; same && i < catalog.groups.size(); ++i) {
    const auto& group = catalog.groups[i];
    auto found = current->find(group.id);
    same = found != current->end() &&
           found->second == GroupRow{group.name, clipboard_core::lower_case_full(group.name), group.created_at};
  }
  if (same) return false;
  for (const char* statement : {"DELETE FROM item_groups", "DELETE FROM groups"}) {
    auto cleared = db.execute(statement);
    if (!cleared) return cleared.error();
  }
  for (const auto& group : catalog.groups) {
    // The key of a name is the rule of group creation: unique without regard to letter case.
    auto inserted = db.execute("INSERT INTO groups(id,name,name_key,created_at) VALUES(?1,?2,?3,?4)", group.id,
                               group.name, clipboard_core::lower_case_full(group.name), group.created_at);
    if (!inserted) return inserted.error();
  }
  return true;
}

// Whether applying `record` (restore false) would leave the local record as it is.
bool already_applied(const SharedPayload::Record& record, const StateEntry& local, const std::string& links,
                     const std::unordered_set<std::string>& groups) {
  std::vector<std::string> expected;
  for (const std::string& id : record.group_ids) {
    if (groups.count(id) != 0) expected.push_back(id);
  }
  const bool is_protected = record.favorite || !expected.empty();
  if (local.favorite != record.favorite) return false;
  if (record.deleted ? !local.deleted : (is_protected && local.deleted)) return false;
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  if (expected.empty()) return links == "[]";
  return links == clipboard_core::dump_json(nlohmann::json(expected));
}

Result<std::optional<SharedPayload>> cached_record(sql::Connection& db, std::string_view owner,
                                                   std::string_view fingerprint) {
  auto cached = shared::cached(db, owner, fingerprint);
  if (!cached) return cached.error();
  if (*cached && (*cached)->record() == nullptr) return std::optional<SharedPayload>{};
  return cached;
}

}  // namespace

Result<std::optional<SharedPending>> Store::shared_pending(std::string_view owner) {
  auto stmt = db_.query(
      "SELECT id,entity,base,payload,envelope FROM shared_outbox o WHERE owner=?1 AND due<=?2 AND "
      "NOT EXISTS(SELECT 1 FROM shared_outbox p WHERE p.entity=o.entity AND p.owner=?1 AND "
      "p.rowid<o.rowid) ORDER BY rowid LIMIT 1",
      owner, now_ms());
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<SharedPending>{};
  SharedPending pending;
  auto id = stmt->raw_text(0);
  if (!id) return id.error();
  auto entity = stmt->raw_text(1);
  if (!entity) return entity.error();
  auto base = stmt->int64(2);
  if (!base) return base.error();
  auto payload = stmt->raw_text(3);
  if (!payload) return payload.error();
  auto envelope = stmt->optional_text(4);
  if (!envelope) return envelope.error();
  pending.id = std::move(id.value());
  pending.entity = std::move(entity.value());
  pending.base = *base;
  pending.payload = std::move(payload.value());
  pending.envelope = std::move(envelope.value());
  return std::optional<SharedPending>{std::move(pending)};
}

Status Store::shared_seal(std::string_view id, std::string_view envelope) {
  auto sealed = db_.execute("UPDATE shared_outbox SET envelope=?2 WHERE id=?1 AND envelope IS NULL", id, envelope);
  if (!sealed) return sealed.error();
  return {};
}

Result<bool> Store::shared_has_pending(std::string_view owner) {
  return db_.query_flag("SELECT EXISTS(SELECT 1 FROM shared_outbox WHERE owner=?1)", owner);
}

Status Store::shared_apply(std::string_view owner, const SharedPayload& payload, std::int64_t revision,
                           std::string_view operation, std::optional<std::string_view> cursor, bool apply,
                           const std::optional<nlohmann::json>& event) {
  if (auto valid = payload.validate(); !valid) return valid;
  const std::string entity = payload.identity();
  const std::int64_t now = now_ms();
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.error();

  // A content whose cached state is deleted is brought back when this change keeps it.
  bool reapply = false;
  {
    auto stmt = db_.query("SELECT payload FROM shared_cache WHERE owner=?1 AND entity=?2", owner, entity);
    if (!stmt) return stmt.error();
    auto row = stmt->step();
    if (!row) return row.error();
    if (*row) {
      auto text = stmt->text(0);
      if (!text) return text.error();
      auto cached = read_stored_payload(*text);
      if (!cached) return cached.error();
      reapply = cached->record() != nullptr && cached->record()->deleted;
    }
  }

  auto own = db_.query("SELECT rowid FROM shared_outbox WHERE owner=?1 AND id=?2", owner, operation);
  if (!own) return own.error();
  auto own_row = own->step();
  if (!own_row) return own_row.error();
  if (*own_row) {
    // The service reports our own change: it and the older changes of the entity are done;
    // later ones are still sent in turn.
    auto rowid = own->int64(0);
    if (!rowid) return rowid.error();
    auto done =
        db_.execute("DELETE FROM shared_outbox WHERE owner=?1 AND entity=?2 AND rowid<=?3", owner, entity, *rowid);
    if (!done) return done.error();
  } else {
    // A remote change wins over every waiting change made without knowledge of it.
    auto stale = db_.query_flag("SELECT EXISTS(SELECT 1 FROM shared_outbox WHERE entity=?2 AND owner=?1 AND base<?3)",
                                owner, entity, revision);
    if (!stale) return stale.error();
    if (*stale) {
      auto dropped = db_.execute("DELETE FROM shared_outbox WHERE owner=?1 AND entity=?2", owner, entity);
      if (!dropped) return dropped.error();
      reapply = true;
    }
  }

  auto cached = db_.execute(
      "INSERT INTO shared_cache(owner,entity,revision,payload,operation) VALUES(?1,?2,?3,?4,?5) "
      "ON CONFLICT(owner,entity) DO UPDATE SET revision=excluded.revision,"
      "payload=excluded.payload,operation=excluded.operation "
      "WHERE shared_cache.revision<=excluded.revision",
      owner, entity, revision, clipboard_core::write_json(payload), operation);
  if (!cached) return cached.error();
  // The changes still waiting follow the newest known revision; a chain a removed change left
  // with a gap would otherwise be refused on every pass.
  if (auto rebased = shared::rebase(db_, owner, entity); !rebased) return rebased;

  if (const SharedPayload::Record* record = payload.record()) {
    const std::string key = "metadata-backfill:" + std::string(owner) + ":" + entity;
    if (record->deleted) {
      auto forgotten = db_.execute("DELETE FROM sync_state WHERE key=?1", key);
      if (!forgotten) return forgotten.error();
    } else if (event) {
      const std::string value = "{\"event\":" + clipboard_core::dump_json(*event) +
                                ",\"fingerprint\":" + clipboard_core::dump_json(nlohmann::json(record->fingerprint)) +
                                "}";
      if (auto kept = set_sync_value(key, value); !kept) return kept;
    }
  }

  if (apply) {
    if (auto rebuilt = rebuild_shared_state(owner); !rebuilt) return rebuilt;
    if (reapply) {
      if (auto applied = shared::apply_record(db_, payload, true, now); !applied) return applied;
    }
  }
  if (cursor) {
    if (auto raised = raise_cursor(db_, "metadata-cursor:" + std::string(owner), *cursor); !raised) {
      return raised;
    }
  }
  return tx->commit();
}

Status Store::shared_rebuild(std::string_view owner) {
  if (!db_.autocommit()) return rebuild_shared_state(owner);
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.error();
  if (auto rebuilt = rebuild_shared_state(owner); !rebuilt) return rebuilt;
  return tx->commit();
}

// The result is that of applying every latest payload in turn (a catalog replacing all groups
// and links first), but a record already in its applied state is not written again: every
// deleted or expired content stays an entity for good, and most of them match.
Status Store::rebuild_shared_state(std::string_view owner) {
  const std::int64_t now = now_ms();
  auto state = replicated_state(db_, owner);
  if (!state) return state.error();
  if (state->empty()) return {};

  const SharedPayload::Groups* catalog = nullptr;
  for (const StateEntry& entry : *state) {
    if (entry.payload.groups() != nullptr) catalog = entry.payload.groups();
  }
  bool replaced = false;
  if (catalog != nullptr) {
    auto installed = install_catalog(db_, *catalog);
    if (!installed) return installed.error();
    replaced = *installed;
  }
  std::unordered_set<std::string> groups;
  {
    auto ids = db_.query("SELECT id FROM groups");
    if (!ids) return ids.error();
    auto texts = ids->first_column_texts(true);
    if (!texts) return texts.error();
    groups.insert(texts->begin(), texts->end());
  }

  // A record reached by two payloads (which only a hand-edited file can hold) takes each in
  // turn, as written.
  std::unordered_map<std::string, int> reached;
  for (const StateEntry& entry : *state) {
    if (entry.item_id && entry.payload.record() != nullptr) ++reached[*entry.item_id];
  }
  for (const StateEntry& entry : *state) {
    const SharedPayload::Record* record = entry.payload.record();
    if (record == nullptr || !entry.item_id) continue;
    // A replaced catalog has removed every link.
    static const std::string kNoLinks = "[]";
    const std::string& links = replaced ? kNoLinks : entry.links;
    if (reached[*entry.item_id] == 1 && already_applied(*record, entry, links, groups)) continue;
    if (auto applied = shared::apply_record(db_, entry.payload, false, now); !applied) {
      return applied;
    }
  }

  if (catalog != nullptr && !replaced) {
    // A catalog leaves links only on records that the replicated state reaches.
    auto linked = db_.query("SELECT DISTINCT item_id FROM item_groups");
    if (!linked) return linked.error();
    auto ids = linked->first_column_texts(true);
    if (!ids) return ids.error();
    for (const std::string& id : *ids) {
      if (reached.count(id) != 0) continue;
      auto unlinked = db_.execute("DELETE FROM item_groups WHERE item_id=?1", id);
      if (!unlinked) return unlinked.error();
    }
  }
  return {};
}

Status Store::shared_initialize(std::string_view owner) {
  const std::string scope(owner);
  const std::int64_t now = now_ms();
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.error();
  auto ready = sync_value("metadata-ready:" + scope);
  if (!ready) return ready.error();
  if (*ready && **ready == "1") return tx->commit();

  // Kept once, whatever happens later; nothing reads it back.
  auto kept = db_.execute(
      "INSERT OR IGNORE INTO sync_state(key,value) SELECT ?1,json_object('groups',(SELECT "
      "json_group_array(json_object('id',id,'name',name,'createdAt',created_at)) FROM "
      "groups),'records',(SELECT json_group_array(json_object('id',id,'favorite',favorite,"
      "'groups',(SELECT json_group_array(group_id) FROM item_groups WHERE item_id=items.id))) "
      "FROM items))",
      "metadata-backup:" + scope);
  if (!kept) return kept.error();

  // A device joining an account takes the account's groups and favourites. On a new account
  // nothing is replicated yet: clearing would lose this device's, so they are queued instead.
  auto joining = db_.query_flag("SELECT EXISTS(SELECT 1 FROM shared_cache WHERE owner=?1 AND entity='groups')", scope);
  if (!joining) return joining.error();
  if (*joining) {
    for (const char* statement :
         {"UPDATE items SET favorite=0 WHERE favorite<>0", "DELETE FROM item_groups", "DELETE FROM groups"}) {
      auto cleared = db_.execute(statement);
      if (!cleared) return cleared.error();
    }
  }
  if (auto marked = set_sync_value("metadata-ready:" + scope, "1"); !marked) return marked;
  if (!*joining) {
    if (auto queued = shared::catalog_for(db_, scope, now); !queued) return queued;
    auto ids = db_.query(
        "SELECT id FROM items WHERE deleted_at IS NULL AND (favorite<>0 OR EXISTS(SELECT 1 FROM "
        "item_groups WHERE item_id=items.id)) ORDER BY rowid");
    if (!ids) return ids.error();
    auto protected_ids = ids->first_column_texts(true);
    if (!protected_ids) return protected_ids.error();
    for (const std::string& id : *protected_ids) {
      if (auto queued = shared::record_for(db_, scope, id, false, "", 0, now); !queued) {
        return queued;
      }
    }
  }
  if (auto rebuilt = rebuild_shared_state(scope); !rebuilt) return rebuilt;
  return tx->commit();
}

Result<std::vector<nlohmann::json>> Store::shared_backfill(std::string_view owner) {
  const std::string scope(owner);
  // The scope's keys by exact prefix: the range from "…:" up to "…;" (':' + 1) of the key.
  const std::string first = "metadata-backfill:" + scope + ":";
  const std::string past = "metadata-backfill:" + scope + ";";
  std::vector<std::pair<std::string, std::string>> markers;
  {
    auto stmt = db_.query("SELECT key,value FROM sync_state WHERE key>=?1 AND key<?2", first, past);
    if (!stmt) return stmt.error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return row.error();
      if (!*row) break;
      auto key = stmt->raw_text(0);
      if (!key) return key.error();
      auto value = stmt->text(1);
      if (!value) return value.error();
      markers.emplace_back(std::move(key.value()), std::move(value.value()));
    }
  }

  std::vector<nlohmann::json> events;
  auto forget = [&](const std::string& key) -> Status {
    auto removed = db_.execute("DELETE FROM sync_state WHERE key=?1", key);
    if (!removed) return removed.error();
    return {};
  };
  for (const auto& [key, text] : markers) {
    auto value = clipboard_core::parse_strict_json(text);
    if (!value) return value.error();
    if (!value->is_object() || !value->contains("fingerprint") || !(*value)["fingerprint"].is_string()) {
      return fail("Missing backfill identity");
    }
    const std::string fingerprint = (*value)["fingerprint"].get<std::string>();
    auto live =
        db_.query_flag("SELECT EXISTS(SELECT 1 FROM items WHERE fingerprint=?1 AND deleted_at IS NULL)", fingerprint);
    if (!live) return live.error();
    if (*live) {
      if (auto removed = forget(key); !removed) return removed.error();
      continue;
    }
    auto wanted = shared_is_protected(scope, fingerprint);
    if (!wanted) return wanted.error();
    if (!*wanted) {
      if (auto removed = forget(key); !removed) return removed.error();
      continue;
    }
    const auto event = value->find("event");
    if (event == value->end() || !event->is_object() || !event->contains("id") || !(*event)["id"].is_string()) {
      return fail("Missing backfill event");
    }
    // Without its marker the pull takes the event up again.
    if (auto removed = forget("event:" + scope + ":" + (*event)["id"].get<std::string>()); !removed) {
      return removed.error();
    }
    nlohmann::json copy = *event;
    copy["_expectedFingerprint"] = fingerprint;
    events.push_back(std::move(copy));
  }
  return events;
}

Result<bool> Store::shared_deleted(std::string_view owner, std::string_view fingerprint) {
  auto cached = cached_record(db_, owner, fingerprint);
  if (!cached) return cached.error();
  return *cached && (*cached)->record()->deleted;
}

Result<bool> Store::shared_is_protected(std::string_view owner, std::string_view fingerprint) {
  auto cached = cached_record(db_, owner, fingerprint);
  if (!cached) return cached.error();
  if (!*cached) return false;
  const SharedPayload::Record& record = *(*cached)->record();
  if (record.deleted) return false;
  if (record.favorite) return true;
  for (const std::string& group_id : record.group_ids) {
    auto found = db_.query_flag("SELECT EXISTS(SELECT 1 FROM groups WHERE id=?1)", group_id);
    if (!found) return found.error();
    if (*found) return true;
  }
  return false;
}

Result<bool> Store::shared_wait_capture(std::string_view owner, std::string_view fingerprint) {
  return db_.query_flag("SELECT EXISTS(SELECT 1 FROM shared_outbox WHERE entity=?2 AND owner=?1)", owner,
                        "item:" + std::string(fingerprint));
}

Result<bool> Store::shared_missing_protected(std::string_view owner) {
  // Only the entries of the partial index are read (valid records not deleted), and the values
  // its expressions hold are taken from it: no payload is parsed here.
  return db_.query_flag(
      "SELECT EXISTS(SELECT 1 FROM shared_cache c INDEXED BY shared_cache_kept WHERE c.owner=?1 "
      "AND json_valid(c.payload) AND json_extract(c.payload,'$.kind')='record' "
      "AND json_extract(c.payload,'$.deleted')=0 "
      "AND NOT EXISTS(SELECT 1 FROM items i WHERE i.fingerprint=json_extract(c.payload,"
      "'$.fingerprint') AND i.deleted_at IS NULL) "
      "AND (json_extract(c.payload,'$.favorite')=1 OR EXISTS(SELECT 1 FROM "
      "json_each(json_extract(c.payload,'$.groupIds')) j JOIN groups g ON g.id=j.value)))",
      owner);
}

}  // namespace clipboard_store
