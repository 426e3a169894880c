#include "schema.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "clipboard_store/short_terms.hpp"

namespace clipboard_store {

namespace {

// Every object is created IF NOT EXISTS, so the same script runs on every open and never alters
// an existing object. The full-text update triggers fire only when an indexed column changes:
// a favourite toggle or a soft delete does not re-index the text.
constexpr const char* kSchemaBody = R"sql(
CREATE TABLE IF NOT EXISTS items(
  id TEXT PRIMARY KEY,
  text TEXT NOT NULL,
  kind TEXT NOT NULL,
  source TEXT NOT NULL,
  source_id TEXT NOT NULL,
  device TEXT NOT NULL,
  captured_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  favorite INTEGER NOT NULL DEFAULT 0,
  fingerprint TEXT NOT NULL UNIQUE,
  deleted_at INTEGER
);
CREATE INDEX IF NOT EXISTS items_recency ON items(captured_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS items_source_recency ON items(source_id, captured_at DESC, id DESC)
  WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS items_favorite_recency ON items(captured_at DESC, id DESC)
  WHERE deleted_at IS NULL AND favorite=1;
-- Live records only, for the built-in kind filters and the device filter.
CREATE INDEX IF NOT EXISTS items_kind_recency ON items(kind, captured_at DESC, id DESC)
  WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS items_device_recency ON items(device, captured_at DESC, id DESC)
  WHERE deleted_at IS NULL;
-- The facets once counted the records through these; live_counts answers them now.
DROP INDEX IF EXISTS items_source_facet;
DROP INDEX IF EXISTS items_device_facet;
-- The few soft-deleted records, so a count over the whole index can leave them out cheaply.
CREATE INDEX IF NOT EXISTS items_deleted ON items(deleted_at) WHERE deleted_at IS NOT NULL;
-- Earlier searches corrected the trigram index's counts through these: it reads past a NUL and
-- folds the Kelvin sign and the long s, where LIKE does not. The index of our own reads as LIKE.
DROP INDEX IF EXISTS items_with_nul;
DROP INDEX IF EXISTS items_folded_apart;
DROP INDEX IF EXISTS item_ocr_with_nul;
DROP INDEX IF EXISTS item_ocr_folded_apart;
CREATE VIRTUAL TABLE IF NOT EXISTS items_fts USING fts5(
  text, source, device, content=items, content_rowid=rowid, tokenize='trigram');
-- Searches read the store's own indexes below; this table is read by scanning its content,
-- so its own index, kept once by triggers, cost a third of every capture and served no query.
DROP TRIGGER IF EXISTS items_ai;
DROP TRIGGER IF EXISTS items_ad;
DROP TRIGGER IF EXISTS items_au;
-- Every record's keys under its rowid, kept by the triggers below, so a search that proposes
-- rows reads their keys without reading past their texts: a long text's overflow pages come
-- before every later column of the record.
CREATE TABLE IF NOT EXISTS item_keys(
  item_rowid INTEGER PRIMARY KEY,
  captured_at INTEGER NOT NULL,
  id TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS item_keys_ai AFTER INSERT ON items BEGIN
  INSERT OR REPLACE INTO item_keys(item_rowid,captured_at,id) VALUES(new.rowid,new.captured_at,new.id);
END;
CREATE TRIGGER IF NOT EXISTS item_keys_ad AFTER DELETE ON items BEGIN
  DELETE FROM item_keys WHERE item_rowid=old.rowid;
END;
CREATE TRIGGER IF NOT EXISTS item_keys_au AFTER UPDATE OF captured_at,id ON items BEGIN
  UPDATE item_keys SET captured_at=new.captured_at,id=new.id WHERE item_rowid=new.rowid;
END;
CREATE TABLE IF NOT EXISTS settings(
  id INTEGER PRIMARY KEY CHECK(id=1),
  json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS groups(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS item_groups(
  item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  group_id TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
  PRIMARY KEY(item_id, group_id)
);
CREATE INDEX IF NOT EXISTS item_groups_by_group ON item_groups(group_id, item_id);
-- Live records per filter, kind, device, source and group, kept exact by the triggers below,
-- so totals and facets read a few rows instead of counting the records. A row may hold 0.
CREATE TABLE IF NOT EXISTS live_counts(
  facet TEXT NOT NULL,  -- 'all', 'saved', 'kind', 'device', 'source' or 'group'
  value TEXT NOT NULL,  -- the kind, device, source id or group id; '' for 'all' and 'saved'
  name TEXT NOT NULL,   -- the source's name; '' for the others
  n INTEGER NOT NULL,
  PRIMARY KEY(facet,value,name)
) WITHOUT ROWID;
-- The live members of each group in capture order, with their rowids, so that a group's page
-- walks one range and its searches can meet the full-text rows.
CREATE TABLE IF NOT EXISTS group_order(
  group_id TEXT NOT NULL,
  item_at INTEGER NOT NULL,  -- the record's captured_at
  item_id TEXT NOT NULL,
  item_rowid INTEGER NOT NULL,
  PRIMARY KEY(group_id,item_at,item_id)
) WITHOUT ROWID;
-- A record entering or leaving the live set changes its five rows in one VALUES list (no IN
-- list or compound query: those would open a temporary table for every row of a clear); its
-- groups, when it has any, in triggers of their own. A record that is no favourite adds 0 to
-- 'saved'.
CREATE TRIGGER IF NOT EXISTS live_counts_ai AFTER INSERT ON items WHEN new.deleted_at IS NULL BEGIN
  INSERT INTO live_counts(facet,value,name,n) VALUES('all','','',1),('saved','','',new.favorite=1),
    ('kind',new.kind,'',1),('device',new.device,'',1),('source',new.source_id,new.source,1)
    ON CONFLICT(facet,value,name) DO UPDATE SET n=n+excluded.n;
END;
CREATE TRIGGER IF NOT EXISTS live_counts_groups_in AFTER INSERT ON items
  WHEN new.deleted_at IS NULL AND EXISTS(SELECT 1 FROM item_groups WHERE item_id=new.id) BEGIN
  INSERT INTO live_counts(facet,value,name,n) SELECT 'group',group_id,'',1 FROM item_groups
    WHERE item_id=new.id ON CONFLICT(facet,value,name) DO UPDATE SET n=n+excluded.n;
  INSERT INTO group_order(group_id,item_at,item_id,item_rowid)
    SELECT group_id,new.captured_at,new.id,new.rowid FROM item_groups WHERE item_id=new.id;
END;
-- Before the row goes: its links are removed first (their triggers count them out while the
-- record is still there to say it was live), then the record itself is counted out.
CREATE TRIGGER IF NOT EXISTS live_counts_bd BEFORE DELETE ON items WHEN old.deleted_at IS NULL BEGIN
  DELETE FROM item_groups WHERE item_id=old.id;
  INSERT INTO live_counts(facet,value,name,n) VALUES('all','','',-1),('saved','','',-(old.favorite=1)),
    ('kind',old.kind,'',-1),('device',old.device,'',-1),('source',old.source_id,old.source,-1)
    ON CONFLICT(facet,value,name) DO UPDATE SET n=n+excluded.n;
END;
-- Updates, split so that a statement compiles and runs only the triggers of the columns it
-- sets (a capture, a favourite toggle, a clear of every plain record), each case handled by
-- exactly one: the record leaves the live set, comes back, or stays live and changes.
CREATE TRIGGER IF NOT EXISTS live_counts_gone AFTER UPDATE OF deleted_at ON items
  WHEN old.deleted_at IS NULL AND new.deleted_at IS NOT NULL BEGIN
  INSERT INTO live_counts(facet,value,name,n) VALUES('all','','',-1),('saved','','',-(old.favorite=1)),
    ('kind',old.kind,'',-1),('device',old.device,'',-1),('source',old.source_id,old.source,-1)
    ON CONFLICT(facet,value,name) DO UPDATE SET n=n+excluded.n;
END;
CREATE TRIGGER IF NOT EXISTS live_counts_groups_gone AFTER UPDATE OF deleted_at ON items
  WHEN old.deleted_at IS NULL AND new.deleted_at IS NOT NULL
  AND EXISTS(SELECT 1 FROM item_groups WHERE item_id=old.id) BEGIN
  UPDATE live_counts SET n=n-1 WHERE facet='group' AND name=''
    AND value IN (SELECT group_id FROM item_groups WHERE item_id=old.id);
  DELETE FROM group_order WHERE group_id IN (SELECT group_id FROM item_groups WHERE item_id=old.id)
    AND item_at=old.captured_at AND item_id=old.id;
END;
CREATE TRIGGER IF NOT EXISTS live_counts_back AFTER UPDATE OF deleted_at ON items
  WHEN old.deleted_at IS NOT NULL AND new.deleted_at IS NULL BEGIN
  INSERT INTO live_counts(facet,value,name,n) VALUES('all','','',1),('saved','','',new.favorite=1),
    ('kind',new.kind,'',1),('device',new.device,'',1),('source',new.source_id,new.source,1)
    ON CONFLICT(facet,value,name) DO UPDATE SET n=n+excluded.n;
END;
CREATE TRIGGER IF NOT EXISTS live_counts_groups_back AFTER UPDATE OF deleted_at ON items
  WHEN old.deleted_at IS NOT NULL AND new.deleted_at IS NULL
  AND EXISTS(SELECT 1 FROM item_groups WHERE item_id=new.id) BEGIN
  INSERT INTO live_counts(facet,value,name,n) SELECT 'group',group_id,'',1 FROM item_groups
    WHERE item_id=new.id ON CONFLICT(facet,value,name) DO UPDATE SET n=n+excluded.n;
  INSERT INTO group_order(group_id,item_at,item_id,item_rowid)
    SELECT group_id,new.captured_at,new.id,new.rowid FROM item_groups WHERE item_id=new.id;
END;
CREATE TRIGGER IF NOT EXISTS live_counts_saved AFTER UPDATE OF favorite ON items
  WHEN old.deleted_at IS NULL AND new.deleted_at IS NULL AND (old.favorite=1) IS NOT (new.favorite=1) BEGIN
  INSERT INTO live_counts(facet,value,name,n) VALUES('saved','','',iif(new.favorite=1,1,-1))
    ON CONFLICT(facet,value,name) DO UPDATE SET n=n+excluded.n;
END;
CREATE TRIGGER IF NOT EXISTS live_counts_au AFTER UPDATE OF id,kind,source,source_id,device ON items
  WHEN old.deleted_at IS NULL AND new.deleted_at IS NULL BEGIN
  INSERT INTO live_counts(facet,value,name,n)
    SELECT f,v,nm,sum(d) FROM (
      SELECT 'kind' AS f,old.kind AS v,'' AS nm,-1 AS d
      UNION ALL SELECT 'device',old.device,'',-1
      UNION ALL SELECT 'source',old.source_id,old.source,-1
      UNION ALL SELECT 'group',group_id,'',-1 FROM item_groups WHERE item_id=old.id
      UNION ALL SELECT 'kind',new.kind,'',1
      UNION ALL SELECT 'device',new.device,'',1
      UNION ALL SELECT 'source',new.source_id,new.source,1
      UNION ALL SELECT 'group',group_id,'',1 FROM item_groups WHERE item_id=new.id)
    WHERE true GROUP BY f,v,nm HAVING sum(d)<>0
    ON CONFLICT(facet,value,name) DO UPDATE SET n=n+excluded.n;
END;
CREATE TRIGGER IF NOT EXISTS group_order_au AFTER UPDATE OF id,captured_at ON items
  WHEN old.deleted_at IS NULL AND new.deleted_at IS NULL
  AND (old.captured_at IS NOT new.captured_at OR old.id IS NOT new.id)
  AND EXISTS(SELECT 1 FROM item_groups WHERE item_id IN (old.id,new.id)) BEGIN
  DELETE FROM group_order WHERE group_id IN (SELECT group_id FROM item_groups WHERE item_id=old.id)
    AND item_at=old.captured_at AND item_id=old.id;
  INSERT INTO group_order(group_id,item_at,item_id,item_rowid)
    SELECT group_id,new.captured_at,new.id,new.rowid FROM item_groups WHERE item_id=new.id;
END;
CREATE TRIGGER IF NOT EXISTS live_counts_groups_ai AFTER INSERT ON item_groups BEGIN
  INSERT INTO live_counts(facet,value,name,n)
    SELECT 'group',new.group_id,'',1 FROM items WHERE id=new.item_id AND deleted_at IS NULL
    ON CONFLICT(facet,value,name) DO UPDATE SET n=n+excluded.n;
  INSERT INTO group_order(group_id,item_at,item_id,item_rowid)
    SELECT new.group_id,captured_at,id,rowid FROM items WHERE id=new.item_id AND deleted_at IS NULL;
END;
CREATE TRIGGER IF NOT EXISTS live_counts_groups_ad AFTER DELETE ON item_groups BEGIN
  UPDATE live_counts SET n=n-1 WHERE facet='group' AND value=old.group_id AND name=''
    AND EXISTS(SELECT 1 FROM items WHERE id=old.item_id AND deleted_at IS NULL);
  DELETE FROM group_order WHERE group_id=old.group_id
    AND item_at=(SELECT captured_at FROM items WHERE id=old.item_id) AND item_id=old.item_id;
END;
CREATE TRIGGER IF NOT EXISTS live_counts_groups_au AFTER UPDATE ON item_groups BEGIN
  UPDATE live_counts SET n=n-1 WHERE facet='group' AND value=old.group_id AND name=''
    AND EXISTS(SELECT 1 FROM items WHERE id=old.item_id AND deleted_at IS NULL);
  DELETE FROM group_order WHERE group_id=old.group_id
    AND item_at=(SELECT captured_at FROM items WHERE id=old.item_id) AND item_id=old.item_id;
  INSERT INTO live_counts(facet,value,name,n)
    SELECT 'group',new.group_id,'',1 FROM items WHERE id=new.item_id AND deleted_at IS NULL
    ON CONFLICT(facet,value,name) DO UPDATE SET n=n+excluded.n;
  INSERT INTO group_order(group_id,item_at,item_id,item_rowid)
    SELECT new.group_id,captured_at,id,rowid FROM items WHERE id=new.item_id AND deleted_at IS NULL;
END;
CREATE TRIGGER IF NOT EXISTS live_counts_groups_del AFTER DELETE ON groups BEGIN
  DELETE FROM live_counts WHERE facet='group' AND value=old.id;
END;
CREATE TABLE IF NOT EXISTS item_formats(
  item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(item_id,name)
);
CREATE TABLE IF NOT EXISTS item_assets(
  item_id TEXT PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  byte_length INTEGER NOT NULL,
  png BLOB NOT NULL,
  thumbnail BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS item_ocr(
  item_id TEXT PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  language TEXT NOT NULL,
  recognized_at INTEGER NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS ocr_fts USING fts5(
  text,content=item_ocr,content_rowid=rowid,tokenize='trigram');
-- The same for the recognised texts, which the record indexes hold too.
DROP TRIGGER IF EXISTS ocr_ai;
DROP TRIGGER IF EXISTS ocr_ad;
DROP TRIGGER IF EXISTS ocr_au;
-- The earlier index of records with a recognised text (their trigrams, with their own text),
-- which search_trigram now holds in each record's one entry.
DROP TRIGGER IF EXISTS ocr_by_item_ai;
DROP TRIGGER IF EXISTS ocr_by_item_ad;
DROP TRIGGER IF EXISTS ocr_by_item_au;
DROP TRIGGER IF EXISTS ocr_by_item_items_ad;
DROP TRIGGER IF EXISTS ocr_by_item_items_au;
DROP TABLE IF EXISTS ocr_by_item;
-- The earlier layout of the short-term index: one table for the records and one for their
-- recognised texts, keyed apart.
DROP TRIGGER IF EXISTS items_short_ai;
DROP TRIGGER IF EXISTS items_short_ad;
DROP TRIGGER IF EXISTS items_short_au;
DROP TRIGGER IF EXISTS ocr_short_ai;
DROP TRIGGER IF EXISTS ocr_short_ad;
DROP TRIGGER IF EXISTS ocr_short_au;
DROP TABLE IF EXISTS items_short;
DROP TABLE IF EXISTS ocr_short;
CREATE TABLE IF NOT EXISTS item_edits(
  item_id TEXT PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  original_text TEXT NOT NULL,
  edited_at INTEGER,
  undo_text TEXT,
  undo_edited_at INTEGER,
  undo_until INTEGER
);
CREATE TABLE IF NOT EXISTS ocr_versions(
  item_id TEXT PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  engine_version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ocr_retries(
  item_id TEXT PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  engine_version INTEGER NOT NULL,
  attempts INTEGER NOT NULL,
  next_attempt INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_state(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_outbox(
  id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  payload TEXT NOT NULL,
  envelope TEXT
);
CREATE TABLE IF NOT EXISTS capture_recent(
  owner TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  last_seen INTEGER NOT NULL,
  origin_cursor INTEGER,
  PRIMARY KEY(owner,fingerprint)
);
-- The sightings by time, so that each capture's prune of those older than a day reads only
-- them, not the day's sightings, which are as many as the day's copies.
CREATE INDEX IF NOT EXISTS capture_recent_seen ON capture_recent(last_seen);
CREATE TABLE IF NOT EXISTS shared_cache(
  owner TEXT NOT NULL,
  entity TEXT NOT NULL,
  revision INTEGER NOT NULL,
  payload TEXT NOT NULL,
  operation TEXT NOT NULL,
  PRIMARY KEY(owner,entity)
);
CREATE TABLE IF NOT EXISTS shared_outbox(
  id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  entity TEXT NOT NULL,
  base INTEGER NOT NULL,
  payload TEXT NOT NULL,
  envelope TEXT,
  due INTEGER NOT NULL
);
-- The replication's lookups: an entity's rows of a scope (latest payload, base, send order,
-- undo, purge), the oldest upload of a scope, and whether an upload of a content is pending
-- (without parsing every pending payload, some of them megabytes of image).
CREATE INDEX IF NOT EXISTS shared_outbox_entity ON shared_outbox(entity, owner);
CREATE INDEX IF NOT EXISTS sync_outbox_owner ON sync_outbox(owner);
CREATE INDEX IF NOT EXISTS sync_outbox_fingerprint
  ON sync_outbox(owner, json_extract(payload,'$.item.fingerprint'));
-- The cached records that are not deleted, with the values the check for protected content
-- missing locally reads, so that check parses no payload at all (the deleted ones pile up for
-- good). json_valid first: a payload that is no JSON stays out of the index instead of failing
-- its write.
CREATE INDEX IF NOT EXISTS shared_cache_kept ON shared_cache(owner,
  json_extract(payload,'$.fingerprint'), json_extract(payload,'$.favorite'),
  json_extract(payload,'$.groupIds'))
  WHERE json_valid(payload) AND json_extract(payload,'$.kind')='record'
    AND json_extract(payload,'$.deleted')=0;
)sql";

// The search indexes of our own, each keyed by the record's rowid so that a record and its
// recognised text are one entry (columns text, source, device, ocr). They keep no content; an
// entry is removed by rowid. Each reads text as LIKE does (see short_terms.hpp):
//   search_short    characters and pairs of characters, for searches of one or two characters;
//                   presence only, no positions;
//   search_trigram  trigrams with their positions, for phrases of three or more characters, of
//                   every record but the long ones;
//   search_long     the trigrams of the long records (see kLongTextBytes), presence only: a
//                   search of more than three characters tests the texts it proposes.
// The record indexes' leaf size: a leaf and its row's few bytes of header fit one page.
constexpr std::int64_t kLeafBytes = 3900;

// Which records an index holds, by the size of their text.
enum class Holds { kAll, kOrdinary, kLong };

struct RecordIndex {
  const char* name;
  const char* tokenizer;
  const char* options;
  Holds holds;
};
constexpr RecordIndex kRecordIndexes[] = {
    {"search_short", sql::kShortTokenizer, ", detail=none", Holds::kAll},
    {"search_trigram", sql::kTrigramTokenizer, "", Holds::kOrdinary},
    {"search_long", sql::kDistinctTrigramTokenizer, ", detail=none", Holds::kLong}};

// " AND " the condition that the index holds the record whose text is `text`, or "".
std::string and_held(const RecordIndex& index, const std::string& text) {
  const std::string limit = std::to_string(kLongTextBytes);
  switch (index.holds) {
    case Holds::kAll: return "";
    case Holds::kOrdinary: return " AND octet_length(" + text + ")<=" + limit;
    case Holds::kLong: return " AND octet_length(" + text + ")>" + limit;
  }
  return "";
}

// The table and the triggers that keep it in step with the records and their recognised texts.
// A recognised text re-indexes its record's entry; when a record is deleted its recognised text
// goes with it, and the record's own trigger removes the entry. An entry is removed only from
// the index that holds it: a contentless table takes the removal of a row it lacks as a
// tombstone to keep.
std::string record_index_sql(const RecordIndex& index) {
  const std::string t = index.name;
  const std::string entry = "INSERT INTO " + t + "(rowid,text,source,device,ocr) ";
  const std::string drop_entry = "DELETE FROM " + t + " WHERE rowid";
  const std::string new_entry =
      "SELECT new.rowid,new.text,new.source,\n    new.device,(SELECT text FROM item_ocr "
      "WHERE item_id=new.id) WHERE 1" +
      and_held(index, "new.text") + ";\nEND;\n";
  return "CREATE VIRTUAL TABLE IF NOT EXISTS " + t +
         " USING fts5(\n  text, source, device, ocr, content='', "
         "contentless_delete=1, tokenize='" +
         index.tokenizer + "'" + index.options +
         ");\n"
         "CREATE TRIGGER IF NOT EXISTS " +
         t + "_ai AFTER INSERT ON items BEGIN\n  " + entry + new_entry + "CREATE TRIGGER IF NOT EXISTS " + t +
         "_ad AFTER DELETE ON items BEGIN\n  " + drop_entry + "=old.rowid" + and_held(index, "old.text") +
         ";\nEND;\n"
         "CREATE TRIGGER IF NOT EXISTS " +
         t + "_au AFTER UPDATE OF text,source,device ON items BEGIN\n  " + drop_entry + "=old.rowid" +
         and_held(index, "old.text") + ";\n  " + entry + new_entry + "CREATE TRIGGER IF NOT EXISTS " + t +
         "_ocr_ai AFTER INSERT ON item_ocr BEGIN\n  " + drop_entry + "=(SELECT rowid FROM items WHERE id=new.item_id" +
         and_held(index, "text") + ");\n  " + entry +
         "\n    SELECT rowid,text,source,device,new.text FROM items WHERE id=new.item_id" + and_held(index, "text") +
         ";\nEND;\n"
         "CREATE TRIGGER IF NOT EXISTS " +
         t + "_ocr_ad AFTER DELETE ON item_ocr BEGIN\n  " + drop_entry +
         "=(SELECT rowid FROM items WHERE id=old.item_id" + and_held(index, "text") + ");\n  " + entry +
         "\n    SELECT rowid,text,source,device,NULL FROM items WHERE id=old.item_id" + and_held(index, "text") +
         ";\nEND;\n"
         "CREATE TRIGGER IF NOT EXISTS " +
         t + "_ocr_au AFTER UPDATE OF item_id,text ON item_ocr BEGIN\n  " + drop_entry +
         " IN (SELECT rowid FROM items WHERE id IN (old.item_id,new.item_id)" + and_held(index, "text") + ");\n  " +
         entry +
         "\n    SELECT rowid,text,source,device,(SELECT o.text FROM item_ocr o WHERE o.item_id=items.id)\n"
         "    FROM items WHERE id IN (old.item_id,new.item_id)" +
         and_held(index, "text") + ";\nEND;\n";
}

// How a record index is filled over the existing records.
std::string record_index_fill(const RecordIndex& index) {
  return std::string("INSERT INTO ") + index.name +
         "(rowid,text,source,device,ocr) SELECT rowid,text,source,device,"
         "(SELECT text FROM item_ocr o WHERE o.item_id=items.id) FROM items WHERE 1" +
         and_held(index, "text");
}

// The trigger names of a record index.
constexpr const char* kRecordIndexTriggers[] = {"_ai", "_ad", "_au", "_ocr_ai", "_ocr_ad", "_ocr_au"};

std::string schema_body() {
  std::string body = kSchemaBody;
  for (const RecordIndex& index : kRecordIndexes) body += record_index_sql(index);
  return body;
}

Result<bool> object_exists(sql::Connection& db, const char* type, const char* name) {
  auto row = db.query_row("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type=?1 AND name=?2)", type, name);
  if (!row) return row.error();
  auto value = row->int64(0);
  if (!value) return value.error();
  return *value != 0;
}

}  // namespace

std::string schema_script() { return std::string("BEGIN;\n") + schema_body() + "COMMIT;\n"; }

Status apply_schema(sql::Connection& db) {
  // The full-text tables over existing rows that this script is about to create, and how each
  // is filled: an external-content table rebuilds from its content, a contentless one is filled
  // from the records.
  struct Index {
    const char* name;
    std::string fill;
  };
  const Index indexes[] = {
      {kRecordIndexes[0].name, record_index_fill(kRecordIndexes[0])},
      {kRecordIndexes[1].name, record_index_fill(kRecordIndexes[1])},
      {kRecordIndexes[2].name, record_index_fill(kRecordIndexes[2])},
      {"item_keys", "INSERT INTO item_keys(item_rowid,captured_at,id) SELECT rowid,captured_at,id FROM items"},
      // A file of an earlier version has its counts and group order built once, here.
      {"live_counts",
       "INSERT INTO live_counts(facet,value,name,n)"
       " SELECT 'all','','',count(*) FROM items WHERE deleted_at IS NULL"
       " UNION ALL SELECT 'saved','','',count(*) FROM items WHERE deleted_at IS NULL AND favorite=1"
       " UNION ALL SELECT 'kind',kind,'',count(*) FROM items WHERE deleted_at IS NULL GROUP BY kind"
       " UNION ALL SELECT 'device',device,'',count(*) FROM items WHERE deleted_at IS NULL GROUP BY device"
       " UNION ALL SELECT 'source',source_id,source,count(*) FROM items WHERE deleted_at IS NULL"
       " GROUP BY source_id,source"
       " UNION ALL SELECT 'group',g.group_id,'',count(*) FROM item_groups g JOIN items i ON i.id=g.item_id"
       " WHERE i.deleted_at IS NULL GROUP BY g.group_id"},
      {"group_order",
       "INSERT INTO group_order(group_id,item_at,item_id,item_rowid) SELECT g.group_id,i.captured_at,"
       "i.id,i.rowid FROM item_groups g JOIN items i ON i.id=g.item_id WHERE i.deleted_at IS NULL"},
  };
  // A trigram index whose terms lack the mixing byte answers no query of today: it is dropped
  // and built again. One from before the long records had an index of their own is kept by
  // triggers that index every record there: those give way to the ones that route by size, and
  // when it holds long records it is built again too (removing their entries instead left
  // tombstones that every later search of a common text paid for).
  std::string prelude;
  bool rebuild_trigram = false;
  {
    auto earlier =
        db.query_flag("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?1 AND instr(sql,?2)>0)",
                      kRecordIndexes[1].name, std::string("tokenize='") + sql::kEarlierTrigramTokenizer + "'");
    if (!earlier) return earlier.error();
    auto had_long = object_exists(db, "table", kRecordIndexes[2].name);
    if (!had_long) return had_long.error();
    auto had_trigram = object_exists(db, "table", kRecordIndexes[1].name);
    if (!had_trigram) return had_trigram.error();
    rebuild_trigram = *earlier;
    if (!*had_long && *had_trigram) {
      for (const char* trigger : kRecordIndexTriggers) {
        prelude += std::string("DROP TRIGGER IF EXISTS ") + kRecordIndexes[1].name + trigger + ";\n";
      }
      auto holds_long =
          db.query_flag("SELECT EXISTS(SELECT 1 FROM items WHERE 1" + and_held(kRecordIndexes[2], "text") + ")");
      if (!holds_long) return holds_long.error();
      rebuild_trigram = rebuild_trigram || *holds_long;
    }
    if (rebuild_trigram) prelude = std::string("DROP TABLE ") + kRecordIndexes[1].name + ";\n" + prelude;
  }
  std::vector<std::string> fills;
  for (const Index& index : indexes) {
    auto had = object_exists(db, "table", index.name);
    if (!had) return had.error();
    const bool dropped = rebuild_trigram && std::string_view(index.name) == kRecordIndexes[1].name;
    if (!*had || dropped) fills.push_back(index.fill);
  }
  // A file whose triggers still kept the scanned tables' own indexes has them emptied once.
  for (const auto& [trigger, table] : {std::pair{"items_ai", "items_fts"}, std::pair{"ocr_ai", "ocr_fts"}}) {
    auto kept = object_exists(db, "trigger", trigger);
    if (!kept) return kept.error();
    if (*kept) fills.push_back(std::string("INSERT INTO ") + table + "(" + table + ") VALUES('delete-all')");
  }

  // The script's own transaction stays open until the new full-text tables are filled, so a
  // failed rebuild leaves the file as it was.
  if (auto status = db.exec_batch("BEGIN;\n" + prelude + schema_body()); !status) {
    if (!db.autocommit()) (void)db.exec_batch("ROLLBACK");
    return status;
  }
  auto fail_and_rollback = [&](clipboard_core::Error error) -> Status {
    if (!db.autocommit()) (void)db.exec_batch("ROLLBACK");
    return error;
  };
  // FTS5's leaves of 4,050 bytes do not fit the 4,016 bytes of an encrypted page, so each took
  // a page and an overflow page of its own: twice the index's pages written, and read. Leaves
  // written from now on fit one page (a row's payload of up to 3,981 bytes stays on its page).
  // Written only when it differs: a current file opens without a write (a full disk must not
  // keep the history from being read).
  for (const RecordIndex& index : kRecordIndexes) {
    const std::string t = index.name;
    auto set = db.query_flag("SELECT EXISTS(SELECT 1 FROM " + t + "_config WHERE k='pgsz' AND v=?1)", kLeafBytes);
    if (!set) return fail_and_rollback(set.error());
    if (*set) continue;
    if (auto r = db.execute("INSERT INTO " + t + "(" + t + ",rank) VALUES('pgsz',?1)", kLeafBytes); !r) {
      return fail_and_rollback(r.error());
    }
  }
  // A content table indexed only from now on would be missing every existing row, and the
  // 'delete' entries of later deletes would corrupt the index.
  for (const std::string& fill : fills) {
    if (auto r = db.execute(fill); !r) {
      return fail_and_rollback(r.error());
    }
  }
  if (auto status = db.exec_batch("COMMIT;"); !status) return fail_and_rollback(status.error());
  return {};
}

}  // namespace clipboard_store
