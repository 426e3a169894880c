// The replication calls: queueing with its gates and validation, record and catalog building,
// the latest known payload, and applying a record to the local one.
#include <string>

#include "clipboard_core/sync_records.hpp"
#include "clipboard_store/shared.hpp"
#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

using clipboard_core::sync::parse_capture_payload;
using clipboard_core::sync::parse_shared_payload;
using clipboard_core::sync::SharedPayload;

// The two ids differ only in their last digit, so kGroupA sorts before kGroupB; the ordering tests
// below rely on that.
constexpr const char* kGroupA = "group-00000000-0000-4000-8000-00000000000a";
constexpr const char* kGroupB = "group-00000000-0000-4000-8000-00000000000b";

// The reason follows from the deleted flag: "explicit" for a deletion, nothing for a live record.
SharedPayload record_of(const std::string& fingerprint, bool favorite, bool deleted,
                        std::vector<std::string> groups = {}) {
  return SharedPayload{
      SharedPayload::Record{1, fingerprint, favorite, std::move(groups), deleted, deleted ? "explicit" : ""}};
}

class SharedTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
  }
  std::string fingerprint_of(const std::string& id) {
    return *text_scalar(db(), "SELECT fingerprint FROM items WHERE id='" + id + "'");
  }
  void add_group(const char* id, const char* name, std::int64_t created) {
    ASSERT_TRUE(db().execute("INSERT INTO groups VALUES(?1,?2,lower(?2),?3)", id, name, created).ok());
  }
  // Passes the test clock as now, so a row's due time comes out as the clock plus the delay.
  Status queue(const SharedPayload& payload, std::int64_t delay = 0) {
    return shared::queue(db(), payload, delay, clock_.now_ms());
  }
};

// Queueing needs two entries in the sync state: active_owner naming a scope, and the
// metadata-ready: marker of that same scope. Until both are there a call succeeds and drops the
// payload, so success alone does not mean that a row was written.
TEST_F(SharedTest, QueueStoresNothingUntilTheScopeIsReady) {
  const auto payload = record_of(std::string(64, 'a'), true, false);
  EXPECT_TRUE(queue(payload).ok());
  ASSERT_TRUE(store().set_sync_value("active_owner", "").ok());
  EXPECT_TRUE(queue(payload).ok());
  ASSERT_TRUE(store().set_sync_value("active_owner", "scope-a").ok());
  EXPECT_TRUE(queue(payload).ok());  // no "metadata-ready:" marker yet
  // Even an invalid record passes silently while queueing is off.
  EXPECT_TRUE(queue(record_of("not-hex", false, false)).ok());
  EXPECT_EQ(count("shared_outbox"), 0);

  ASSERT_TRUE(store().set_sync_value("metadata-ready:scope-a", "").ok());  // any value counts
  EXPECT_TRUE(queue(payload, 10'000).ok());
  EXPECT_EQ(count("shared_outbox"), 1);
  EXPECT_EQ(scalar(db(), "SELECT due FROM shared_outbox"), kStart + 10'000);
  EXPECT_EQ(text_scalar(db(), "SELECT entity FROM shared_outbox"), "item:" + std::string(64, 'a'));
  // Compared as text, so the order of the JSON keys is fixed here too, not only the values.
  EXPECT_EQ(text_scalar(db(), "SELECT payload FROM shared_outbox"),
            "{\"kind\":\"record\",\"version\":1,\"fingerprint\":\"" + std::string(64, 'a') +
                "\",\"favorite\":true,\"groupIds\":[],\"deleted\":false,\"reason\":\"\"}");
}

TEST_F(SharedTest, QueueRefusesInvalidRecordsWithTheirSentence) {
  // Validation shows only once queueing is on, as the test above proves; without this line the
  // calls below would return success.
  enable_sync();
  // The fingerprint must be lower-case hex: 64 times 'a' passes in the test above, 64 times 'A' is
  // refused.
  EXPECT_EQ(queue(record_of(std::string(64, 'A'), false, false)).message(), "无效的记录元数据");
  EXPECT_EQ(queue(record_of(std::string(64, 'a'), false, false, {"group-"})).message(), "无效的分组标识");
  SharedPayload::Groups catalog;
  catalog.groups.resize(257);
  EXPECT_EQ(queue(SharedPayload{catalog}).message(), "不支持的分组数据");
  EXPECT_EQ(count("shared_outbox"), 0);
}

TEST_F(SharedTest, BaseCountsTheCachedRevisionAndPendingRows) {
  enable_sync();
  const std::string fp(64, 'b');
  exec(db(), "INSERT INTO shared_cache VALUES('scope-a','item:" + fp + "',4,'{}','op')");
  ASSERT_TRUE(queue(record_of(fp, true, false)).ok());
  ASSERT_TRUE(queue(record_of(fp, false, false)).ok());
  // The cache holds revision 4. The first row finds nothing pending and takes base 4; the second
  // finds one pending row and takes 4 + 1 = 5. The inner query puts the rows in insertion order
  // before the values are joined.
  EXPECT_EQ(text_scalar(db(), "SELECT group_concat(base) FROM (SELECT base FROM shared_outbox ORDER BY rowid)"), "4,5");
}

TEST_F(SharedTest, RecordOfGroupedItemQueuesMetadataAndAHistoryOnlyCopy) {
  const auto id = add("grouped text");
  add_group(kGroupB, "Beta", 2);
  add_group(kGroupA, "Alpha", 1);
  exec(db(),
       std::string("INSERT INTO item_groups VALUES('") + id + "','" + kGroupB + "'),('" + id + "','" + kGroupA + "')");
  exec(db(), "INSERT INTO item_formats VALUES('" + id + "','HTML Format',x'3c623e')");
  // Comes after the setup, so that the metadata rows counted below stem from the record calls
  // alone.
  enable_sync();

  ASSERT_TRUE(shared::record(db(), id, false, "", 0, kStart).ok());
  auto metadata = parse_shared_payload(std::string_view(*text_scalar(db(), "SELECT payload FROM shared_outbox")));
  ASSERT_TRUE(metadata.ok());
  // Groups and links were both inserted with kGroupB first, yet the record lists kGroupA first, so
  // the list does not follow insertion order.
  EXPECT_EQ(metadata->record()->group_ids, (std::vector<std::string>{kGroupA, kGroupB}));
  // The item is no favourite: belonging to a group is enough for record() to queue a content copy
  // as well.
  EXPECT_FALSE(metadata->record()->favorite);

  ASSERT_EQ(count("sync_outbox"), 1);
  auto copy = parse_capture_payload(std::string_view(*text_scalar(db(), "SELECT payload FROM sync_outbox")));
  ASSERT_TRUE(copy.ok()) << copy.message();
  EXPECT_TRUE(copy->history_only);
  EXPECT_EQ(copy->item.id, id);
  // Formats travel as Base64: the three stored bytes become four characters.
  EXPECT_EQ(copy->formats.at("HTML Format"), "PGI+");
  EXPECT_FALSE(copy->png);

  // A second change finds the pending upload of this id and adds no copy.
  ASSERT_TRUE(shared::record(db(), id, false, "", 0, kStart).ok());
  EXPECT_EQ(count("sync_outbox"), 1);
  // The metadata is queued anew for each change, unlike the content copy, so the second call adds
  // a row here.
  EXPECT_EQ(count("shared_outbox"), 2);
}

TEST_F(SharedTest, HistoryOnlyCopyOfAnImageCarriesItsPng) {
  const auto image = image_item(9);
  ASSERT_TRUE(store().capture(image).ok());
  // Marks the image as protected. It is in no group, so the favourite flag alone brings about the
  // content copy.
  exec(db(), "UPDATE items SET favorite=1");
  enable_sync();
  ASSERT_TRUE(shared::record(db(), image.id, false, "", 0, kStart).ok());
  auto copy = parse_capture_payload(std::string_view(*text_scalar(db(), "SELECT payload FROM sync_outbox")));
  ASSERT_TRUE(copy.ok());
  // image_item makes a png of five bytes, which gives eight Base64 characters, the last one
  // padding.
  EXPECT_EQ(copy->png, "iVBORwk=");
}

TEST_F(SharedTest, RecordFailsForUnknownOrDeletedProtectedItems) {
  const auto id = add("soft deleted favourite");
  exec(db(), "UPDATE items SET favorite=1, deleted_at=1");
  enable_sync();
  // Even a deletion needs a row for the id, because the queued payload names the item by its
  // fingerprint.
  EXPECT_EQ(shared::record(db(), "missing", true, "explicit", 0, kStart).message(), sql::kNoRowsMessage);

  // A deletion of it needs no content copy; a non-deleted record needs the live record.
  EXPECT_TRUE(shared::record(db(), id, true, "explicit", 0, kStart).ok());
  EXPECT_EQ(shared::record(db(), id, false, "", 0, kStart).message(), sql::kNoRowsMessage);
  EXPECT_EQ(count("sync_outbox"), 0);
}

TEST_F(SharedTest, CatalogListsGroupsByCreationThenId) {
  enable_sync();
  add_group(kGroupB, "Beta", 5);
  // Added after Beta with the same creation time, so only the smaller id puts Alpha ahead of it.
  // The group added last was created at 1 and still leads the list.
  add_group(kGroupA, "Alpha", 5);
  add_group("group-00000000-0000-4000-8000-000000000001", "First", 1);
  ASSERT_TRUE(shared::catalog(db(), kStart).ok());
  auto payload = parse_shared_payload(std::string_view(*text_scalar(db(), "SELECT payload FROM shared_outbox")));
  ASSERT_TRUE(payload.ok());
  ASSERT_TRUE(payload->groups());
  std::vector<std::string> names;
  for (const auto& group : payload->groups()->groups) names.push_back(group.name);
  EXPECT_EQ(names, (std::vector<std::string>{"First", "Alpha", "Beta"}));
  // The whole catalog shares one fixed entity, where a record has "item:" plus its fingerprint.
  EXPECT_EQ(text_scalar(db(), "SELECT entity FROM shared_outbox"), "groups");
}

TEST_F(SharedTest, CachedPrefersTheNewestPendingRowOverTheCache) {
  const std::string fp(64, 'c');
  auto none = shared::cached(db(), "scope-a", fp);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  exec(db(), "INSERT INTO shared_cache VALUES('scope-a','item:" + fp + "',1,'" +
                 clipboard_core::write_json(record_of(fp, false, true)) + "','op')");
  auto from_cache = shared::cached(db(), "scope-a", fp);
  ASSERT_TRUE(from_cache.ok());
  EXPECT_TRUE((*from_cache)->record()->deleted);

  // Adds o1 without and o2 with the favourite flag, both live, while the cached record is deleted.
  // A favourite answer can therefore come only from o2, the row added last.
  for (const bool favorite : {false, true}) {
    ASSERT_TRUE(db().execute("INSERT INTO shared_outbox VALUES(?1,'scope-a',?2,0,?3,NULL,0)", favorite ? "o2" : "o1",
                             "item:" + fp, clipboard_core::write_json(record_of(fp, favorite, false)))
                    .ok());
  }
  auto latest = shared::cached(db(), "scope-a", fp);
  ASSERT_TRUE(latest.ok());
  EXPECT_TRUE((*latest)->record()->favorite);
  // Cache and pending rows belong to one scope; the same fingerprint under another scope finds
  // nothing.
  auto other_scope = shared::cached(db(), "scope-b", fp);
  EXPECT_FALSE(other_scope->has_value());

  // The newest pending row is now one that does not parse. The call must fail and not fall back to
  // o2 or to the cache, which both still hold readable records.
  exec(db(), "INSERT INTO shared_outbox VALUES('o3','scope-a','item:" + fp + "',0,'{\"kind\":1}',NULL,0)");
  EXPECT_FALSE(shared::cached(db(), "scope-a", fp).ok());
}

TEST_F(SharedTest, ApplyRecordFollowsTheReplicatedState) {
  const auto live = add("live");
  const auto deleted = add("deleted");
  exec(db(), "UPDATE items SET deleted_at=500 WHERE id='" + deleted + "'");
  add_group(kGroupA, "Alpha", 1);
  // Seven milliseconds off the test clock, so the deletion time checked below can only come from
  // this argument.
  const std::int64_t now = kStart + 7;

  // A deletion keeps an earlier deletion time and stamps a live record with now.
  ASSERT_TRUE(shared::apply_record(db(), record_of(fingerprint_of(deleted), false, true), false, now).ok());
  ASSERT_TRUE(shared::apply_record(db(), record_of(fingerprint_of(live), false, true), false, now).ok());
  EXPECT_EQ(scalar(db(), "SELECT deleted_at FROM items WHERE id='" + deleted + "'"), 500);
  EXPECT_EQ(scalar(db(), "SELECT deleted_at FROM items WHERE id='" + live + "'"), now);

  // A live favourite restores even without the restore flag; unknown groups are skipped.
  ASSERT_TRUE(
      shared::apply_record(db(), record_of(fingerprint_of(deleted), true, false, {kGroupB, kGroupA}), false, now).ok());
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM items WHERE deleted_at IS NULL AND favorite=1"), 1);
  // kGroupB has no row in groups, so its link is left out while the one to kGroupA is made; the
  // record as a whole still applies.
  EXPECT_EQ(text_scalar(db(), "SELECT group_id FROM item_groups WHERE item_id='" + deleted + "'"), kGroupA);
  EXPECT_EQ(count("item_groups"), 1);

  // Not protected and not restored: stays deleted, links replaced by none.
  ASSERT_TRUE(shared::apply_record(db(), record_of(fingerprint_of(live), false, false, {kGroupB}), false, now).ok());
  // Naming only a group that does not exist locally gives no protection, so without the restore
  // flag the record stays deleted. The next call sets the flag and brings it back.
  EXPECT_EQ(scalar(db(), "SELECT deleted_at FROM items WHERE id='" + live + "'"), now);
  ASSERT_TRUE(shared::apply_record(db(), record_of(fingerprint_of(live), false, false), true, now).ok());
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM items WHERE id='" + live + "' AND deleted_at IS NULL"), 1);

  // A catalog and an unknown fingerprint change nothing.
  EXPECT_TRUE(shared::apply_record(db(), SharedPayload{SharedPayload::Groups{}}, true, now).ok());
  EXPECT_TRUE(shared::apply_record(db(), record_of(std::string(64, 'e'), true, false), true, now).ok());
  // The empty catalog did not clear the local groups: apply_record acts on item records only.
  EXPECT_EQ(count("groups"), 1);
}

TEST_F(SharedTest, SetSyncValueReplacesTheValue) {
  ASSERT_TRUE(store().set_sync_value("active_owner", "scope-a").ok());
  ASSERT_TRUE(store().set_sync_value("active_owner", "").ok());
  // The second write replaces the value in the same row; it neither adds a row nor removes the
  // key.
  EXPECT_EQ(text_scalar(db(), "SELECT value FROM sync_state WHERE key='active_owner'"), "");
  EXPECT_EQ(count("sync_state"), 1);
}

}  // namespace
}  // namespace clipboard_store::testing
