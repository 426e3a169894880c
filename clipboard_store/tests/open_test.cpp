// Opening the encrypted file: key, cipher, pragmas, version gate and the schema script.
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>

#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

using Objects = std::set<std::pair<std::string, std::string>>;

// Collects (type, name) pairs in a set, so the comparison with expected_objects() fails for an
// extra object as well as for a missing one, whatever the order of creation. The indexes SQLite
// makes by itself for PRIMARY KEY and UNIQUE constraints are left out.
Objects schema_objects(sql::Connection& db) {
  Objects objects;
  auto stmt = db.query("SELECT type,name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY name");
  EXPECT_TRUE(stmt.ok());
  while (*stmt->step()) objects.emplace(*stmt->text(0), *stmt->text(1));
  return objects;
}

// The whole schema, which three tests compare by equality: a table, index or trigger added to or
// removed from the schema has to be added or removed here too.
Objects expected_objects() {
  Objects objects;
  for (const char* table : {"items", "settings", "groups", "item_groups", "item_formats", "item_assets", "item_ocr",
                            "item_edits", "ocr_versions", "ocr_retries", "sync_state", "sync_outbox", "capture_recent",
                            "shared_cache", "shared_outbox", "live_counts", "group_order", "item_keys"}) {
    objects.emplace("table", table);
  }
  // Each FTS5 table keeps its index in four shadow tables of its own (the contentless ones
  // included: their sizes table tells which entries are deleted).
  for (const std::string fts : {"items_fts", "ocr_fts", "search_short", "search_trigram", "search_long"}) {
    objects.emplace("table", fts);
    for (const char* shadow : {"_data", "_idx", "_docsize", "_config"}) {
      objects.emplace("table", fts + shadow);
    }
  }
  for (const char* index : {"items_recency", "items_source_recency", "items_favorite_recency", "items_kind_recency",
                            "items_device_recency", "items_deleted", "item_groups_by_group"}) {
    objects.emplace("index", index);
  }
  for (const char* index : {"shared_outbox_entity", "sync_outbox_owner", "sync_outbox_fingerprint", "shared_cache_kept",
                            "capture_recent_seen"}) {
    objects.emplace("index", index);
  }
  for (const char* trigger : {"search_short_ai",
                              "search_short_ad",
                              "search_short_au",
                              "search_short_ocr_ai",
                              "search_short_ocr_ad",
                              "search_short_ocr_au",
                              "search_trigram_ai",
                              "search_trigram_ad",
                              "search_trigram_au",
                              "search_trigram_ocr_ai",
                              "search_trigram_ocr_ad",
                              "search_trigram_ocr_au",
                              "search_long_ai",
                              "search_long_ad",
                              "search_long_au",
                              "search_long_ocr_ai",
                              "search_long_ocr_ad",
                              "search_long_ocr_au",
                              "item_keys_ai",
                              "item_keys_ad",
                              "item_keys_au",
                              "live_counts_ai",
                              "live_counts_groups_in",
                              "live_counts_groups_gone",
                              "live_counts_groups_back",
                              "live_counts_bd",
                              "live_counts_gone",
                              "live_counts_back",
                              "live_counts_saved",
                              "live_counts_au",
                              "group_order_au",
                              "live_counts_groups_ai",
                              "live_counts_groups_ad",
                              "live_counts_groups_au",
                              "live_counts_groups_del"}) {
    objects.emplace("trigger", trigger);
  }
  return objects;
}

// The key literal is x'…' around 64 hex digits, 67 characters in all. Skipping the two of the
// prefix and taking 64 leaves the digits without the closing quote.
std::string sixty_four_hex(const Key& key) {
  const std::string literal = key_literal(key);
  return literal.substr(2, 64);
}

class OpenTest : public StoreTest {};

TEST_F(OpenTest, NewFileHasCurrentVersionFullSchemaAndNoRows) {
  open_store();
  // The version a new file is stamped with. NewerVersionIsRefusedWithRowsUntouched writes 11 as
  // the first version too new, so the two numbers have to move together.
  EXPECT_EQ(scalar(db(), "PRAGMA user_version"), 10);
  EXPECT_EQ(schema_objects(db()), expected_objects());
  for (const char* table : {"items", "settings", "groups", "item_groups", "item_formats", "item_assets", "item_ocr",
                            "item_edits", "ocr_versions", "ocr_retries", "sync_state", "sync_outbox", "capture_recent",
                            "shared_cache", "shared_outbox"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  // WAL mode is recorded in the file, but foreign key enforcement belongs to the connection and is
  // off by default in SQLite, so it has to be switched on at every open.
  EXPECT_EQ(text_scalar(db(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(db(), "PRAGMA foreign_keys"), 1);
}

// SQLite fires an UPDATE OF trigger only when the SET clause names one of the listed columns.
// Without the list, a favourite toggle would run the index triggers of all three search tables for
// nothing.
TEST_F(OpenTest, UpdateTriggersFireOnlyForIndexedColumns) {
  open_store();
  for (const char* index : {"search_short", "search_trigram", "search_long"}) {
    const auto au = text_scalar(db(), std::string("SELECT sql FROM sqlite_schema WHERE name='") + index + "_au'");
    ASSERT_TRUE(au);
    // sqlite_schema keeps the trigger's text as it was written, so other spacing or another order
    // of columns in the script fails this search even though the trigger would act the same.
    EXPECT_NE(au->find("AFTER UPDATE OF text,source,device ON items"), std::string::npos) << index;
    const auto ocr_au =
        text_scalar(db(), std::string("SELECT sql FROM sqlite_schema WHERE name='") + index + "_ocr_au'");
    ASSERT_TRUE(ocr_au);
    EXPECT_NE(ocr_au->find("AFTER UPDATE OF item_id,text ON item_ocr"), std::string::npos) << index;
  }

  // The index still follows a text change, and ignores a favourite toggle.
  ASSERT_TRUE(store().capture(text_item("alpha beta")).ok());
  exec(db(), "UPDATE items SET favorite=1");
  exec(db(), "UPDATE items SET text='gamma delta'");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM search_trigram WHERE search_trigram MATCH '\"gamma\"'"), 1);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM search_trigram WHERE search_trigram MATCH '\"alpha\"'"), 0);
  // FTS5's self-check: the statement fails if the index's own structures disagree. Rank 0 asks for
  // that internal check alone, without a comparison against the content.
  exec(db(), "INSERT INTO search_trigram(search_trigram, rank) VALUES('integrity-check', 0)");
}

TEST_F(OpenTest, FileIsEncryptedAndOpensOnlyWithTheRawKeyLiteral) {
  open_store();
  ASSERT_TRUE(store().capture(text_item("secret text")).ok());
  store_.reset();

  const auto bytes = file_bytes(file_);
  ASSERT_GE(bytes.size(), 16u);
  const std::string header(bytes.begin(), bytes.begin() + 16);
  // An unencrypted SQLite file begins with these 16 bytes. The length is given because the
  // sixteenth is a NUL, at which a string built from the literal alone would stop, leaving 15.
  EXPECT_NE(header, std::string("SQLite format 3\0", 16));

  auto literal = open_raw(file_, key_literal(key_));
  EXPECT_EQ(scalar(literal, "SELECT count(*) FROM items"), 1);

  // The same digits as a passphrase derive another key.
  auto passphrase = open_raw(file_, sixty_four_hex(key_));
  // Setting a key reads nothing from the file, so the wrong one shows only here, at the first
  // statement that needs a page.
  auto row = passphrase.query_row("SELECT count(*) FROM items");
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.message(), "file is not a database");
}

TEST_F(OpenTest, WrongKeyFailsWithEngineTextAndLeavesFileUntouched) {
  open_store();
  ASSERT_TRUE(store().capture(text_item("kept")).ok());
  store_.reset();
  const auto before = file_bytes(file_);

  auto opened = try_open(test_key(0x55));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.message(), "file is not a database");
  EXPECT_EQ(opened.message().find(sixty_four_hex(key_)), std::string::npos);
  // Compared before the right key is tried, because an open that succeeds is free to write to the
  // file.
  EXPECT_EQ(file_bytes(file_), before);
  EXPECT_TRUE(try_open(key_).ok());
}

// Files another program left while it was running: the main file and its -wal, copied while
// the writer's connection is still open, so the -wal holds committed frames the file lacks.
void copy_with_wal(const std::filesystem::path& from, const std::filesystem::path& to) {
  // copy_file throws when the target exists, so the caller clears the way first. The -shm is not
  // copied: it is only an index of the -wal, and SQLite builds it again when the files are opened.
  std::filesystem::copy_file(from, to);
  std::filesystem::copy_file(from.string() + "-wal", to.string() + "-wal");
}

// The last connection to close normally folds the -wal into the main file and deletes it. A
// refused open closes a connection too, so it could change another program's files on its way out;
// both are compared for three files that the key does not fit.
TEST_F(OpenTest, ARefusedFileAndItsWalAreLeftByteForByte) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> leave;  // writes `file` and its -wal
  };
  // Makes a step that writes a history with the given key. The inner lambda holds the key by
  // value, since it runs in the loop below, after a temporary such as test_key(0x77) is gone.
  const auto history_with_key = [this](const Key& key) {
    return [this, key](const std::filesystem::path& target) {
      const auto source = dir_.path() / "source.sqlite3";
      auto opened = Store::open(source.string(), key, clock_);
      ASSERT_TRUE(opened.ok()) << opened.message();
      for (const char* text : {"one", "two", "three"}) {
        ASSERT_TRUE(opened->capture(text_item(text)).ok());
      }
      // Has to run while the store is still open: closing it would fold the -wal away and leave
      // nothing to copy.
      copy_with_wal(source, target);
    };
  };
  const Case cases[] = {
      // The same file as the keyring's key would open, read with another key.
      {"wrong key", history_with_key(key_)},
      {"another installation's file", history_with_key(test_key(0x77))},
      {"plaintext WAL-mode file",
       [this](const std::filesystem::path& target) {
         const auto source = dir_.path() / "source.sqlite3";
         auto plain = sql::Connection::open(source.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
         ASSERT_TRUE(plain.ok());
         // WAL mode is set before the table is made, so the table and its row are written to the
         // -wal. The connection stays open until the copy is done.
         exec(*plain, "PRAGMA journal_mode=WAL; CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('plain');");
         copy_with_wal(source, target);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A leftover target would make copy_file throw, and a leftover source holds the key of the
    // case before: the second case opens it with test_key(0x77), which could not read the one
    // written with key_. Removing a file that is not there is no error.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(file_.string() + suffix);
      std::filesystem::remove(dir_.path() / (std::string("source.sqlite3") + suffix));
    }
    c.leave(file_);
    const auto wal = file_.string() + "-wal";
    const auto before = file_bytes(file_);
    const auto wal_before = file_bytes(wal);
    // With an empty -wal the case would prove nothing, as there would be no frames to fold in.
    ASSERT_FALSE(wal_before.empty());

    // The case is picked by its name, so a new name in the table has to be changed here too. In
    // the other two cases the key is the usual one and the file is what does not fit.
    const Key key = std::string(c.name) == "wrong key" ? test_key(0x55) : key_;
    auto opened = try_open(key);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.message(), "file is not a database");
    EXPECT_TRUE(file_bytes(file_) == before) << "history.sqlite3 changed";
    ASSERT_TRUE(std::filesystem::exists(wal)) << "the -wal was folded in and removed";
    EXPECT_TRUE(file_bytes(wal) == wal_before) << "the -wal changed";
  }
}

TEST_F(OpenTest, ClosingLeavesTheWholeHistoryInTheFileAlone) {
  open_store();
  for (const char* text : {"one", "two", "three"}) add(text);
  const auto wal = file_.string() + "-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));
  store().close();
  EXPECT_FALSE(std::filesystem::exists(wal));
  EXPECT_EQ(store().capture(text_item("after close")).message(), sql::kClosedMessage);

  const auto alone = dir_.path() / "alone.sqlite3";
  // Only the main file is copied, so the three records show that closing folded the whole -wal
  // into it.
  std::filesystem::copy_file(file_, alone);
  auto raw = open_raw(alone, key_literal(key_));
  EXPECT_EQ(scalar(raw, "SELECT count(*) FROM items"), 3);
}

TEST_F(OpenTest, TheFileAndItsWalAndShmAreOnlyForTheUser) {
  open_store();
  add("private");
  // The store has to be still open here, as closing it removes the -wal. SQLite gives the -wal and
  // -shm the permissions of the main file.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat info {};
    ASSERT_EQ(::stat((file_.string() + suffix).c_str(), &info), 0) << suffix;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "history.sqlite3" << suffix;
  }
}

TEST_F(OpenTest, NewerVersionIsRefusedWithRowsUntouched) {
  open_store();
  ASSERT_TRUE(store().capture(text_item("from the future")).ok());
  store_.reset();
  {
    // The block closes this connection before the store opens the file. 11 is one above the
    // version of today, the smallest that has to be refused.
    auto raw = open_raw(file_, key_literal(key_));
    exec(raw, "PRAGMA user_version = 11");
  }
  auto opened = try_open(key_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.message(), kNewerVersion);

  auto raw = open_raw(file_, key_literal(key_));
  EXPECT_EQ(scalar(raw, "PRAGMA user_version"), 11);
  EXPECT_EQ(scalar(raw, "SELECT count(*) FROM items WHERE text='from the future'"), 1);
}

TEST_F(OpenTest, PlaintextDatabaseIsRefused) {
  {
    auto plain = sql::Connection::open(file_.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(plain.ok());
    // The journal mode is left at its default, so once the block ends everything is in the main
    // file and comparing that one is enough.
    exec(*plain, "CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('plain');");
  }
  const auto before = file_bytes(file_);
  ASSERT_EQ(std::string(before.begin(), before.begin() + 16), std::string("SQLite format 3\0", 16));

  auto opened = try_open(key_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.message(), "file is not a database");
  EXPECT_EQ(file_bytes(file_), before);
}

TEST_F(OpenTest, UnopenablePathFailsWithEngineText) {
  // SQLite creates a missing file but not a missing directory, so the open fails before any key or
  // schema is in play.
  file_ = dir_.path() / "missing-dir" / "history.sqlite3";
  auto opened = try_open(key_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.message(), "unable to open database file");
}

// An old layout without the full-text tables: the script creates them over existing rows and
// must index those rows before the migration deletes duplicates through the triggers.
TEST_F(OpenTest, OldLayoutGetsFullTextIndexOfExistingRows) {
  {
    auto db = sql::Connection::open(file_.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.ok());
    const std::string literal = key_literal(key_);
    // The key has to be set before the first statement, or the file would be started as plaintext.
    // 67 is the length of the literal: x and a quote, 64 digits, a quote.
    ASSERT_EQ(sqlite3_key_v2(db->handle(), "main", literal.data(), 67), SQLITE_OK);
    // Rows a and b differ only in id, times and fingerprint and count as duplicates; c stands
    // alone. Version 3 is older than today's, so the open has to migrate the file.
    exec(*db,
         "CREATE TABLE items(id TEXT PRIMARY KEY, text TEXT NOT NULL, kind TEXT NOT NULL, source "
         "TEXT NOT NULL, source_id TEXT NOT NULL, device TEXT NOT NULL, captured_at INTEGER NOT "
         "NULL, created_at INTEGER NOT NULL, favorite INTEGER NOT NULL DEFAULT 0, fingerprint TEXT "
         "NOT NULL UNIQUE, deleted_at INTEGER);"
         "INSERT INTO items VALUES('a','shared words','text','S','s','d',1,1,0,'f1',NULL);"
         "INSERT INTO items VALUES('b','shared words','text','S','s','d',2,2,0,'f2',NULL);"
         "INSERT INTO items VALUES('c','lonely words','text','S','s','d',3,3,0,'f3',NULL);"
         "PRAGMA user_version = 3;");
  }
  clock_.set(4);  // keep the retention pass away from these old times
  open_store();
  EXPECT_EQ(count("items"), 2);
  for (const char* index : {"search_short", "search_trigram"}) {
    exec(db(), std::string("INSERT INTO ") + index + "(" + index + ", rank) VALUES('integrity-check', 0)");
  }
  // The survivor of a and b holds the word, and so does c; only c holds lonely. A total of 3 would
  // mean that the deleted duplicate was still indexed.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM search_trigram WHERE search_trigram MATCH '\"words\"'"), 2);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM search_trigram WHERE search_trigram MATCH '\"lonely\"'"), 1);
  // Two characters are too few for a trigram, so this term, the end of lonely, is looked up in
  // search_short.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM search_short WHERE search_short MATCH '\"ly\"'"), 1);
}

// A trigram index whose terms were the bare trigrams (before the mixing byte) answers no
// query of today: it is built again from the records.
TEST_F(OpenTest, ATrigramIndexOfTheEarlierTermsIsBuiltAgain) {
  open_store();
  ASSERT_TRUE(store().capture(text_item("plain words")).ok());
  ASSERT_TRUE(store().capture(text_item("other record")).ok());
  // The triggers belong to items and item_ocr, so they outlive the dropped table. The new one has
  // the same name and starts empty: only the tokenizer in its stored text tells it from today's,
  // and the two records can be found only if the index is rebuilt.
  exec(db(),
       "DROP TABLE search_trigram;"
       "CREATE VIRTUAL TABLE search_trigram USING fts5(text, source, device, ocr, content='', "
       "contentless_delete=1, tokenize='qn_trigram');");
  store_.reset();

  open_store();
  const auto sql = text_scalar(db(), "SELECT sql FROM sqlite_schema WHERE name='search_trigram'");
  ASSERT_TRUE(sql);
  EXPECT_NE(sql->find("tokenize='qn_mixed_trigram'"), std::string::npos) << *sql;
  exec(db(), "INSERT INTO search_trigram(search_trigram, rank) VALUES('integrity-check', 0)");
  // WORDS tests that case is ignored. The text r r is one trigram with the space inside, from the
  // end of other and the start of record. The last text is in no record and has to give 0, not an
  // error.
  for (const auto& [text, total] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"words", 1}, {"WORDS", 1}, {"record", 1}, {"r r", 1}, {"zzz", 0}}) {
    clipboard_core::HistoryQuery query;
    query.text = text;
    auto page = store().query(query);
    ASSERT_TRUE(page.ok()) << page.message();
    EXPECT_EQ(page->total, total) << text;
  }
}

// A file of the layout whose triggers also indexed items_fts and ocr_fts: their indexes are
// emptied once, and the history query's reads of them still find the records, by scanning.
TEST_F(OpenTest, TheScannedTablesOwnIndexesAreEmptiedAndTheTablesStillRead) {
  open_store();
  exec(db(),
       "CREATE TRIGGER items_ai AFTER INSERT ON items BEGIN\n"
       "  INSERT INTO items_fts(rowid,text,source,device) VALUES(new.rowid,new.text,new.source,new.device);\nEND;"
       "CREATE TRIGGER ocr_ai AFTER INSERT ON item_ocr BEGIN\n"
       "  INSERT INTO ocr_fts(rowid,text) VALUES(new.rowid,new.text);\nEND;");
  const clipboard_core::ClipboardItem image_like = text_item("words of a record");
  ASSERT_TRUE(store().capture(image_like).ok());
  ASSERT_TRUE(store().capture(text_item("other words")).ok());
  ASSERT_TRUE(db().execute("INSERT INTO item_ocr(item_id,text,language,recognized_at) "
                           "SELECT id,'quokka','en',0 FROM items WHERE fingerprint=?1",
                           image_like.fingerprint)
                  .ok());
  // The _docsize table has one row for each indexed record, so 2 shows that the old triggers did
  // fill the index before the file is opened again.
  ASSERT_EQ(scalar(db(), "SELECT count(*) FROM items_fts_docsize"), 2);
  store_.reset();

  open_store();
  // Equality also shows that items_ai and ocr_ai are gone; if they stayed, the next capture would
  // fill the indexes again.
  EXPECT_EQ(schema_objects(db()), expected_objects());
  for (const char* table : {"items_fts", "ocr_fts"}) {
    EXPECT_EQ(scalar(db(), std::string("SELECT count(*) FROM ") + table + "_docsize"), 0) << table;
    EXPECT_EQ(scalar(db(), std::string("SELECT count(*) FROM ") + table + " WHERE " + table + " MATCH 'wor'"), 0)
        << table;
    // Without a rank only the index itself is checked. A comparison with the records' text would
    // fail, as the index is empty on purpose.
    exec(db(), std::string("INSERT INTO ") + table + "(" + table + ") VALUES('integrity-check')");
  }
  // The reads the history query is defined by: LIKE with an escape character, row by row.
  EXPECT_EQ(scalar(db(),
                   "SELECT count(*) FROM items_fts WHERE text LIKE '%words%' ESCAPE '\\' OR source LIKE "
                   "'%words%' ESCAPE '\\'"),
            2);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM ocr_fts WHERE text LIKE '%okk%' ESCAPE '\\'"), 1);
}

// Files of two earlier layouts: before the search indexes were keyed by record (two short-term
// tables), and before the trigram index read text as LIKE does (a trigram table of the records
// with a recognised text, the partial indexes that corrected its counts, no keys table). Both
// give way to the indexes and the keys table of today, filled from the rows already there.
TEST_F(OpenTest, EarlierSearchIndexLayoutsAreReplacedAndFilledFromExistingRows) {
  open_store();
  const clipboard_core::ClipboardItem plain = text_item("plain words");
  ASSERT_TRUE(store().capture(plain).ok());
  ASSERT_TRUE(store().capture(text_item("other record")).ok());
  // A recognised text the record's own text does not hold.
  ASSERT_TRUE(db().execute("INSERT INTO item_ocr(item_id,text,language,recognized_at) "
                           "SELECT id,'quokka','en',0 FROM items WHERE fingerprint=?1",
                           plain.fingerprint)
                  .ok());
  std::string earlier;
  // These 12 triggers have to go by name: they sit on items and item_ocr, not on the search
  // tables, so they would outlive the DROP TABLE below, and a later write would fail on the
  // missing table. search_long and its triggers stay.
  for (const char* index : {"search_short", "search_trigram"}) {
    for (const char* trigger : {"_ai", "_ad", "_au", "_ocr_ai", "_ocr_ad", "_ocr_au"}) {
      earlier += std::string("DROP TRIGGER ") + index + trigger + ";";
    }
  }
  earlier +=
      "DROP TABLE search_short; DROP TABLE search_trigram;"
      "CREATE VIRTUAL TABLE items_short USING fts5(text, source, device, content=items, content_rowid=rowid);"
      "CREATE VIRTUAL TABLE ocr_short USING fts5(text, content=item_ocr, content_rowid=rowid);"
      "CREATE TRIGGER items_short_ai AFTER INSERT ON items BEGIN SELECT 1; END;"
      "CREATE TRIGGER ocr_short_ad AFTER DELETE ON item_ocr BEGIN SELECT 1; END;"
      "CREATE VIRTUAL TABLE ocr_by_item USING fts5(ocr, text, source, device, content='', contentless_delete=1, "
      "tokenize='trigram');"
      "CREATE TRIGGER ocr_by_item_ai AFTER INSERT ON item_ocr BEGIN SELECT 1; END;"
      "CREATE TRIGGER ocr_by_item_items_ad AFTER DELETE ON items BEGIN SELECT 1; END;"
      "CREATE INDEX items_with_nul ON items(deleted_at) WHERE instr(text,char(0))>0;"
      "CREATE INDEX item_ocr_folded_apart ON item_ocr(item_id) WHERE instr(text,char(383))>0;"
      "DROP TRIGGER item_keys_ai; DROP TRIGGER item_keys_ad; DROP TRIGGER item_keys_au; DROP TABLE item_keys;";
  exec(db(), earlier);
  store_.reset();

  open_store();
  EXPECT_EQ(schema_objects(db()), expected_objects());
  // The pairs qu and kk come from the recognised text and are too short for a trigram; n words
  // crosses the space in plain words; r occurs in both records, hence 2.
  for (const auto& [text, total] : std::vector<std::pair<std::string, std::uint64_t>>{{"qu", 1},
                                                                                      {"kk", 1},
                                                                                      {"quokka", 1},
                                                                                      {"QUOKKA", 1},
                                                                                      {"pl", 1},
                                                                                      {"words", 1},
                                                                                      {"n words", 1},
                                                                                      {"r", 2},
                                                                                      {"rec", 1}}) {
    clipboard_core::HistoryQuery query;
    query.text = text;
    auto page = store().query(query);
    ASSERT_TRUE(page.ok()) << page.message();
    EXPECT_EQ(page->total, total) << text;
    // The count and the page can come from different reads, so each is checked against the
    // expected number.
    EXPECT_EQ(page->items.size(), total) << text;
  }
}

}  // namespace
}  // namespace clipboard_store::testing
