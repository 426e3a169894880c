// Opening the encrypted file: key, cipher, pragmas, version gate and the schema script.
#include <sqlite3.h>

#include <set>
#include <string>

#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

using Objects = std::set<std::pair<std::string, std::string>>;

// Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY constraints are left out, since
// their names are generated and not part of the script.
Objects schema_objects(sql::Connection& db) {
  Objects objects;
  auto stmt = db.query(
      "SELECT type,name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY name");
  EXPECT_TRUE(stmt.ok());
  while (*stmt->step()) objects.emplace(*stmt->text(0), *stmt->text(1));
  return objects;
}

// The comparison is exact, so an object missing from the file and one missing from this list both
// fail the test. The list comes to 54 entries: 33 tables, 9 indexes and 12 triggers. A change to
// the schema script that adds or drops an object needs the same change here.
Objects expected_objects() {
  Objects objects;
  for (const char* table :
       {"items", "settings", "groups", "item_groups", "item_formats", "item_assets", "item_ocr",
        "item_edits", "ocr_versions", "ocr_retries", "sync_state", "sync_outbox",
        "capture_recent", "shared_cache", "shared_outbox"}) {
    objects.emplace("table", table);
  }
  // Each FTS5 table with external content keeps its index in four shadow tables of its own.
  for (const std::string fts : {"items_fts", "ocr_fts"}) {
    objects.emplace("table", fts);
    for (const char* shadow : {"_data", "_idx", "_docsize", "_config"}) {
      objects.emplace("table", fts + shadow);
    }
  }
  // The short-term tables keep neither positions nor sizes: no _docsize table.
  for (const std::string fts : {"items_short", "ocr_short"}) {
    objects.emplace("table", fts);
    for (const char* shadow : {"_data", "_idx", "_config"}) {
      objects.emplace("table", fts + shadow);
    }
  }
  for (const char* index :
       {"items_recency", "items_source_recency", "items_favorite_recency", "items_kind_recency",
        "items_device_recency", "items_source_facet", "items_device_facet", "items_deleted", "item_groups_by_group"}) {
    objects.emplace("index", index);
  }
  for (const char* trigger : {"items_ai", "items_ad", "items_au", "ocr_ai", "ocr_ad", "ocr_au", "items_short_ai",
                              "items_short_ad", "items_short_au", "ocr_short_ai", "ocr_short_ad", "ocr_short_au"}) {
    objects.emplace("trigger", trigger);
  }
  return objects;
}

// The key literal has the form x'…' and is 67 characters long; skipping the first two and taking
// 64 leaves the bare hex digits.
std::string sixty_four_hex(const Key& key) {
  const std::string literal = key_literal(key);
  return literal.substr(2, 64);
}

// Adds nothing to the shared fixture, which supplies the file path, key, clock and store used
// below.
class OpenTest : public StoreTest {};

TEST_F(OpenTest, NewFileHasCurrentVersionFullSchemaAndNoRows) {
  open_store();
  // Tied to the 11 in NewerVersionIsRefusedWithRowsUntouched, which must stay above the current
  // version.
  EXPECT_EQ(scalar(db(), "PRAGMA user_version"), 10);
  EXPECT_EQ(schema_objects(db()), expected_objects());
  for (const char* table : {"items", "settings", "groups", "item_groups", "item_formats",
                            "item_assets", "item_ocr", "item_edits", "ocr_versions",
                            "ocr_retries", "sync_state", "sync_outbox", "capture_recent",
                            "shared_cache", "shared_outbox"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  EXPECT_EQ(text_scalar(db(), "PRAGMA journal_mode"), "wal");
  // WAL mode is recorded in the file, but foreign key enforcement belongs to the connection and is
  // off by default in SQLite, so each open has to turn it on.
  EXPECT_EQ(scalar(db(), "PRAGMA foreign_keys"), 1);
}

TEST_F(OpenTest, UpdateTriggersFireOnlyForIndexedColumns) {
  open_store();
  const auto items_au = text_scalar(db(), "SELECT sql FROM sqlite_schema WHERE name='items_au'");
  ASSERT_TRUE(items_au);
  // The column list is what keeps a change to another column, such as favorite, from rewriting the
  // index entry. The searches further down would pass without it, so the trigger's text is checked
  // directly.
  EXPECT_NE(items_au->find("AFTER UPDATE OF text,source,device ON items"), std::string::npos);
  const auto ocr_au = text_scalar(db(), "SELECT sql FROM sqlite_schema WHERE name='ocr_au'");
  ASSERT_TRUE(ocr_au);
  EXPECT_NE(ocr_au->find("AFTER UPDATE OF text ON item_ocr"), std::string::npos);

  // The index still follows a text change, and ignores a favourite toggle.
  ASSERT_TRUE(store().capture(text_item("alpha beta")).ok());
  exec(db(), "UPDATE items SET favorite=1");
  exec(db(), "UPDATE items SET text='gamma delta'");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM items_fts WHERE items_fts MATCH '\"gamma\"'"), 1);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM items_fts WHERE items_fts MATCH '\"alpha\"'"), 0);
  // With rank 1 the check also compares the index with the rows of the content table, so a
  // leftover "alpha" term or a missing "gamma" term would raise an error.
  exec(db(), "INSERT INTO items_fts(items_fts, rank) VALUES('integrity-check', 1)");
}

TEST_F(OpenTest, FileIsEncryptedAndOpensOnlyWithTheRawKeyLiteral) {
  open_store();
  ASSERT_TRUE(store().capture(text_item("secret text")).ok());
  // The store is closed before the file's bytes are read, so that no open connection is still
  // working on it.
  store_.reset();

  const auto bytes = file_bytes(file_);
  ASSERT_GE(bytes.size(), 16u);
  const std::string header(bytes.begin(), bytes.begin() + 16);
  // The length is given because the 16-byte SQLite header ends in a NUL, which a plain string
  // literal conversion would drop.
  EXPECT_NE(header, std::string("SQLite format 3\0", 16));

  auto literal = open_raw(file_, key_literal(key_));
  EXPECT_EQ(scalar(literal, "SELECT count(*) FROM items"), 1);

  // The same digits as a passphrase derive another key.
  auto passphrase = open_raw(file_, sixty_four_hex(key_));
  // Setting a key does not test it. A wrong one shows up when the first page is read, so the
  // failure is expected from the query and not from opening.
  auto row = passphrase.query_row("SELECT count(*) FROM items");
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.message(), "file is not a database");
}

TEST_F(OpenTest, WrongKeyFailsWithEngineTextAndLeavesFileUntouched) {
  open_store();
  ASSERT_TRUE(store().capture(text_item("kept")).ok());
  store_.reset();
  // Taken after the store is closed, so a difference later on can come only from the failed open.
  const auto before = file_bytes(file_);

  auto opened = try_open(test_key(0x55));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.message(), "file is not a database");
  // The error text may reach logs or the screen, so it must not contain the digits of the file's
  // key.
  EXPECT_EQ(opened.message().find(sixty_four_hex(key_)), std::string::npos);
  EXPECT_EQ(file_bytes(file_), before);
  // The right key still opens the file, so the failed attempt did no lasting harm.
  EXPECT_TRUE(try_open(key_).ok());
}

TEST_F(OpenTest, NewerVersionIsRefusedWithRowsUntouched) {
  open_store();
  ASSERT_TRUE(store().capture(text_item("from the future")).ok());
  store_.reset();
  {
    // The version is raised over a raw connection, in a scope of its own so that it is closed
    // before the store tries the file.
    auto raw = open_raw(file_, key_literal(key_));
    exec(raw, "PRAGMA user_version = 11");
  }
  auto opened = try_open(key_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.message(), kNewerVersion);

  // Read back without the store, which refuses this file: the version must still be 11 and the row
  // present, so the refusal came before any migration or downgrade.
  auto raw = open_raw(file_, key_literal(key_));
  EXPECT_EQ(scalar(raw, "PRAGMA user_version"), 11);
  EXPECT_EQ(scalar(raw, "SELECT count(*) FROM items WHERE text='from the future'"), 1);
}

TEST_F(OpenTest, PlaintextDatabaseIsRefused) {
  {
    // No key is set on this connection, so SQLite writes an ordinary unencrypted file.
    auto plain = sql::Connection::open(file_.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(plain.ok());
    exec(*plain, "CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('plain');");
  }
  const auto before = file_bytes(file_);
  // Confirms the setup: the file really starts with the plain header, so the refusal below
  // concerns a valid but unencrypted database.
  ASSERT_EQ(std::string(before.begin(), before.begin() + 16), std::string("SQLite format 3\0", 16));

  auto opened = try_open(key_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.message(), "file is not a database");
  EXPECT_EQ(file_bytes(file_), before);
}

TEST_F(OpenTest, UnopenablePathFailsWithEngineText) {
  // SQLite can create a missing file but not a missing directory, so the open itself fails, before
  // key or schema play a part.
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
    // 67 is the length of the whole literal, x, quotes and 64 digits, so the engine takes the
    // digits as the raw key, as the store does. The key has to be set before the first statement
    // touches the file.
    ASSERT_EQ(sqlite3_key_v2(db->handle(), "main", literal.data(), 67), SQLITE_OK);
    // Rows a and b share their text but have different fingerprints, so the UNIQUE constraint
    // accepts both and the duplicate is left for the migration to remove. Row c has no twin and
    // must survive.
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
  // Three rows went in; one of the pair a and b is gone.
  EXPECT_EQ(count("items"), 2);
  // Deleting a row whose terms were never indexed would leave the index out of step with the
  // table, and this check would then fail.
  exec(db(), "INSERT INTO items_fts(items_fts, rank) VALUES('integrity-check', 1)");
  // Two matches are c and the survivor of the pair; three would mean that the deleted duplicate is
  // still indexed.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM items_fts WHERE items_fts MATCH '\"words\"'"), 2);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM items_fts WHERE items_fts MATCH '\"lonely\"'"), 1);
}

}  // namespace
}  // namespace clipboard_store::testing
