// Groups and favourites: name rules, links, and what each change queues while sync is on.
#include <algorithm>
#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

using clipboard_core::Group;

// Runs the store's group and favourite operations on an opened database and checks the returned
// message, the links left behind and the rows queued for replication. Tests capture records, build
// groups through create, read membership back with group_ids and count rows of shared_outbox by
// entity. Sync has to be enabled before the changes whose queued rows are counted. Refusal tests
// take replication_state beforehand and compare it afterwards, so a half-applied change shows up
// as a difference.
class GroupsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
  }
  // A refusal is recorded as a non-fatal failure and an empty Group comes back, so the calling
  // test runs on with an empty id.
  Group create(const std::string& name, const std::vector<std::string>& ids = {}) {
    auto group = store().create_group(name, ids);
    EXPECT_TRUE(group.ok()) << name << ": " << (group ? "" : group.message());
    return group ? *group : Group{};
  }
  std::vector<std::string> group_ids(const std::string& item) {
    auto ids = store().item_group_ids(item);
    EXPECT_TRUE(ids.ok()) << (ids ? "" : ids.message());
    return ids ? *ids : std::vector<std::string>{};
  }
  // The condition is pasted into the SQL as it stands, so it must be a complete expression with
  // its own quotes.
  std::int64_t queued(const std::string& entity_condition) {
    return scalar(db(), "SELECT count(*) FROM shared_outbox WHERE " + entity_condition);
  }
  std::int64_t catalogs() { return queued("entity='groups'"); }
  std::int64_t records() { return queued("entity LIKE 'item:%'"); }
  // Every replication table, for checking that nothing was queued.
  std::string replication_state() {
    // Holds row counts, not contents, in the form "shared_outbox=0 sync_outbox=2 ". Two equal
    // strings mean that none of the five tables grew or shrank.
    std::string state;
    for (const char* table : {"shared_outbox", "sync_outbox", "shared_cache", "sync_state", "capture_recent"}) {
      state += std::string(table) + "=" + std::to_string(count(table)) + " ";
    }
    return state;
  }
};

TEST_F(GroupsTest, NamesAreUniqueWhateverTheirLetterCase) {
  const Group work = create("work");
  struct Case {
    std::string name;
    bool refused;
  };
  create("ΟΔΟΣ");
  // " WORK " collides once its outer spaces are dropped. The final sigma of "οδος" counts as the
  // same letter as the capital Σ, while the accented ό in "Οδός" is a different letter. The two
  // accepted names become real groups, and the rename to "WORKS" below relies on "works" existing.
  for (const Case& c :
       {Case{"Work", true}, Case{" WORK ", true}, Case{"οδος", true}, Case{"Οδός", false}, Case{"works", false}}) {
    SCOPED_TRACE(c.name);
    auto group = store().create_group(c.name, {});
    EXPECT_EQ(!group.ok(), c.refused);
    if (c.refused) {
      EXPECT_EQ(group.message(), "这个名称已经存在，请换一个");
    }
  }

  // A group's own name is no obstacle to its rename: changing only the letter case works, and so
  // does repeating the name it already has.
  ASSERT_TRUE(store().rename_group(work.id, "Work").ok());
  ASSERT_TRUE(store().rename_group(work.id, "Work").ok());
  EXPECT_EQ(store().rename_group(work.id, "WORKS").message(), "这个名称已经存在，请换一个");
  EXPECT_EQ(store().rename_group("group-missing", "Fresh").message(), "分组已不存在");
  auto groups = store().groups();
  ASSERT_TRUE(groups.ok());
  const auto renamed = std::find_if(groups->begin(), groups->end(), [&](const Group& g) { return g.id == work.id; });
  ASSERT_NE(renamed, groups->end());
  // Comparing the whole Group also proves that a rename leaves the id and creation time alone.
  EXPECT_EQ(*renamed, (Group{work.id, "Work", work.created_at}));
}

TEST_F(GroupsTest, NamesRefusedByTheNameRuleGiveItsMessage) {
  for (const std::string& name :
       {std::string("一二三四五六七八九十一二三"), std::string(""), std::string("   "), std::string("收藏")}) {
    SCOPED_TRACE(name);
    const std::string rule = Group::create(name).message();
    // Without this check, a name the rule accepts could let the comparison below pass on two empty
    // messages.
    ASSERT_FALSE(rule.empty());
    EXPECT_EQ(store().create_group(name, {}).message(), rule);
  }
  const Group group = create("Fine");
  EXPECT_EQ(store().rename_group(group.id, "收藏").message(), Group::create("收藏").message());
  EXPECT_EQ(count("groups"), 1);
}

TEST_F(GroupsTest, GroupsAreListedByCreationTimeThenId) {
  const Group a = create("A");
  const Group b = create("B");
  // Dates the third group before the other two although it is created last, so listing by
  // insertion order would fail. A and B share one clock reading, which leaves their order to the
  // id.
  clock_.advance(-5);
  const Group earlier = create("Earlier");
  auto groups = store().groups();
  ASSERT_TRUE(groups.ok());
  std::vector<std::string> expected = {earlier.id, std::min(a.id, b.id), std::max(a.id, b.id)};
  std::vector<std::string> listed;
  for (const Group& g : *groups) listed.push_back(g.id);
  EXPECT_EQ(listed, expected);
}

TEST_F(GroupsTest, CreateLinksEachListedRecordOnceOrCreatesNothing) {
  enable_sync();
  const std::string a = add("a");
  const std::string b = add("b");
  // b is named twice but gets one link and one queued record: two records in all, not three.
  const Group group = create("Pair", {b, a, b});
  EXPECT_EQ(group_ids(a), std::vector<std::string>{group.id});
  EXPECT_EQ(group_ids(b), std::vector<std::string>{group.id});
  EXPECT_EQ(catalogs(), 1);
  EXPECT_EQ(records(), 2);
  // Their content is already waiting for upload from the capture, so it is not offered again.
  EXPECT_EQ(count("sync_outbox"), 2);

  const std::string gone = add("gone");
  ASSERT_TRUE(store().delete_item(gone).ok());
  // Taken after the deletion, so that rows queued by the deletion itself are not blamed on the
  // refused create. In the list below the valid record comes before the missing one, so a link
  // made early would have to be undone.
  const std::string before = replication_state();
  auto refused = store().create_group("Broken", {a, gone});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "选中的记录已不存在，请刷新后重试");
  EXPECT_EQ(count("groups"), 1);
  EXPECT_EQ(group_ids(a), std::vector<std::string>{group.id});
  EXPECT_EQ(replication_state(), before);

  const Group empty = create("Empty");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM item_groups WHERE group_id='" + empty.id + "'"), 0);
}

TEST_F(GroupsTest, DeletingAGroupRecordsTheListOnceAndEachFormerMember) {
  enable_sync();
  const std::string a = add("a");
  const std::string b = add("b");
  const std::string c = add("c");
  const Group group = create("Three", {a, b, c});
  const Group other = create("Other", {b});
  // A soft-deleted member that stays protected: a favourite.
  ASSERT_TRUE(store().favorite(c, true).ok());
  // The favourite must be set first, because a deleted record refuses it.
  ASSERT_TRUE(store().delete_item(c).ok());
  // Empties both queues so the counts below come from delete_group alone: one group list and three
  // members, the deleted c included.
  exec(db(), "DELETE FROM shared_outbox; DELETE FROM sync_outbox;");

  ASSERT_TRUE(store().delete_group(group.id).ok());
  EXPECT_EQ(catalogs(), 1);
  EXPECT_EQ(records(), 3);
  EXPECT_EQ(group_ids(a), std::vector<std::string>{});
  EXPECT_EQ(group_ids(b), std::vector<std::string>{other.id});
  // The entity key is built from the content's fingerprint, not the record id, so a fresh
  // text_item("c") yields the same key.
  const std::string c_entity = "item:" + text_item("c").fingerprint;
  // JSON true is extracted as 1, so deleted=true joined to the reason reads "1explicit". The
  // group's deletion must not announce c as live again.
  EXPECT_EQ(text_scalar(db(),
                        "SELECT json_extract(payload,'$.deleted') || json_extract(payload,"
                        "'$.reason') FROM shared_outbox WHERE entity='" +
                            c_entity + "'"),
            "1explicit");
  EXPECT_EQ(store().delete_group(group.id).message(), "分组已不存在");
}

TEST_F(GroupsTest, SetItemGroupsReplacesTheWholeSetOrChangesNothing) {
  const std::string item = add("item");
  const Group x = create("X");
  const Group y = create("Y");
  ASSERT_TRUE(store().set_item_groups(item, {y.id, x.id, y.id}).ok());
  std::vector<std::string> both = {x.id, y.id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(group_ids(item), both);

  // x is valid and already linked; had the replacement been applied in part, y would be missing
  // from the set checked next.
  EXPECT_EQ(store().set_item_groups(item, {x.id, "group-missing"}).message(), "分组已不存在，请刷新后重试");
  EXPECT_EQ(group_ids(item), both);
  ASSERT_TRUE(store().set_item_groups(item, {}).ok());
  EXPECT_EQ(group_ids(item), std::vector<std::string>{});

  ASSERT_TRUE(store().delete_item(item).ok());
  EXPECT_EQ(store().set_item_groups(item, {x.id}).message(), "记录已不存在");
  EXPECT_EQ(store().item_group_ids(item).message(), "记录已不存在");
}

TEST_F(GroupsTest, FavouriteOfALiveRecordOnly) {
  enable_sync();
  const std::string item = add("star");
  ASSERT_TRUE(store().favorite(item, true).ok());
  ASSERT_TRUE(store().favorite(item, true).ok());
  EXPECT_EQ(scalar(db(), "SELECT favorite FROM items WHERE id='" + item + "'"), 1);
  // Counts everything queued for the record since sync was enabled, across the capture and both
  // identical favourite calls.
  EXPECT_EQ(records(), 2);
  ASSERT_TRUE(store().favorite(item, false).ok());
  EXPECT_EQ(scalar(db(), "SELECT favorite FROM items WHERE id='" + item + "'"), 0);
  ASSERT_TRUE(store().delete_item(item).ok());
  EXPECT_EQ(store().favorite(item, true).message(), "Record no longer exists");
  EXPECT_EQ(store().favorite("missing", true).message(), "Record no longer exists");
}

TEST_F(GroupsTest, WithSyncOffNoOperationTouchesTheReplicationTables) {
  const std::string a = add("a");
  const std::string b = add("b");
  // Taken after the captures, so only the group and favourite calls are measured.
  const std::string before = replication_state();
  const Group group = create("Local", {a});
  ASSERT_TRUE(store().rename_group(group.id, "Renamed").ok());
  ASSERT_TRUE(store().set_item_groups(b, {group.id}).ok());
  ASSERT_TRUE(store().favorite(a, true).ok());
  ASSERT_TRUE(store().delete_group(group.id).ok());
  EXPECT_EQ(replication_state(), before);
}

TEST_F(GroupsTest, ARefusedReplicationRecordRollsTheChangeBack) {
  // Skips waiting for the disk on each commit, which keeps 256 separate creates quick.
  exec(db(), "PRAGMA synchronous = OFF");
  for (int i = 0; i < 256; ++i) create("g" + std::to_string(i));
  // Sync is enabled only once the 256 groups exist, so the 257th is the first create that has to
  // queue a group list. That list is refused, and the new group's row must vanish with it.
  enable_sync();
  const std::string before = replication_state();
  auto refused = store().create_group("one more", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "不支持的分组数据");
  EXPECT_EQ(count("groups"), 256);
  EXPECT_EQ(replication_state(), before);
}

}  // namespace
}  // namespace clipboard_store::testing
