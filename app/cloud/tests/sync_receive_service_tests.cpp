// What B makes of what arrives from A through the development service: contents crafted in A's
// outbox before sealing, events and metadata rows rewritten by the service's fault rules, and
// the automatic-receive limit; what is stored, written, skipped or refused with which sentence.
#include <gtest/gtest.h>

#include <algorithm>

#include "clipboard_core/base64.hpp"
#include "clipboard_core/sync_records.hpp"
#include "sync_service_fixture.hpp"

namespace cloud {
namespace {

using clipboard_core::sync::CapturePayload;
using nlohmann::json;
using testing::eventually;
using testing::kMetadataRpc;
using testing::kSyncRpc;
using testing::requests;
using testing::SimDevice;
using testing::SyncService;

std::string base64(std::string_view text) {
  return clipboard_core::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class SyncReceive : public SyncService {
 protected:
  // A new account for each case of a table: its own key, its own feed.
  // `text` copied on A with its outbox payload changed by `edit` before A seals it; returns once
  // A's outbox is empty.
  clipboard_core::Result<clipboard_core::ClipboardItem> crafted(SimDevice& a, const std::string& text,
                                                                const std::function<void(CapturePayload&)>& edit) {
    hold(a);
    auto copied = a.copy_text(text);
    if (!copied) return copied;
    const std::string scope = a.scope();
    a.with_store([&](clipboard_store::Store& store) {
      auto row = store.sync_pending(scope);
      ASSERT_TRUE(row && *row);
      auto payload = clipboard_core::sync::parse_capture_payload((*row)->payload);
      ASSERT_TRUE(payload) << payload.message();
      edit(*payload);
      const std::string changed = clipboard_core::sync::to_json_value(*payload).dump();
      ASSERT_TRUE(store.connection().execute("UPDATE sync_outbox SET payload=?1 WHERE id=?2", changed, (*row)->id));
    });
    release(a);
    EXPECT_TRUE(eventually([&] { return a.outbox_empty(); }, std::chrono::seconds(120))) << a.status().dump();
    return copied;
  }
  // A short text copied on A while B waits; once A has published it, both wait while `rule`
  // (counted once) is set, then B alone takes its next pass and meets it.
  clipboard_core::Result<clipboard_core::ClipboardItem> meet(SimDevice& a, SimDevice& b, json rule,
                                                             const std::string& text) {
    hold(b);
    auto copied = a.copy_text(text);
    if (!copied) return copied;
    EXPECT_TRUE(eventually([&] { return a.outbox_empty(); })) << a.status().dump();
    return meet_after(a, b, std::move(rule), copied);
  }
  template <class T>
  T meet_after(SimDevice& a, SimDevice& b, json rule, T passed) {
    hold(a);
    hold(b);
    rule["count"] = 1;
    control_.add_fault(rule);
    release(b);
    EXPECT_TRUE(eventually([&] { return faults_used(); })) << b.status().dump();
    release(a);
    return passed;
  }
};

TEST_F(SyncReceive, ContentsCraftedInTheSendersOutboxAreCheckedOnReceipt) {
  const std::string unexpected_png = base64("\x89PNG\r\n\x1a\n");
  const struct {
    const char* name;
    std::function<void(CapturePayload&)> edit;
    std::optional<std::string> sentence;  // none: stored
  } cases[] = {
      {"a wrong sender fingerprint", [](CapturePayload& p) { p.item.fingerprint = std::string(64, 'e'); },
       std::nullopt},
      {"a text with a png", [&](CapturePayload& p) { p.png = unexpected_png; }, "文字记录包含意外图片"},
      {"a text/plain format", [](CapturePayload& p) { p.formats["text/plain"] = base64("别的文字"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_account();
    std::unique_ptr<SimDevice> a, b;
    ASSERT_NO_FATAL_FAILURE(pair(a, b));
    const std::string text = std::string("精心构造的内容 ") + c.name + " " + clipboard_core::new_uuid_v4();
    auto copied = crafted(*a, text, c.edit);
    ASSERT_TRUE(copied) << copied.message();
    if (c.sentence) {
      ASSERT_TRUE(eventually([&] { return b->saw(*c.sentence); })) << b->status().dump();
      EXPECT_TRUE(b->records().empty());
      EXPECT_EQ(b->pasteboard_writes(), 0u);
      continue;
    }
    // Stored under the fingerprint B computes itself, and written without the foreign format.
    ASSERT_TRUE(eventually([&] { return b->pasted_text() == text; })) << b->status().dump();
    auto records = b->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fingerprint, copied->fingerprint);
    EXPECT_EQ(records[0].id, "cloud-" + only_event_id());
    EXPECT_FALSE(b->pasted_format("text/plain"));
    EXPECT_TRUE(b->pasted_format("application/x-quillnest-event"));
  }
}

// Over 5 MiB on the wire, so only a history download opens it; there its fault marks the event.
TEST_F(SyncReceive, AnHtmlFormatOneByteOver8MiBIsRefusedByTheHistoryDownload) {
  std::unique_ptr<SimDevice> a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  auto copied = crafted(*a, "带超大 HTML 的文字 " + clipboard_core::new_uuid_v4(),
                        [](CapturePayload& p) { p.formats["HTML Format"] = base64(std::string(8'388'609, 'h')); });
  ASSERT_TRUE(copied) << copied.message();
  const std::string event_id = only_event_id();
  ASSERT_TRUE(eventually([&] { return marker(*b, event_id).has_value(); })) << b->status().dump();
  EXPECT_EQ(marker(*b, event_id), "skipped:automatic-limit-5MiB");
  ASSERT_EQ(b->call("cloud_download_history").text(), "null");
  ASSERT_TRUE(eventually([&] { return b->status()["historyDownloading"] == false; }, std::chrono::seconds(120)))
      << b->status().dump();
  EXPECT_EQ(marker(*b, event_id), "skipped:invalid");
  EXPECT_TRUE(b->saw("富文本过大"));
  EXPECT_TRUE(b->records().empty());
}

TEST_F(SyncReceive, TheAutomaticLimitIs5MiBOnTheWireAndAHistoryDownloadTakesWhatWasSkipped) {
  std::unique_ptr<SimDevice> a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  const auto wire = [](std::uint64_t bytes) {
    return json{{"path", kSyncRpc},
                {"action", "recent"},
                {"patch", json::array({{{"op", "replace"}, {"path", "/events/0/wireBytes"}, {"value", bytes}}})}};
  };
  // Exactly the limit: received and written.
  const std::string at_limit = "正好 5 MiB " + clipboard_core::new_uuid_v4();
  ASSERT_TRUE(meet(*a, *b, wire(5'242'880), at_limit));
  ASSERT_TRUE(eventually([&] { return b->pasted_text() == at_limit; })) << b->status().dump();
  EXPECT_EQ(b->app.count("cloud_content_skipped"), 0u);

  // One byte more: skipped with its marker, notice and event; nothing stored or written.
  control_.clear_log();
  const std::string over = "超过 5 MiB " + clipboard_core::new_uuid_v4();
  auto copied = meet(*a, *b, wire(5'242'881), over);
  ASSERT_TRUE(copied);
  const std::string event_id = only_event_id();
  ASSERT_TRUE(eventually([&] { return marker(*b, event_id).has_value(); })) << b->status().dump();
  EXPECT_EQ(marker(*b, event_id), "skipped:automatic-limit-5MiB");
  EXPECT_TRUE(eventually([&] { return b->saw("已跳过超过 5 MiB 自动接收上限的内容"); }));
  EXPECT_EQ(b->app.count("cloud_content_skipped"), 1u);
  EXPECT_FALSE(b->record_with_fingerprint(copied->fingerprint));
  EXPECT_EQ(b->pasted_text(), at_limit);

  ASSERT_EQ(b->call("cloud_download_history").text(), "null");
  ASSERT_TRUE(eventually([&] { return b->status()["historyDownloading"] == false; })) << b->status().dump();
  auto stored = b->record_with_fingerprint(copied->fingerprint);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, "cloud-" + event_id);
  EXPECT_EQ(b->pasted_text(), at_limit);
  EXPECT_EQ(b->records().size(), 2u);
}

// Each rewrite fails B's pass with its sentence; the next pass, with the service's own reply, takes it.
TEST_F(SyncReceive, LiveEventsAndRowsThatFailTheirChecksEndThePassWithTheirSentence) {
  auto patch = [](const char* path, const char* action, const char* member, json value) {
    return json{{"path", path},
                {"action", action},
                {"patch", json::array({{{"op", "replace"}, {"path", member}, {"value", std::move(value)}}})}};
  };
  const struct {
    const char* name;
    json rule;
    bool favourite;  // the rule meets A's favourite of a received text, not the text itself
    std::string sentence;
  } cases[] = {
      {"parts 0", patch(kSyncRpc, "recent", "/events/0/parts", 0), false, "分块数量无效"},
      {"parts 129", patch(kSyncRpc, "recent", "/events/0/parts", 129), false, "分块数量无效"},
      {"origin capturedAt changed", patch(kSyncRpc, "pull", "/origins/0/capturedAt", 1), false, "来源信息校验失败"},
      {"clear favorite flipped", patch(kMetadataRpc, "pull", "/changes/0/favorite", false), true,
       "元数据认证字段不一致"},
      {"revision 0", patch(kMetadataRpc, "pull", "/changes/0/revision", "0"), true, "元数据版本无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_account();
    std::unique_ptr<SimDevice> a, b;
    ASSERT_NO_FATAL_FAILURE(pair(a, b));
    const std::string text = std::string("改写的事件 ") + c.name + " " + clipboard_core::new_uuid_v4();
    if (!c.favourite) {
      auto copied = meet(*a, *b, c.rule, text);
      ASSERT_TRUE(copied);
      ASSERT_TRUE(eventually([&] { return b->saw(c.sentence); })) << b->status().dump();
      EXPECT_TRUE(eventually([&] { return b->record_with_fingerprint(copied->fingerprint).has_value(); }))
          << b->status().dump();
      continue;
    }
    auto copied = a->copy_text(text);
    ASSERT_TRUE(copied);
    ASSERT_TRUE(eventually([&] { return b->record_with_fingerprint(copied->fingerprint).has_value(); }))
        << b->status().dump();
    hold(*b);
    const std::size_t puts = requests(control_, "put", kMetadataRpc).size();
    a->with_store([&](clipboard_store::Store& store) { ASSERT_TRUE(store.favorite(copied->id, true)); });
    cloud::wake(a->app);
    ASSERT_TRUE(eventually([&] { return requests(control_, "put", kMetadataRpc).size() > puts; }))
        << a->status().dump();
    meet_after(*a, *b, c.rule, 0);
    ASSERT_TRUE(eventually([&] { return b->saw(c.sentence); })) << b->status().dump();
    EXPECT_TRUE(eventually([&] { return b->record_with_fingerprint(copied->fingerprint)->favorite; }))
        << b->status().dump();
  }
}

// The automatic write's conditions, each failing once: the text is stored on B and not written.
TEST_F(SyncReceive, ATextFromAIsStoredButNotWrittenWhenAWriteConditionFails) {
  const struct {
    const char* name;
    std::function<void(SimDevice& a, SimDevice& b)> before;  // while B waits, before A's copy
    std::optional<json> rule;                                // met by B's pass with the copy
  } cases[] = {
      {"B's own capture waits for upload",
       [](SimDevice&, SimDevice& b) {
         ASSERT_TRUE(b.copy_text(std::string(800'000, 'b') + clipboard_core::new_uuid_v4()));
       },
       std::nullopt},
      {"the service's liveCursor has moved on", [](SimDevice&, SimDevice&) {},
       json{{"path", kSyncRpc},
            {"action", "head"},
            {"patch", json::array({{{"op", "replace"}, {"path", "/liveCursor"}, {"value", "999999"}}})}}},
      {"automatic receiving off",
       [](SimDevice&, SimDevice& b) {
         auto inner = b.state->inner->lock();
         (*inner)->settings.auto_receive_clipboard = false;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_account();
    std::unique_ptr<SimDevice> a, b;
    ASSERT_NO_FATAL_FAILURE(pair(a, b));
    hold(*b);
    ASSERT_NO_FATAL_FAILURE(c.before(*a, *b));
    const std::string text = std::string("不写入 ") + c.name + " " + clipboard_core::new_uuid_v4();
    auto copied = a->copy_text(text);
    ASSERT_TRUE(copied);
    ASSERT_TRUE(eventually([&] { return a->outbox_empty(); })) << a->status().dump();
    if (c.rule) {
      meet_after(*a, *b, *c.rule, 0);
    } else {
      release(*b);
    }
    ASSERT_TRUE(eventually([&] { return b->record_with_fingerprint(copied->fingerprint).has_value(); }))
        << b->status().dump();
    hold(*b);  // the pass that stored it has ended
    EXPECT_EQ(b->pasteboard_writes(), 0u);
  }
}

// A record from before sync, favourited on A, goes up as a history-only copy: stored, not written.
TEST_F(SyncReceive, AHistoryOnlyUploadIsStoredButNotWritten) {
  auto a = device("A 的电脑");
  auto b = device("B 的电脑");
  auto earlier = clipboard_core::ClipboardItem::from_text("开启同步前的文字 " + clipboard_core::new_uuid_v4(), "编辑器",
                                                          "editor", a->name);
  a->with_store([&](clipboard_store::Store& store) { ASSERT_TRUE(store.capture(earlier)); });
  ASSERT_NO_FATAL_FAILURE(join(*a));
  ASSERT_NO_FATAL_FAILURE(join(*b));
  ASSERT_NO_FATAL_FAILURE(wait_connected(*a));
  ASSERT_NO_FATAL_FAILURE(wait_connected(*b));
  ASSERT_TRUE(eventually([&] { return a->outbox_empty(); }));
  EXPECT_TRUE(b->records().empty());
  control_.clear_log();
  a->with_store([&](clipboard_store::Store& store) { ASSERT_TRUE(store.favorite(earlier.id, true)); });
  cloud::wake(a->app);
  ASSERT_TRUE(eventually([&] { return b->record_with_fingerprint(earlier.fingerprint).has_value(); }))
      << b->status().dump();
  auto published = requests(control_, "publish");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["request"]["p_data"]["historyOnly"], true);
  EXPECT_TRUE(eventually([&] { return b->record_with_fingerprint(earlier.fingerprint)->favorite; }));
  hold(*b);
  EXPECT_EQ(b->pasteboard_writes(), 0u);
}

// A newer event interrupts the read of a held image: the text is written first, the image
// completed from its held parts in later passes (the same fingerprint, OCR woken) and not written.
TEST_F(SyncReceive, ATextCopiedWhileBReadsAnImageInterruptsTheReadAndIsWrittenFirst) {
  std::unique_ptr<SimDevice> a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  auto held = a->copy(testing::six_part_image(*a, 11));
  ASSERT_TRUE(held) << held.message();
  ASSERT_TRUE(eventually([&] { return a_part_was_read(); }, std::chrono::seconds(120))) << b->status().dump();
  hold(*a);
  control_.add_fault({{"path", kSyncRpc}, {"action", "part"}, {"delayMs", 2'000}, {"count", 1}});
  // B's head probe while the delayed part is in flight; then A's text raises the head.
  const std::size_t probes = requests(control_, "head").size();
  ASSERT_TRUE(eventually([&] { return requests(control_, "head").size() > probes; })) << b->status().dump();
  const std::string text = "读图时复制的文字 " + clipboard_core::new_uuid_v4();
  auto copied = a->copy_text(text);
  ASSERT_TRUE(copied);
  release(*a);
  ASSERT_TRUE(eventually([&] { return b->pasted_text() == text; })) << b->status().dump();
  EXPECT_FALSE(b->record_with_fingerprint(held->fingerprint));
  ASSERT_TRUE(eventually([&] { return b->record_with_fingerprint(held->fingerprint).has_value(); }))
      << b->status().dump();
  hold(*b);  // the pass that stored it has woken OCR
  EXPECT_EQ(b->record_with_fingerprint(held->fingerprint)->kind, "image");
  EXPECT_GE(b->ocr_wakes->load(), 1);
  EXPECT_EQ(b->pasted_text(), text);
  EXPECT_EQ(b->pasteboard_writes(), 1u);
  // The interrupted part was read again.
  auto read = testing::part_reads(control_, requests(control_, "commit").at(0)["request"]["p_data"]["id"]);
  std::sort(read.begin(), read.end());  // the log has the delayed reply when it was sent
  EXPECT_EQ(read, (std::vector<int>{0, 1, 1, 2, 3, 4, 5}));
}

TEST_F(SyncReceive, FavouritesGroupsAndDeletionsOnAReachBAndADeletionUndoneIsNeverSent) {
  std::unique_ptr<SimDevice> a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  auto x = a->copy_text("收藏的文字 " + clipboard_core::new_uuid_v4());
  ASSERT_TRUE(x);
  ASSERT_TRUE(eventually([&] { return a->outbox_empty(); }));
  auto y = a->copy_text("分组的文字 " + clipboard_core::new_uuid_v4());
  ASSERT_TRUE(y);
  ASSERT_TRUE(eventually([&] {
    return b->record_with_fingerprint(x->fingerprint).has_value() &&
           b->record_with_fingerprint(y->fingerprint).has_value();
  })) << b->status().dump();
  const std::string by = b->record_with_fingerprint(y->fingerprint)->id;
  auto groups_of = [](SimDevice& d) {
    std::vector<std::string> names;
    d.with_store([&](clipboard_store::Store& store) {
      auto groups = store.groups();
      if (!groups) return;
      for (const auto& g : *groups) names.push_back(g.name);
    });
    return names;
  };
  auto members_of = [](SimDevice& d, const std::string& id) {
    std::vector<std::string> ids;
    d.with_store([&](clipboard_store::Store& store) {
      auto found = store.item_group_ids(id);
      if (found) ids = *found;
    });
    return ids;
  };
  auto on_a = [&](const std::function<void(clipboard_store::Store&)>& change) {
    a->with_store(change);
    cloud::wake(a->app);
  };

  std::string group;
  on_a([&](clipboard_store::Store& store) {
    ASSERT_TRUE(store.favorite(x->id, true));
    auto made = store.create_group("工作", {y->id});
    ASSERT_TRUE(made) << made.message();
    group = made->id;
  });
  ASSERT_TRUE(eventually([&] {
    return b->record_with_fingerprint(x->fingerprint)->favorite && groups_of(*b) == std::vector<std::string>{"工作"} &&
           members_of(*b, by) == std::vector<std::string>{group};
  })) << b->status().dump();
  on_a([&](clipboard_store::Store& store) { ASSERT_TRUE(store.rename_group(group, "项目")); });
  ASSERT_TRUE(eventually([&] { return groups_of(*b) == std::vector<std::string>{"项目"}; })) << b->status().dump();
  on_a([&](clipboard_store::Store& store) { ASSERT_TRUE(store.delete_group(group)); });
  ASSERT_TRUE(eventually([&] { return groups_of(*b).empty() && members_of(*b, by).empty(); })) << b->status().dump();

  // X deleted and brought back at once, then Y deleted for good: Y's deletion goes after its
  // undo window, later than X's would have.
  control_.clear_log();
  on_a([&](clipboard_store::Store& store) {
    ASSERT_TRUE(store.delete_item(x->id));
    ASSERT_TRUE(store.undo(x->id));
    ASSERT_TRUE(store.delete_item(y->id));
  });
  ASSERT_TRUE(eventually([&] { return !b->record_with_fingerprint(y->fingerprint); })) << b->status().dump();
  std::size_t deletions = 0;
  for (const auto& put : requests(control_, "put", kMetadataRpc))
    deletions += put["request"]["p_data"]["deleted"] == true ? 1 : 0;
  EXPECT_EQ(deletions, 1u);
  auto kept = b->record_with_fingerprint(x->fingerprint);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->favorite);
  EXPECT_TRUE(a->record(x->id));
}

// 40 texts while B waits: its first "recent" reply is cut off at the newest 20 and the 20 below
// are asked for as a backfill, whose "before" must move down.
TEST_F(SyncReceive, ABackfillOfTheRecentFeedThatDoesNotMoveDownEndsThePass) {
  std::unique_ptr<SimDevice> a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  hold(*b);
  std::vector<std::string> fingerprints;
  for (int i = 0; i < 40; ++i) {
    auto copied = a->copy_text("补拉的文字 " + std::to_string(i) + " " + clipboard_core::new_uuid_v4());
    ASSERT_TRUE(copied);
    fingerprints.push_back(copied->fingerprint);
    ASSERT_TRUE(eventually([&] { return a->outbox_empty(); })) << a->status().dump();
  }
  hold(*a);
  // Every reply says "before" 21: right for the main reply (events 21 to 40), stale for the
  // backfill below it (events 1 to 20).
  control_.add_fault({{"path", kSyncRpc},
                      {"action", "recent"},
                      {"patch", json::array({{{"op", "add"}, {"path", "/before"}, {"value", "21"}}})}});
  release(*b);
  ASSERT_TRUE(eventually([&] { return b->saw("补拉游标未推进"); })) << b->status().dump();
  control_.clear_faults();
  release(*a);
  // With the service's own replies the gap is filled: the oldest text arrives.
  EXPECT_TRUE(eventually([&] { return b->record_with_fingerprint(fingerprints.front()).has_value(); }))
      << b->status().dump();
}

}  // namespace
}  // namespace cloud
