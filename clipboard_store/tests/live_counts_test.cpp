// The counts the totals and facets read, and the groups' capture order, stay exactly what
// grouping the live records gives, through every way the store changes records: random
// captures (new, repeated, received), deletions and undos, clears and their undos, retention
// passes, group changes and favourite toggles. And a file written before they existed has
// them built when it is opened.
#include <map>
#include <random>
#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

using clipboard_core::ClipboardItem;
using clipboard_core::HistoryQuery;

// The counts table's rows as grouping the live records gives them ("facet|value|name=n").
constexpr const char* kGroupedCounts =
    "SELECT f||'|'||v||'|'||nm||'='||n FROM ("
    " SELECT 'all' AS f,'' AS v,'' AS nm,count(*) AS n FROM items WHERE deleted_at IS NULL"
    " UNION ALL SELECT 'saved','','',count(*) FROM items WHERE deleted_at IS NULL AND favorite=1"
    " UNION ALL SELECT 'kind',kind,'',count(*) FROM items WHERE deleted_at IS NULL GROUP BY kind"
    " UNION ALL SELECT 'device',device,'',count(*) FROM items WHERE deleted_at IS NULL GROUP BY device"
    " UNION ALL SELECT 'source',source_id,source,count(*) FROM items WHERE deleted_at IS NULL"
    " GROUP BY source_id,source"
    " UNION ALL SELECT 'group',g.group_id,'',count(*) FROM item_groups g JOIN items i ON i.id=g.item_id"
    " WHERE i.deleted_at IS NULL GROUP BY g.group_id)"
    " WHERE n>0 ORDER BY 1";
constexpr const char* kStoredCounts =
    "SELECT facet||'|'||value||'|'||name||'='||n FROM live_counts WHERE n<>0 ORDER BY 1";
constexpr const char* kExpectedOrder =
    "SELECT g.group_id||'|'||i.captured_at||'|'||i.id||'|'||i.rowid FROM item_groups g JOIN items i ON "
    "i.id=g.item_id WHERE i.deleted_at IS NULL ORDER BY 1";
constexpr const char* kStoredOrder =
    "SELECT group_id||'|'||item_at||'|'||item_id||'|'||item_rowid FROM group_order ORDER BY 1";

class LiveCountsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
    exec(db(), "PRAGMA synchronous = OFF");
  }

  std::vector<std::string> rows(const char* query) {
    auto out = db().texts(query);
    EXPECT_TRUE(out.ok()) << out.message();
    return out ? *out : std::vector<std::string>{};
  }

  // The table against the grouping, and what the store answers from it against the records.
  void expect_exact() {
    ASSERT_EQ(rows(kStoredCounts), rows(kGroupedCounts));
    ASSERT_EQ(rows(kStoredOrder), rows(kExpectedOrder));
    std::vector<std::string> filters = {"all", "saved", "image", "link"};
    auto groups = store().groups();
    ASSERT_TRUE(groups.ok());
    for (const auto& group : *groups) filters.push_back(group.id);
    for (const std::string& filter : filters) {
      HistoryQuery query;
      query.filter = filter;
      auto page = store().query(query);
      ASSERT_TRUE(page.ok()) << page.message();
      const std::int64_t expected =
          scalar(db(), "SELECT count(*) FROM items WHERE deleted_at IS NULL AND ('" + filter + "'='all' OR ('" +
                           filter + "'='saved' AND favorite=1) OR kind='" + filter +
                           "' OR id IN (SELECT item_id FROM item_groups WHERE group_id='" + filter + "'))");
      EXPECT_EQ(page->total, static_cast<std::uint64_t>(expected)) << filter;
      // A group's page lists its live members newest first.
      if (filter == filters.back() && filters.size() > 4) {
        std::vector<std::string> listed;
        for (const auto& item : page->items) listed.push_back(item.id);
        auto members = db().texts(
            "SELECT id FROM items WHERE deleted_at IS NULL AND id IN (SELECT item_id FROM item_groups "
            "WHERE group_id=?1) ORDER BY captured_at DESC,id DESC LIMIT 60",
            filter);
        ASSERT_TRUE(members.ok());
        EXPECT_EQ(listed, *members);
      }
    }
    for (const char* device : {"desk", "laptop", "phone"}) {
      HistoryQuery query;
      query.device = device;
      auto page = store().query(query);
      ASSERT_TRUE(page.ok());
      EXPECT_EQ(page->total, static_cast<std::uint64_t>(
                                 scalar(db(), std::string("SELECT count(*) FROM items WHERE deleted_at IS NULL AND "
                                                          "device='") +
                                                  device + "'")));
    }
    HistoryQuery by_source;
    by_source.source = "id.Mail";
    auto page = store().query(by_source);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->total, static_cast<std::uint64_t>(scalar(
                               db(), "SELECT count(*) FROM items WHERE deleted_at IS NULL AND source_id='id.Mail'")));
  }

  ClipboardItem random_item(int n) {
    static const std::vector<std::string> kSources = {"Editor", "Mail", "Chat"};
    static const std::vector<std::string> kDevices = {"desk", "laptop", "phone"};
    const std::string& source = kSources[rng_() % kSources.size()];
    const std::string& device = kDevices[rng_() % kDevices.size()];
    const unsigned shape = rng_() % 10;
    if (shape == 0) {
      ClipboardItem item = image_item(n);
      item.source = source;
      item.device = device;
      return item;
    }
    // A small pool of texts, so that captures repeat earlier ones (and revive deleted ones);
    // the same application now and then under another name.
    const std::string text = (shape == 1 ? "https://site/" : "text ") + std::to_string(rng_() % 150);
    return ClipboardItem::from_text(text, rng_() % 8 == 0 ? source + " 2" : source, "id." + source, device, clock_);
  }

  std::string random_id() {
    auto ids = db().texts("SELECT id FROM items ORDER BY random() LIMIT 1");
    return ids && !ids->empty() ? ids->front() : std::string("none");
  }

  void random_step(int n) {
    clock_.advance(1 + static_cast<std::int64_t>(rng_() % 4000));
    const unsigned roll = rng_() % 100;
    if (roll < 40) {
      (void)store().capture(random_item(n));
    } else if (roll < 45) {
      ClipboardItem item = random_item(n);
      item.id = "remote-" + std::to_string(n);
      (void)store().capture_remote_event(item, "scope-a", std::to_string(n), "ev-" + std::to_string(n));
    } else if (roll < 55) {
      const std::string id = random_id();
      (void)store().delete_item(id);
      if (rng_() % 2 == 0) {
        clock_.advance(static_cast<std::int64_t>(rng_() % 12'000));
        (void)store().undo(id);
      }
    } else if (roll < 57) {
      auto cleared = store().clear_normal();
      ASSERT_TRUE(cleared.ok()) << cleared.message();
      if (rng_() % 2 == 0) (void)store().undo_clear(cleared->ids, cleared->cleared_at);
    } else if (roll < 62) {
      // Old records expire, soft-deleted ones past their window are removed for good.
      clock_.advance(static_cast<std::int64_t>(rng_() % 3) * kDay);
      auto pass = store().maintain();
      ASSERT_TRUE(pass.ok()) << pass.message();
    } else if (roll < 75) {
      std::vector<std::string> chosen;
      for (const std::string& group : groups_) {
        if (rng_() % 3 == 0) chosen.push_back(group);
      }
      (void)store().set_item_groups(random_id(), chosen);
    } else if (roll < 78) {
      auto group = store().create_group("Group " + std::to_string(n), {random_id(), random_id()});
      if (group.ok()) groups_.push_back(group->id);
    } else if (roll < 80 && !groups_.empty()) {
      const std::size_t which = rng_() % groups_.size();
      ASSERT_TRUE(store().delete_group(groups_[which]).ok());
      groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(which));
    } else if (roll < 95) {
      (void)store().favorite(random_id(), rng_() % 2 == 0);
    } else {
      // An edited text keeps its counts; a record removed outright (as the migration does)
      // takes its own and its links' with it.
      if (rng_() % 2 == 0) {
        exec(db(), "DELETE FROM items WHERE id='" + random_id() + "'");
      } else {
        exec(db(), "UPDATE items SET text=text||' edited' WHERE id='" + random_id() + "'");
      }
    }
  }

  std::mt19937 rng_{20261217};
  std::vector<std::string> groups_;
};

TEST_F(LiveCountsTest, CountsAndGroupOrderFollowEveryChange) {
  auto settings = clipboard_core::Settings::defaults();
  settings.retention_days = 2;
  ASSERT_TRUE(store().save_settings(settings).ok());
  for (const char* name : {"Work", "Code"}) {
    auto group = store().create_group(name, {});
    ASSERT_TRUE(group.ok());
    groups_.push_back(group->id);
  }
  for (int n = 0; n < 3000; ++n) {
    random_step(n);
    if (HasFatalFailure()) return;
    if (n % 150 == 149) {
      SCOPED_TRACE("after step " + std::to_string(n));
      expect_exact();
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(scalar(db(), "SELECT count(*) FROM group_order"), 0);
  EXPECT_GT(scalar(db(), "SELECT n FROM live_counts WHERE facet='all'"), 0);
  // Inside a caller's transaction that is then rolled back, nothing of the counts stays.
  const auto before = rows(kStoredCounts);
  exec(db(), "BEGIN");
  for (int n = 0; n < 40; ++n) random_step(10'000 + n);
  exec(db(), "ROLLBACK");
  EXPECT_EQ(rows(kStoredCounts), before);
  expect_exact();
}

// A file of the earlier layout (no counts, no group order, none of their triggers) gets both
// built at open, and they are exact from then on.
TEST_F(LiveCountsTest, FileWithoutCountsGetsThemBuiltAtOpen) {
  for (const char* name : {"Work", "Code"}) {
    auto group = store().create_group(name, {});
    ASSERT_TRUE(group.ok());
    groups_.push_back(group->id);
  }
  for (int n = 0; n < 400; ++n) random_step(n);
  for (const char* trigger : {"live_counts_ai", "live_counts_groups_in", "live_counts_groups_gone",
                              "live_counts_groups_back", "live_counts_bd", "live_counts_gone", "live_counts_back",
                              "live_counts_saved", "live_counts_au", "group_order_au", "live_counts_groups_ai",
                              "live_counts_groups_ad", "live_counts_groups_au", "live_counts_groups_del"}) {
    exec(db(), std::string("DROP TRIGGER ") + trigger);
  }
  exec(db(), "DROP TABLE live_counts; DROP TABLE group_order");
  // Changes made while the file has no counts, as the earlier version would make them.
  for (int n = 400; n < 500; ++n) random_step(n);
  open_store();
  expect_exact();
  for (int n = 500; n < 800; ++n) random_step(n);
  expect_exact();
}

}  // namespace
}  // namespace clipboard_store::testing
