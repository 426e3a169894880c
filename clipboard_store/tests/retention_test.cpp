// The retention pass: expiry by the retention period, purge after the undo window, the
// metadata rows that hold a purge back, and the chunked form of the pass.
#include <filesystem>
#include <map>
#include <string>

#include "clipboard_core/sync_records.hpp"
#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

class RetentionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
  }
  // Captures `text` as if copied `age` ms before kStart, then returns the clock to kStart.
  std::string capture_aged(const std::string& text, std::int64_t age) {
    clock_.set(kStart - age);
    const auto item = text_item(text);
    EXPECT_TRUE(store().capture(item).ok());
    clock_.set(kStart);
    return item.id;
  }
  std::optional<std::int64_t> deleted_at(const std::string& id) {
    auto row = db().query_row("SELECT deleted_at FROM items WHERE id=?1", id);
    EXPECT_TRUE(row.ok()) << id;
    return row ? *row->optional_int64(0) : std::nullopt;
  }
  bool exists(const std::string& id) { return scalar(db(), "SELECT count(*) FROM items WHERE id='" + id + "'") == 1; }
  std::uint64_t maintain() {
    auto changed = store().maintain();
    EXPECT_TRUE(changed.ok()) << changed.message();
    return changed ? *changed : 0;
  }
};

// The number of segments of a full-text table's index, read from its structure record: a
// 4-byte cookie, an optional 4-byte version marker, then the level and segment counts.
std::uint64_t segments(sql::Connection& db, const std::string& table) {
  auto row = db.query_row("SELECT block FROM " + table + "_data WHERE id=10");
  EXPECT_TRUE(row.ok()) << table;
  if (!row) return 0;
  auto block = row->blob(0);
  EXPECT_TRUE(block.ok() && block->size() >= 6);
  if (!block || block->size() < 6) return 0;
  const std::vector<std::uint8_t>& bytes = *block;
  std::size_t at = bytes[4] == 0xff && bytes[5] == 0 ? 8 : 4;
  auto varint = [&] {
    std::uint64_t value = 0;
    while (at < bytes.size()) {
      const std::uint8_t byte = bytes[at++];
      value = (value << 7) | (byte & 0x7f);
      if ((byte & 0x80) == 0) break;
    }
    return value;
  };
  varint();  // levels
  return varint();
}

TEST_F(RetentionTest, CapturesLeaveFullTextMergingToTheRetentionPass) {
  for (int i = 0; i < 45; ++i) capture_aged("record number " + std::to_string(i), kDay);
  for (const char* table : {"search_trigram", "search_short"}) {
    EXPECT_GE(segments(db(), table), 10u) << table << ": a capture's commit merges nothing";
  }
  maintain();
  for (const char* table : {"search_trigram", "search_short"}) {
    EXPECT_LE(segments(db(), table), 4u) << table;
    exec(db(), std::string("INSERT INTO ") + table + "(" + table + ") VALUES('integrity-check')");
  }
}

// A chunk commits without waiting for the disk; whatever durability the connection had before
// must hold again for the captures after it.
TEST_F(RetentionTest, APassLeavesTheConnectionsDurabilityAsItFoundIt) {
  for (int i = 0; i < 5; ++i) capture_aged("old record " + std::to_string(i), 31 * kDay);
  for (int level : {1, 2, 3}) {
    exec(db(), "PRAGMA synchronous = " + std::to_string(level));
    clock_.advance(kDay);
    maintain();
    EXPECT_EQ(scalar(db(), "PRAGMA synchronous"), level);
  }
}

// The chunk that grows the -wal past the usual threshold leaves its checkpoint to the caller,
// who runs it on the checkpointer outside the data mutex; whoever still holds the checkpointer
// must not keep the store's close (or its end) from folding the -wal into the file.
TEST_F(RetentionTest, ChunksLeaveTheCheckpointToTheCheckpointerAndCloseStillFoldsTheWal) {
  const std::string wal = file_.string() + "-wal";
  const std::string filler(3000, 'x');
  for (bool close_explicitly : {true, false}) {
    SCOPED_TRACE(close_explicitly ? "closed" : "destroyed");
    open_store();
    exec(db(), "PRAGMA wal_autocheckpoint = 0");
    for (int i = 0; i < 400; ++i) capture_aged(filler + std::to_string(i) + (close_explicitly ? "c" : "d"), 31 * kDay);
    exec(db(), "PRAGMA wal_autocheckpoint = 1000");
    clock_.advance(kDay);

    MaintainPass pass;
    bool due = false;
    while (!pass.done() && !due) {
      ASSERT_TRUE(store().maintain_chunk(pass).ok());
      due = pass.checkpoint_due();
    }
    ASSERT_TRUE(due) << "no chunk saw the -wal past the threshold";
    auto checkpointer = store().wal_checkpointer();
    ASSERT_NE(checkpointer, nullptr);
    auto copied = checkpointer->passive();
    ASSERT_TRUE(copied.ok()) << copied.message();
    EXPECT_GT(*copied, 0);
    while (!pass.done()) ASSERT_TRUE(store().maintain_chunk(pass).ok());

    if (close_explicitly) {
      store().close();
    } else {
      store_.reset();
    }
    EXPECT_FALSE(std::filesystem::exists(wal));
    auto after = checkpointer->passive();
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, 0);
  }
  open_store();
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM items"), 800);
}

TEST_F(RetentionTest, OldPlainRecordsExpireAndArePurgedAfterTheUndoWindow) {
  const auto old_plain = capture_aged("31 days", 31 * kDay);
  const auto recent = capture_aged("29 days", 29 * kDay);
  const auto favourite = capture_aged("a year", 365 * kDay);
  const auto grouped = capture_aged("grouped", 200 * kDay);
  exec(db(), "UPDATE items SET favorite=1 WHERE id='" + favourite + "'");
  exec(db(), "INSERT INTO groups VALUES('g1','Work','work',1)");
  exec(db(), "INSERT INTO item_groups VALUES('" + grouped + "','g1')");

  EXPECT_EQ(maintain(), 1u);
  EXPECT_EQ(deleted_at(old_plain), kStart);
  EXPECT_EQ(deleted_at(recent), std::nullopt);
  EXPECT_EQ(deleted_at(favourite), std::nullopt);
  EXPECT_EQ(deleted_at(grouped), std::nullopt);

  clock_.set(kStart + 10'000);
  EXPECT_EQ(maintain(), 0u);
  EXPECT_TRUE(exists(old_plain));
  clock_.set(kStart + 10'001);
  EXPECT_EQ(maintain(), 1u);
  EXPECT_FALSE(exists(old_plain));
}

TEST_F(RetentionTest, RetentionDaysComeFromTheStoredSettings) {
  const auto eight_days = capture_aged("eight days", 8 * kDay);
  clipboard_core::Settings settings;
  settings.retention_days = 7;
  ASSERT_TRUE(store().save_settings(settings).ok());
  EXPECT_EQ(maintain(), 1u);
  EXPECT_EQ(deleted_at(eight_days), kStart);
}

TEST_F(RetentionTest, CountsExpiredPlusPurgedAndPurgesDeletedFavouritesWithTheirRows) {
  const auto expiring = capture_aged("expiring", 40 * kDay);
  const auto deleted_favourite = capture_aged("deleted favourite", kDay);
  exec(db(), "UPDATE items SET favorite=1, deleted_at=" + std::to_string(kStart - 20'000) + " WHERE id='" +
                 deleted_favourite + "'");
  exec(db(), "INSERT INTO item_formats VALUES('" + deleted_favourite + "','HTML Format',x'00')");
  EXPECT_EQ(maintain(), 2u);
  EXPECT_FALSE(exists(deleted_favourite));
  EXPECT_EQ(count("item_formats"), 0);
  EXPECT_EQ(deleted_at(expiring), kStart);
}

TEST_F(RetentionTest, PendingMetadataOfAnyScopeHoldsThePurgeBack) {
  const auto item = text_item("held");
  ASSERT_TRUE(store().capture(item).ok());
  exec(db(), "UPDATE items SET deleted_at=1");
  exec(db(), "INSERT INTO shared_outbox VALUES('o1','another-scope','item:" + item.fingerprint + "',0,'{}',NULL,0)");
  EXPECT_EQ(maintain(), 0u);
  EXPECT_TRUE(exists(item.id));
  exec(db(), "DELETE FROM shared_outbox");
  EXPECT_EQ(maintain(), 1u);
}

TEST_F(RetentionTest, WithSyncOnExpiryQueuesAnExpiredRecordThatBlocksThePurge) {
  enable_sync();
  const auto old_plain = capture_aged("old", 31 * kDay);
  EXPECT_EQ(maintain(), 1u);
  ASSERT_EQ(count("shared_outbox"), 1);
  auto payload = clipboard_core::sync::parse_shared_payload(
      std::string_view(*text_scalar(db(), "SELECT payload FROM shared_outbox")));
  ASSERT_TRUE(payload.ok()) << payload.message();
  ASSERT_TRUE(payload->record());
  EXPECT_TRUE(payload->record()->deleted);
  EXPECT_EQ(payload->record()->reason, "expired");
  EXPECT_EQ(scalar(db(), "SELECT due FROM shared_outbox"), kStart);
  EXPECT_EQ(text_scalar(db(), "SELECT owner FROM shared_outbox"), "scope-a");

  clock_.set(kStart + 60'000);
  EXPECT_EQ(maintain(), 0u);
  EXPECT_TRUE(exists(old_plain));
}

// Sync off: the capture path records sightings under the empty scope, and nothing else is
// written to the replication tables by any operation of the store.
TEST_F(RetentionTest, WithSyncOffReplicationTablesStayEmpty) {
  const auto old_plain = capture_aged("old", 31 * kDay);
  const auto favourite = capture_aged("fav", 90 * kDay);
  exec(db(), "UPDATE items SET favorite=1 WHERE id='" + favourite + "'");
  ASSERT_TRUE(store().capture(text_item("new")).ok());
  ASSERT_TRUE(store().capture(text_item("new")).ok());
  const auto image = image_item(4);
  ASSERT_TRUE(store().capture(image).ok());
  ASSERT_TRUE(store().defer_ocr(image.id).ok());
  ASSERT_TRUE(store().save_ocr(image.id, {2, "words", "en", kStart}).ok());
  ASSERT_TRUE(store().save_settings(clipboard_core::Settings::defaults()).ok());
  EXPECT_EQ(maintain(), 1u);
  clock_.set(kStart + 20'000);
  EXPECT_EQ(maintain(), 1u);
  open_store();

  for (const char* table : {"sync_state", "sync_outbox", "shared_cache", "shared_outbox"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM capture_recent WHERE owner<>''"), 0);
}

// One pass in chunks of any size ends where the unbounded pass ends.
class ChunkedRetentionTest : public StoreTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  void build_history() {
    open_store();
    enable_sync();
    exec(db(), "INSERT INTO groups VALUES('g1','Work','work',1)");
    for (int i = 0; i < 12; ++i) {
      clock_.set(kStart - (20 + 3 * i) * kDay - (i % 3));
      const auto item = text_item("record " + std::to_string(i));
      ASSERT_TRUE(store().capture(item).ok());
      if (i % 4 == 1) exec(db(), "UPDATE items SET favorite=1 WHERE id='" + item.id + "'");
      if (i % 5 == 2) exec(db(), "INSERT INTO item_groups VALUES('" + item.id + "','g1')");
      if (i % 6 == 3)
        exec(db(), "UPDATE items SET deleted_at=" + std::to_string(kStart - 5'000) + " WHERE id='" + item.id + "'");
    }
    // Two records share a capture time, so the walk must order by id as well.
    exec(db(), "UPDATE items SET captured_at=(SELECT min(captured_at) FROM items)");
    clock_.set(kStart);
    store_.reset();
  }
  std::map<std::string, std::optional<std::int64_t>> state() {
    std::map<std::string, std::optional<std::int64_t>> rows;
    auto stmt = db().query("SELECT id,deleted_at FROM items");
    while (*stmt->step()) rows[*stmt->text(0)] = *stmt->optional_int64(1);
    return rows;
  }
};

TEST_P(ChunkedRetentionTest, EndsInTheStateOfOneUnboundedPass) {
  build_history();
  const auto copy = dir_.path() / "copy.sqlite3";
  std::filesystem::copy_file(file_, copy);

  // Reference: the pass Store::open runs.
  clock_.set(kStart + 40 * kDay);
  open_store();
  const auto expected = state();
  const auto expected_outbox = count("shared_outbox");
  store_.reset();

  file_ = copy;
  clock_.set(kStart - 60 * kDay);  // an open that finds nothing to expire or purge yet
  open_store();
  clock_.set(kStart + 40 * kDay);
  MaintainPass pass;
  int chunks = 0;
  while (!pass.done()) {
    ASSERT_TRUE(store().maintain_chunk(pass, GetParam()).ok());
    ++chunks;
    clock_.advance(1'000);  // later chunks keep the time the pass started at
  }
  EXPECT_EQ(state(), expected);
  EXPECT_EQ(count("shared_outbox"), expected_outbox);
  EXPECT_GT(pass.changed(), 0u);
  if (GetParam() == 1) {
    EXPECT_GT(chunks, 12);
  }
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, ChunkedRetentionTest, ::testing::Values(1, 2, 5, 500));

}  // namespace
}  // namespace clipboard_store::testing
