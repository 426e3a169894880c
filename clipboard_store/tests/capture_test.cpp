// The capture path: de-duplication, revival, formats, the upload queue, received events and
// their feed bookkeeping, and atomicity.
#include <string>
#include <vector>

#include "clipboard_core/sync_records.hpp"
#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

using clipboard_core::ClipboardItem;
using clipboard_core::FormatMap;
using clipboard_core::sync::parse_capture_payload;

// Each value is measured up to its terminating zero, so this helper suits text formats and not
// data with zero bytes inside.
FormatMap formats(std::initializer_list<std::pair<const char*, const char*>> entries) {
  FormatMap map;
  for (const auto& [name, data] : entries) {
    map.emplace(name, clipboard_core::Bytes(data, data + std::char_traits<char>::length(data)));
  }
  return map;
}

// Rows come in the order they were queued, so the tests can take payloads[1] as the second upload.
std::vector<std::string> outbox_payloads(sql::Connection& db) {
  std::vector<std::string> payloads;
  auto stmt = db.query("SELECT payload FROM sync_outbox ORDER BY rowid");
  while (*stmt->step()) payloads.push_back(*stmt->text(0));
  return payloads;
}

class CaptureTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
  }

  // ASSERT_TRUE leaves only this helper. After a refused capture the test is marked as failed but
  // carries on with its next line.
  void capture(const ClipboardItem& item) {
    auto status = store().capture(item);
    ASSERT_TRUE(status.ok()) << status.message();
  }
  // An event_id of none stands for an event that came without one. The view passed on points into
  // this function's own copy, which lives until the call returns.
  void receive(const ClipboardItem& item, const std::string& cursor, std::optional<std::string> event_id,
               const std::string& owner = "scope-a") {
    auto status = store().capture_remote_event(item, owner, cursor,
                                               event_id ? std::optional<std::string_view>(*event_id) : std::nullopt);
    ASSERT_TRUE(status.ok()) << status.message();
  }
  // Reads the table directly and not through Store::sync_value, so a fault in that method cannot
  // hide a wrong row.
  std::optional<std::string> sync_value(const std::string& key) {
    return text_scalar(db(), "SELECT value FROM sync_state WHERE key='" + key + "'");
  }
  // Queues a metadata record for `fingerprint` in the cache of `owner`.
  void cache_record(const std::string& owner, const std::string& fingerprint, bool deleted, bool favorite = false) {
    clipboard_core::sync::SharedPayload payload{
        clipboard_core::sync::SharedPayload::Record{1, fingerprint, favorite, {}, deleted, deleted ? "explicit" : ""}};
    // The cached revision is fixed at 3. A change queued on top of this record therefore carries
    // base 3, which the test of a cancelled deletion relies on.
    auto inserted =
        db().execute("INSERT INTO shared_cache(owner,entity,revision,payload,operation) VALUES(?1,?2,3,?3,'op')", owner,
                     "item:" + fingerprint, clipboard_core::write_json(payload));
    ASSERT_TRUE(inserted.ok()) << inserted.message();
  }
};

TEST_F(CaptureTest, SameTextTwiceKeepsFirstIdAndLaterTime) {
  const auto first = text_item("hello");
  capture(first);
  clock_.advance(5'000);
  const auto second = text_item("hello");
  capture(second);

  // The second copy has an id of its own, but it is folded into the first record: id and
  // created_at stay, and captured_at alone moves on by 5,000 ms.
  EXPECT_EQ(count("items"), 1);
  EXPECT_EQ(text_scalar(db(), "SELECT id FROM items"), first.id);
  EXPECT_EQ(scalar(db(), "SELECT captured_at FROM items"), second.captured_at);
  EXPECT_EQ(scalar(db(), "SELECT created_at FROM items"), first.created_at);

  // An older capture time never moves the record back.
  auto older = text_item("hello");
  // This time lies 6,000 ms before the stored one, so a capture that simply overwrote captured_at
  // would show here.
  older.captured_at = first.captured_at - 1'000;
  capture(older);
  EXPECT_EQ(scalar(db(), "SELECT captured_at FROM items"), second.captured_at);
}

TEST_F(CaptureTest, SoftDeletedFavouriteIsRevivedWithItsIdentity) {
  const auto first = text_item("keep me");
  capture(first);
  exec(db(), "UPDATE items SET favorite=1, deleted_at=" + std::to_string(kStart));
  // A minute is well past the ten seconds in which a deletion can be undone, so it is the new copy
  // that brings the record back, not an undo still open.
  clock_.advance(60'000);
  capture(text_item("keep me"));

  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM items WHERE deleted_at IS NULL"), 1);
  EXPECT_EQ(text_scalar(db(), "SELECT id FROM items"), first.id);
  EXPECT_EQ(scalar(db(), "SELECT favorite FROM items"), 1);
  EXPECT_EQ(scalar(db(), "SELECT created_at FROM items"), first.created_at);
}

// The set of formats is replaced as a whole and not merged: two rows become one, and the Rich Text
// Format of the first copy is gone. A capture without formats leaves none at all.
TEST_F(CaptureTest, FormatsAreReplacedByEachCapture) {
  capture(ClipboardItem::with_formats(text_item("rich"),
                                      formats({{"HTML Format", "<b>rich</b>"}, {"Rich Text Format", "{\\rtf1}"}})));
  EXPECT_EQ(count("item_formats"), 2);

  capture(ClipboardItem::with_formats(text_item("rich"), formats({{"HTML Format", "<i>rich</i>"}})));
  EXPECT_EQ(count("item_formats"), 1);
  EXPECT_EQ(text_scalar(db(), "SELECT CAST(data AS TEXT) FROM item_formats"), "<i>rich</i>");

  capture(text_item("rich"));
  EXPECT_EQ(count("item_formats"), 0);
}

TEST_F(CaptureTest, ImagePayloadIsStoredAndKeptByACaptureWithoutOne) {
  const auto image = image_item(7);
  capture(image);
  // Width and height are folded into one number, 6,400,480, so a single scalar checks both; a
  // height below 10,000 cannot run into the width.
  EXPECT_EQ(scalar(db(), "SELECT width*10000+height FROM item_assets"), 640 * 10000 + 480);
  EXPECT_EQ(scalar(db(), "SELECT length(png) FROM item_assets"), 5);

  // The same image again, without its pixels. Unlike formats, a stored image is not cleared by a
  // capture that brings none, or the record would lose its only picture.
  auto again = image;
  again.image_payload.reset();
  capture(again);
  EXPECT_EQ(count("item_assets"), 1);
}

// The sighting is written whether or not anything is uploaded, so capture_recent is not tied to
// the outbox.
TEST_F(CaptureTest, SyncOffQueuesNothingButRecordsTheSighting) {
  capture(text_item("quiet"));
  EXPECT_EQ(count("sync_outbox"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM capture_recent WHERE owner=''"), 1);

  ASSERT_TRUE(store().set_sync_value("active_owner", "").ok());
  // With 20 s gone the ten-second window is over, so it cannot be the reason that nothing is
  // queued.
  clock_.advance(20'000);
  capture(text_item("quiet"));
  EXPECT_EQ(count("sync_outbox"), 0);
}

TEST_F(CaptureTest, SyncOnUploadsAgainOnlyAfterTheTenSecondWindow) {
  enable_sync();
  const auto first = text_item("echo");
  capture(first);
  ASSERT_EQ(count("sync_outbox"), 1);

  // The second copy is 5 s after the first and still the newest record, so it counts as an echo
  // and the queue stays at one.
  clock_.advance(5'000);
  capture(text_item("echo"));
  EXPECT_EQ(count("sync_outbox"), 1);

  clock_.advance(12'000);  // 12 s after the previous sighting
  const auto third = text_item("echo");
  capture(third);
  ASSERT_EQ(count("sync_outbox"), 2);

  const auto payloads = outbox_payloads(db());
  auto last = parse_capture_payload(std::string_view(payloads[1]));
  ASSERT_TRUE(last.ok()) << last.message();
  EXPECT_EQ(last->item.id, third.id);  // the new capture's id, not the stored one
  EXPECT_FALSE(last->history_only);
  // The flag is looked for in the raw text as well: a normal upload leaves the field out instead
  // of sending it as false.
  EXPECT_EQ(payloads[1].find("historyOnly"), std::string::npos);
  EXPECT_EQ(text_scalar(db(), "SELECT owner FROM sync_outbox LIMIT 1"), "scope-a");
  // Rows enter the queue without an envelope. sync_seal fills only a null one, so a row queued
  // with any other value could not be sealed.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM sync_outbox WHERE envelope IS NULL"), 2);
}

// Within the window a copy is an echo only while it is still the newest record: X, Y, X is
// three uploads, the last copy going to the other devices.
TEST_F(CaptureTest, ACopyAgainAfterAnotherInsideTheWindowIsUploaded) {
  enable_sync();
  capture(text_item("x"));
  clock_.advance(1'000);
  capture(text_item("y"));
  // x was seen 2 s ago, well inside the window, but y is now the newest record. The time alone
  // would call the next copy an echo; the order of the history says it is not.
  clock_.advance(1'000);
  const auto again = text_item("x");
  capture(again);
  ASSERT_EQ(count("sync_outbox"), 3);
  auto last = parse_capture_payload(std::string_view(outbox_payloads(db())[2]));
  ASSERT_TRUE(last.ok()) << last.message();
  EXPECT_EQ(last->item.text, "x");
  clock_.advance(1'000);
  capture(text_item("x"));  // the newest already: an echo
  EXPECT_EQ(count("sync_outbox"), 3);
}

TEST_F(CaptureTest, UploadCarriesTheFirstOriginFormatsAndImage) {
  enable_sync();
  capture(text_item("origin"));
  // Without this pause the second copy would fall inside the window, count as an echo and queue no
  // payload to inspect.
  clock_.advance(20'000);
  // The same text from another program and device. The upload must combine the origin of the first
  // capture with the formats of this one.
  auto from_elsewhere = ClipboardItem::from_text("origin", "Browser", "org.example.browser", "laptop", clock_);
  capture(ClipboardItem::with_formats(from_elsewhere, formats({{"HTML Format", "<p>origin</p>"}})));
  capture(image_item(3));

  const auto payloads = outbox_payloads(db());
  ASSERT_EQ(payloads.size(), 3u);
  auto text = parse_capture_payload(std::string_view(payloads[1]));
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(text->item.source, "Editor");
  EXPECT_EQ(text->item.source_id, "org.example.editor");
  EXPECT_EQ(text->item.device, "desk");
  // Format data and the PNG travel as encoded text, so the expected values are not the bytes given
  // above; the item's own fields are compared as they are.
  EXPECT_EQ(text->formats.at("HTML Format"), "PHA+b3JpZ2luPC9wPg==");
  EXPECT_FALSE(text->png.has_value());

  auto image = parse_capture_payload(std::string_view(payloads[2]));
  ASSERT_TRUE(image.ok()) << image.message();
  EXPECT_EQ(image->png, "iVBORwM=");
  EXPECT_EQ(image->item.kind, "image");
}

TEST_F(CaptureTest, ReceivedEventIsAppliedOnceAndItsCursorOnlyRises) {
  auto item = ClipboardItem::from_text("remote", "Phone", "phone.app", "iPhone", clock_);
  // The id is fixed by hand, so all three deliveries below carry the same item and the same event.
  item.id = "cloud-ev-1";
  receive(item, "9", "ev-1");
  EXPECT_EQ(sync_value("cursor:scope-a"), "9");
  const auto marker = sync_value("event:scope-a:ev-1");
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, "{\"capturedAt\":" + std::to_string(item.captured_at) + ",\"device\":\"iPhone\"}");

  // A repeated event still moves the cursor. The numbers are chosen so that text order would fail:
  // as text "12" sorts before "9" and "7" after "12", while the numeric maximum gives 9, 12, 12.
  clock_.advance(60'000);
  receive(item, "12", "ev-1");
  EXPECT_EQ(sync_value("cursor:scope-a"), "12");
  receive(item, "7", "ev-1");
  EXPECT_EQ(sync_value("cursor:scope-a"), "12");

  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM sync_state WHERE key LIKE 'event:%'"), 1);
  EXPECT_EQ(count("items"), 1);
  // Only the first delivery was a sighting.
  EXPECT_EQ(scalar(db(), "SELECT last_seen FROM capture_recent WHERE owner='scope-a'"), kStart);
}

TEST_F(CaptureTest, ReceivedCopyOfDeletedContentStoresNoRow) {
  auto item = ClipboardItem::from_text("gone", "Phone", "phone.app", "iPhone", clock_);
  cache_record("scope-a", item.fingerprint, /*deleted=*/true);
  receive(item, "4", "ev-9");
  EXPECT_EQ(count("items"), 0);
  // The event is marked as handled and the cursor rises although no record is stored. Without
  // that, the feed would have no trace of having passed this event.
  EXPECT_EQ(sync_value("event:scope-a:ev-9"), "deleted");
  EXPECT_EQ(sync_value("cursor:scope-a"), "4");
  // A copy dropped for its deletion is no sighting either, so it cannot make a later local copy
  // look like an echo.
  EXPECT_EQ(count("capture_recent"), 0);
}

TEST_F(CaptureTest, ReceivedCopyFollowsItsReplicatedRecord) {
  auto item = ClipboardItem::from_text("starred", "Phone", "phone.app", "iPhone", clock_);
  cache_record("scope-a", item.fingerprint, /*deleted=*/false, /*favorite=*/true);
  // Without an event id there is nothing to name a marker after, so none is written; the cursor
  // rises all the same.
  receive(item, "5", std::nullopt);
  EXPECT_EQ(scalar(db(), "SELECT favorite FROM items"), 1);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM sync_state WHERE key LIKE 'event:%'"), 0);
  EXPECT_EQ(sync_value("cursor:scope-a"), "5");
  EXPECT_EQ(count("sync_outbox"), 0);  // received copies are never uploaded again
}

// One row of the table: the origin cursor already stored, the cursor text that arrives, and the
// value expected afterwards, none meaning null.
struct OriginCase {
  const char* name;
  std::optional<std::int64_t> recent_origin;  // none: no recent row
  const char* cursor;
  std::optional<std::int64_t> expected;
};

class OriginCursorTest : public CaptureTest, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(OriginCursorTest, StoresTheLowestCursorSeenWhileRecent) {
  const OriginCase& c = GetParam();
  auto item = ClipboardItem::from_text("feed", "Phone", "phone.app", "iPhone", clock_);
  if (c.recent_origin) {
    auto seeded =
        db().execute("INSERT INTO capture_recent(owner,fingerprint,last_seen,origin_cursor) VALUES('scope-a',?1,?2,?3)",
                     item.fingerprint, kStart - 2'000, *c.recent_origin);
    ASSERT_TRUE(seeded.ok());
  }
  // receive asserts success, so each row of the table also shows that a cursor text which does not
  // parse does not stop the item; it only gives no origin cursor.
  receive(item, c.cursor, std::nullopt);
  auto row = db().query_row("SELECT origin_cursor FROM capture_recent WHERE owner='scope-a'");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(*row->optional_int64(0), c.expected);
}

// The limits are exact: -9223372036854775808 is the lowest signed 64-bit value and is taken, while
// 9223372036854775808 is one above the highest and gives none. With 3 stored, "5" leaves 3, "2"
// replaces it and "5a" leaves it. The names become test names, so they hold letters only.
INSTANTIATE_TEST_SUITE_P(Cursors, OriginCursorTest,
                         ::testing::Values(OriginCase{"PlusSign", std::nullopt, "+5", 5},
                                           OriginCase{"TrailingLetter", std::nullopt, "5a", std::nullopt},
                                           OriginCase{"Empty", std::nullopt, "", std::nullopt},
                                           OriginCase{"LoneSign", std::nullopt, "-", std::nullopt},
                                           OriginCase{"TwoSigns", std::nullopt, "+-5", std::nullopt},
                                           OriginCase{"Negative", std::nullopt, "-9223372036854775808", INT64_MIN},
                                           OriginCase{"Overflow", std::nullopt, "9223372036854775808", std::nullopt},
                                           OriginCase{"RecentKeepsLower", 3, "5", 3},
                                           OriginCase{"RecentTakesLower", 3, "2", 2},
                                           OriginCase{"RecentUnparsedKeeps", 3, "5a", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, LocalCopyCancelsPendingDeletionOfItsContent) {
  enable_sync();
  const auto item = text_item("undeleted");
  capture(item);
  // A deletion waiting in the outbox (not yet due, not sealed), as a delete would queue it.
  exec(db(), "UPDATE items SET deleted_at=" + std::to_string(kStart));
  clipboard_core::sync::SharedPayload deletion{
      clipboard_core::sync::SharedPayload::Record{1, item.fingerprint, false, {}, true, "explicit"}};
  ASSERT_TRUE(db().execute("INSERT INTO shared_outbox(id,owner,entity,base,payload,due) "
                           "VALUES('d1','scope-a',?1,0,?2,?3)",
                           "item:" + item.fingerprint, clipboard_core::write_json(deletion), kStart + 10'000)
                  .ok());
  // After 3 s the deletion is not due until second 10 and has no envelope, so it can still be
  // withdrawn from the queue.
  clock_.advance(3'000);
  capture(text_item("undeleted"));
  // With no cached record that says deleted, dropping the row is enough and nothing is announced
  // in its place.
  EXPECT_EQ(count("shared_outbox"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM items WHERE deleted_at IS NULL"), 1);

  // When the cache still says deleted, the content is announced as not deleted, reason kept.
  cache_record("scope-a", item.fingerprint, /*deleted=*/true);
  clock_.advance(3'000);
  capture(text_item("undeleted"));
  ASSERT_EQ(count("shared_outbox"), 1);
  auto queued = clipboard_core::sync::parse_shared_payload(
      std::string_view(*text_scalar(db(), "SELECT payload FROM shared_outbox")));
  ASSERT_TRUE(queued.ok());
  EXPECT_FALSE(queued->record()->deleted);
  EXPECT_EQ(queued->record()->reason, "explicit");
  // The announcement builds on the cached revision 3 and is due at once, unlike a deletion, which
  // waits for its undo time to pass.
  EXPECT_EQ(scalar(db(), "SELECT base FROM shared_outbox"), 3);
  EXPECT_EQ(scalar(db(), "SELECT due FROM shared_outbox"), clock_.now_ms());
}

TEST_F(CaptureTest, InjectedFailureMidCaptureLeavesNothing) {
  enable_sync();
  // The trigger makes the write of the formats fail, a point inside the capture. It is a temporary
  // one, so it belongs to this connection and leaves the file's schema alone.
  exec(db(),
       "CREATE TEMP TRIGGER fail_formats BEFORE INSERT ON item_formats BEGIN "
       "SELECT RAISE(ABORT,'injected failure'); END;");
  // Setting up sync can leave rows in sync_state, so this table is compared with its earlier count
  // and not with zero like the others.
  const auto before_state = count("sync_state");
  auto status =
      store().capture(ClipboardItem::with_formats(text_item("doomed"), formats({{"HTML Format", "<p>x</p>"}})));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "injected failure");
  for (const char* table : {"items", "item_formats", "item_assets", "capture_recent", "sync_outbox", "shared_outbox"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  EXPECT_EQ(count("sync_state"), before_state);
  // The full-text index is asked separately, because an entry left there would make a search find
  // a record that does not exist.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM items_fts WHERE items_fts MATCH '\"doomed\"'"), 0);
  // Autocommit is on again only when no transaction is left open; otherwise the next write would
  // silently join the failed one.
  EXPECT_TRUE(db().autocommit());
}

// Inside a caller's transaction each capture is a savepoint: a failed one takes back only its
// own rows, and nothing is written until the caller commits.
TEST_F(CaptureTest, CapturesInsideACallersTransactionFailAlone) {
  exec(db(), "BEGIN");
  const std::string kept = add("kept");
  exec(db(),
       "CREATE TEMP TRIGGER fail_formats BEFORE INSERT ON item_formats BEGIN "
       "SELECT RAISE(ABORT,'injected failure'); END;");
  auto status =
      store().capture(ClipboardItem::with_formats(text_item("doomed"), formats({{"HTML Format", "<p>x</p>"}})));
  ASSERT_FALSE(status.ok());
  // The caller's BEGIN must outlive the failed capture. Had the failure ended it, "kept" would be
  // lost and the COMMIT below would fail.
  EXPECT_FALSE(db().autocommit());
  exec(db(), "DROP TRIGGER temp.fail_formats");
  add("also kept");
  // A second connection sees committed data only, so its count goes from 0 to 2 at the COMMIT and
  // not before.
  auto other = open_raw(file_, key_literal(key_));
  EXPECT_EQ(count_rows(other, "items"), 0);
  exec(db(), "COMMIT");
  EXPECT_EQ(count_rows(other, "items"), 2);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM items WHERE text='doomed'"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM items_fts WHERE items_fts MATCH '\"doomed\"'"), 0);
  EXPECT_EQ(*text_scalar(db(), "SELECT id FROM items WHERE text='kept'"), kept);
}

TEST_F(CaptureTest, InvalidUtf8NeverReachesTheDatabase) {
  auto item = text_item("fine");
  // The text is replaced after the item was built, so the bad byte gets past the constructor and
  // the refusal must come from the store. The byte 0xff occurs nowhere in valid UTF-8.
  item.text = "bad \xff byte";
  auto status = store().capture(item);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(count("items"), 0);
}

TEST_F(CaptureTest, IdForFingerprintFindsDeletedRecordsAndFailsOnUnknown) {
  const auto item = text_item("lookup");
  capture(item);
  // The lookup does not filter on deleted_at, so a fingerprint still leads to its record after a
  // soft deletion.
  exec(db(), "UPDATE items SET deleted_at=1");
  auto found = store().id_for_fingerprint(item.fingerprint);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, item.id);
  // An unknown fingerprint is an error with the message for no rows, not an empty id that a caller
  // could mistake for a result.
  auto missing = store().id_for_fingerprint(std::string(64, 'f'));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), sql::kNoRowsMessage);
}

}  // namespace
}  // namespace clipboard_store::testing
