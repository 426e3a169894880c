// The SQLCipher build itself: codec present, trigram FTS5 compiled in, keys enforced.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Checks the linked SQLCipher library against a database file in a fresh temporary directory per
// test. Tests open the file with one of two raw keys, run SQL through exec and read single values
// back through scalar. The keys differ only in their first byte, and the x'...' form makes
// SQLCipher take the hex digits as the key itself instead of deriving one from a passphrase.
const char kKeyA[] = "x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'";
const char kKeyB[] = "x'ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'";

class SqlcipherSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/qn-sqlcipher-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "smoke.sqlite3").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  sqlite3* open(const char* key) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    // Must come before any SQL on the connection. The length is taken from kKeyA, so a key passed
    // in has to be equally long. A wrong key still gives SQLITE_OK here and shows up at the first
    // read.
    EXPECT_EQ(sqlite3_key_v2(db, "main", key, static_cast<int>(sizeof kKeyA - 1)), SQLITE_OK);
    return db;
  }

  static std::string scalar(sqlite3* db, const char* sql, int* rc_out = nullptr) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        // SQL NULL becomes an empty string, as does a query without rows; both count as success.
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        out = text ? reinterpret_cast<const char*>(text) : "";
        rc = SQLITE_OK;
      } else if (rc == SQLITE_DONE) {
        rc = SQLITE_OK;
      }
    }
    // On failure the message takes the place of the value, copied before finalize can change the
    // connection's error state.
    if (rc != SQLITE_OK) out = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    if (rc_out) *rc_out = rc;
    return out;
  }

  static void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(SqlcipherSmoke, RawKeyedDatabaseReportsCipherVersion4) {
  sqlite3* db = open(kKeyA);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(scalar(db, "PRAGMA cipher_version").rfind("4.", 0), 0u);
  sqlite3_close(db);
}

TEST_F(SqlcipherSmoke, TrigramIndexFindsChineseSubstring) {
  sqlite3* db = open(kKeyA);
  exec(db, "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='trigram')");
  exec(db, "INSERT INTO t(body) VALUES('今天复制了一段很长的中文文本'), ('plain english')");
  // Four characters give two overlapping trigrams, 一段很 and 段很长; a query under three characters
  // would have none to match.
  EXPECT_EQ(scalar(db, "SELECT body FROM t WHERE t MATCH '一段很长'"), "今天复制了一段很长的中文文本");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM t WHERE t MATCH 'english'"), "1");
  sqlite3_close(db);
}

TEST_F(SqlcipherSmoke, ReopeningWithAnotherKeyIsRefused) {
  sqlite3* db = open(kKeyA);
  exec(db, "CREATE TABLE kept(v TEXT); INSERT INTO kept VALUES('secret');");
  sqlite3_close(db);

  db = open(kKeyB);
  int rc = SQLITE_OK;
  // Reading the schema forces the first page to be decrypted, which is where the other key fails.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master", &rc), "file is not a database");
  EXPECT_EQ(rc, SQLITE_NOTADB);
  sqlite3_close(db);

  // The right key still reads the row, so the refused attempt left the file intact.
  db = open(kKeyA);
  EXPECT_EQ(scalar(db, "SELECT v FROM kept"), "secret");
  sqlite3_close(db);
}

}  // namespace
