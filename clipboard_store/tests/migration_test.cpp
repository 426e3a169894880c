// The text de-duplication migration of older files, on fixtures written straight into the file.
#include <string>

#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

// One record to write into the old file. An empty deleted_at is stored as NULL, which makes the
// record live; kind comes last with a default so that text rows can leave it out.
struct Row {
  const char* id;
  const char* text;
  std::int64_t captured_at;
  int favorite;
  std::optional<std::int64_t> deleted_at;
  const char* kind = "text";
};

// Each test writes a file with write_old_file, which leaves it closed, and then opens it again;
// that second open is what migrates. The survivors are then read with plain SQL.
class MigrationTest : public StoreTest {
 protected:
  // A current file turned back into an old one holding `rows`, with a group and a format on
  // the rows named in `linked`.
  void write_old_file(std::int64_t version, std::initializer_list<Row> rows,
                      std::initializer_list<const char*> linked = {}, std::initializer_list<const char*> edited = {}) {
    open_store();
    exec(db(), "INSERT INTO groups(id,name,name_key,created_at) VALUES('g1','Work','work',1)");
    int n = 0;
    for (const Row& row : rows) {
      // Inserted by SQL and not captured, so that several records can hold the same text. The
      // fingerprints are placeholders numbered from 1 in row order, which lets a test tell whether
      // the migration rewrote them. ?4 serves as both capture and creation time.
      auto inserted = db().execute(
          "INSERT INTO items(id,text,kind,source,source_id,device,captured_at,created_at,favorite,"
          "fingerprint,deleted_at) VALUES(?1,?2,?3,'S','s','d',?4,?4,?5,?6,?7)",
          row.id, row.text, row.kind, row.captured_at, row.favorite, "old-fingerprint-" + std::to_string(++n),
          row.deleted_at);
      ASSERT_TRUE(inserted.ok()) << inserted.message();
    }
    // Each linked row gets one group and one format, so links() gives 2 for it, or for the record
    // that takes them over.
    for (const char* id : linked) {
      ASSERT_TRUE(db().execute("INSERT INTO item_groups VALUES(?1,'g1')", id).ok());
      ASSERT_TRUE(db().execute("INSERT INTO item_formats VALUES(?1,'HTML Format',?2)", id,
                               sql::Blob{std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(id), 1)})
                      .ok());
    }
    for (const char* id : edited) {
      ASSERT_TRUE(db().execute("INSERT INTO item_edits(item_id,original_text) VALUES(?1,'before')", id).ok());
    }
    // Set last, after the open above has finished with the file, so the next open finds the old
    // version number.
    exec(db(), "PRAGMA user_version = " + std::to_string(version));
    store_.reset();
    // Old rows must not be expired by the retention pass of the next open.
    clock_.set(1'000'000);
  }

  std::int64_t column(const std::string& id, const std::string& name) {
    return scalar(db(), "SELECT " + name + " FROM items WHERE id='" + id + "'");
  }
  bool exists(const std::string& id) { return scalar(db(), "SELECT count(*) FROM items WHERE id='" + id + "'") == 1; }
  std::int64_t links(const std::string& id) {
    return scalar(db(), "SELECT count(*) FROM item_groups WHERE item_id='" + id + "'") +
           scalar(db(), "SELECT count(*) FROM item_formats WHERE item_id='" + id + "'");
  }
};

TEST_F(MigrationTest, FavouriteSurvivesWithNewestCaptureAndTakesPeerLinks) {
  // The older record wins because it is a favourite, yet ends with the newer capture time, 200,
  // and with both links of b.
  write_old_file(8, {{"a", "same", 100, 1, std::nullopt}, {"b", "same", 200, 0, std::nullopt}}, {"b"});
  open_store();
  EXPECT_TRUE(exists("a"));
  EXPECT_FALSE(exists("b"));
  EXPECT_EQ(column("a", "captured_at"), 200);
  EXPECT_EQ(column("a", "favorite"), 1);
  EXPECT_EQ(links("a"), 2);
  EXPECT_EQ(scalar(db(), "PRAGMA user_version"), 10);
}

TEST_F(MigrationTest, LiveRecordBeatsDeletedAndTakesNothingFromIt) {
  // The deleted record is newer, a favourite and linked, so each of the three would show if
  // anything were carried over to the live one.
  write_old_file(8, {{"live", "same", 100, 0, std::nullopt}, {"dead", "same", 900, 1, 950}}, {"dead"});
  open_store();
  EXPECT_TRUE(exists("live"));
  EXPECT_FALSE(exists("dead"));
  EXPECT_EQ(column("live", "captured_at"), 100);
  EXPECT_EQ(column("live", "favorite"), 0);
  EXPECT_EQ(links("live"), 0);
}

TEST_F(MigrationTest, ThreeDeletedLeaveTheBestStillDeleted) {
  write_old_file(5, {{"d1", "same", 300, 0, 400}, {"d2", "same", 100, 1, 400}, {"d3", "same", 500, 0, 600}});
  // Has to follow write_old_file, which sets the clock to 1'000'000.
  clock_.set(5'000);  // within the undo window, so the retention pass keeps the survivor
  open_store();
  // The favourite ranks first among deleted rows.
  EXPECT_TRUE(exists("d2"));
  EXPECT_EQ(count("items"), 1);
  // The capture time is the newest of the three, taken from d3, while deleted_at stays d2's own
  // 400 and does not become d3's 600.
  EXPECT_EQ(column("d2", "captured_at"), 500);
  EXPECT_EQ(column("d2", "favorite"), 1);
  EXPECT_EQ(column("d2", "deleted_at"), 400);
}

TEST_F(MigrationTest, EqualRankIsBrokenBySmallerId) {
  // y-id is inserted first, so keeping the earliest row would give the wrong survivor.
  write_old_file(0, {{"y-id", "same", 100, 0, std::nullopt}, {"x-id", "same", 100, 0, std::nullopt}});
  open_store();
  EXPECT_TRUE(exists("x-id"));
  EXPECT_FALSE(exists("y-id"));
}

TEST_F(MigrationTest, EditedRecordRanksAboveNewerOne) {
  // Being edited outweighs a capture time of 900 against 100, but the survivor still takes over
  // the 900.
  write_old_file(8, {{"new", "same", 900, 0, std::nullopt}, {"edited", "same", 100, 0, std::nullopt}}, {}, {"edited"});
  open_store();
  EXPECT_TRUE(exists("edited"));
  EXPECT_FALSE(exists("new"));
  EXPECT_EQ(column("edited", "captured_at"), 900);
}

TEST_F(MigrationTest, EveryTextAndLinkFollowsTheTextRuleAfterwards) {
  // t1 and t3 share a text and merge, so three text and link rows leave two. The image is the
  // fourth row, hence old-fingerprint-4 below.
  write_old_file(8, {{"t1", "one", 10, 0, std::nullopt},
                     {"t2", "https://example.com", 20, 0, std::nullopt, "link"},
                     {"t3", "one", 30, 0, std::nullopt},
                     {"img", "图片 · 1 × 1", 40, 0, std::nullopt, "image"}});
  open_store();
  auto stmt = db().query("SELECT id,text,kind,fingerprint FROM items ORDER BY id");
  int texts = 0;
  while (*stmt->step()) {
    const std::string kind = *stmt->text(2);
    const std::string fingerprint = *stmt->text(3);
    if (kind == "image") {
      EXPECT_EQ(fingerprint, "old-fingerprint-4");  // images are not touched
      continue;
    }
    ++texts;
    // The placeholder must have given way to the fingerprint that from_text computes for the same
    // text.
    EXPECT_EQ(fingerprint, clipboard_core::ClipboardItem::from_text(*stmt->text(1), "", "", "").fingerprint);
  }
  EXPECT_EQ(texts, 2);
  EXPECT_EQ(text_scalar(db(), "SELECT kind FROM items WHERE id='t2'"), "link");
}

TEST_F(MigrationTest, VersionNineGoesToTenWithoutMigrating) {
  // The same kind of duplicates that merge from version 8 stay apart here, with their placeholder
  // fingerprints, and only the version number moves.
  write_old_file(9, {{"a", "same", 100, 0, std::nullopt}, {"b", "same", 200, 0, std::nullopt}});
  open_store();
  EXPECT_EQ(scalar(db(), "PRAGMA user_version"), 10);
  EXPECT_EQ(count("items"), 2);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM items WHERE fingerprint LIKE 'old-fingerprint-%'"), 2);
}

TEST_F(MigrationTest, FailedMigrationLeavesTheFileAsItWas) {
  write_old_file(8, {{"a", "same", 100, 0, std::nullopt}, {"b", "same", 200, 0, std::nullopt}});
  {
    auto raw = open_raw(file_, key_literal(key_));
    // Merging a and b has to delete one of them, and this trigger makes that delete fail. It is
    // stored in the file, so it also holds for the store's connection; the raw one closes at the
    // end of the block.
    exec(raw,
         "CREATE TRIGGER block_merge BEFORE DELETE ON items BEGIN "
         "SELECT RAISE(ABORT,'merge blocked'); END;");
  }
  auto opened = try_open(key_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.message(), "merge blocked");
  // Looks through a raw connection, since opening the store would start the migration again.
  // Version 8 and both placeholders show that no part of the failed attempt was kept.
  auto raw = open_raw(file_, key_literal(key_));
  EXPECT_EQ(scalar(raw, "PRAGMA user_version"), 8);
  EXPECT_EQ(scalar(raw, "SELECT count(*) FROM items WHERE fingerprint LIKE 'old-fingerprint-%'"), 2);
}

}  // namespace
}  // namespace clipboard_store::testing
