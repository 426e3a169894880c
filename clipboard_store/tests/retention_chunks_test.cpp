// A retention chunk's work stays bounded whatever the history holds: purging most records of a
// large index segment does not make one chunk rewrite a common term's whole entry list.
#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

class RetentionChunkTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
  }

  // Pages the connection has written to the -wal since the last call.
  int pages_written() {
    int current = 0;
    int highest = 0;
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1);
    return current;
  }
};

TEST_F(RetentionChunkTest, NoChunkWritesACommonTermsWholeEntryList) {
  // Every text holds the same words hundreds of times: each of their trigrams has an entry list
  // of about 2 MB in the one merged segment, far more than a chunk of 25 records writes.
  std::string words;
  while (words.size() < 2400) words += "lorem ";
  exec(db(), "PRAGMA synchronous = OFF");  // only building the history
  exec(db(), "BEGIN");
  for (int i = 0; i < 5000; ++i) {
    // Four in five are past the 30-day retention.
    clock_.set(kStart - (i % 5 < 4 ? 40 * kDay : kDay) + i);
    ASSERT_TRUE(store().capture(text_item("record " + std::to_string(i) + " " + words)).ok());
  }
  exec(db(), "COMMIT");
  for (const char* table : {"search_short", "search_trigram", "items_fts"}) {
    exec(db(), std::string("INSERT INTO ") + table + "(" + table + ") VALUES('optimize')");
  }
  exec(db(), "PRAGMA synchronous = FULL");
  clock_.set(kStart);

  int most = 0;
  std::uint64_t changed = 0;
  for (int pass = 0; pass < 2; ++pass) {
    MaintainPass chunks;
    pages_written();
    while (!chunks.done()) {
      ASSERT_TRUE(store().maintain_chunk(chunks).ok());
      most = std::max(most, pages_written());
    }
    changed += chunks.changed();
    clock_.advance(10'001);  // past the undo window: the second pass purges
  }
  EXPECT_EQ(changed, 2u * 4000u);
  EXPECT_LE(most, 250) << "pages written by the largest chunk";
  for (const char* table : {"search_short", "search_trigram"}) {
    exec(db(), std::string("INSERT INTO ") + table + "(" + table + ") VALUES('integrity-check')");
  }
}

}  // namespace
}  // namespace clipboard_store::testing
