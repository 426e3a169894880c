// Devices syncing through the development service over HTTPS (scripts/with-cloud-service.sh):
// each SimDevice runs the real engine and sync pass on the real clock; the service's request
// log shows what went over the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sync_service_fixture.hpp"

namespace cloud {
namespace {

using nlohmann::json;
using testing::ControlApi;
using testing::eventually;
using testing::requests;
using testing::SimDevice;
using testing::SyncService;

// The fault rules below use this path, the one `requests` filters by when given no other, so a
// fault hits the same calls that the log helpers count.
const char* const kRpc = testing::kSyncRpc;

// A short text travels in a single "publish", with no staged parts and no "commit". The log is
// cleared once both devices are connected, so the request counts cover this one copy alone.
TEST_F(SyncService, TextCopiedOnAIsStoredOnBAndWrittenToItsPasteboardWithTheMarker) {
  auto a = device("A 的电脑");
  auto b = device("B 的电脑");
  join(*a);
  join(*b);
  wait_connected(*a);
  wait_connected(*b);
  control_.clear_log();
  const std::string text = "从 A 复制的文字 " + clipboard_core::new_uuid_v4();
  auto copied = a->copy_text(text);
  ASSERT_TRUE(copied) << copied.message();
  ASSERT_TRUE(eventually([&] { return b->record_with_fingerprint(copied->fingerprint).has_value(); }))
      << b->status().dump();
  // Waited for separately from the record, because a stored record can be visible before the pass
  // that stored it has written the pasteboard.
  ASSERT_TRUE(eventually([&] { return b->pasted_text() == text; })) << b->status().dump();

  auto published = requests(control_, "publish");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(requests(control_, "commit").empty());
  const std::string event_id = published[0]["request"]["p_data"]["id"];
  auto received = b->record_with_fingerprint(copied->fingerprint);
  // The received record's id is derived from the event: an event "abc" is stored as "cloud-abc".
  // This ties B's record to the one publish in the log.
  EXPECT_EQ(received->id, "cloud-" + event_id);
  EXPECT_EQ(received->text, text);
  EXPECT_EQ(received->device, "A 的电脑");
  EXPECT_EQ(received->source, "编辑器");
  // This compares the whole string, so the marker's key order and lack of spaces count as well as
  // its event id.
  EXPECT_EQ(b->pasted_format("application/x-quillnest-event"), R"({"event":")" + event_id + R"(","v":1})");
  EXPECT_TRUE(a->outbox_empty());
  // B's own pasteboard write is not a copy of B's.
  EXPECT_TRUE(b->outbox_empty());
  EXPECT_EQ(b->records().size(), 1u);
  EXPECT_EQ(a->pasteboard_writes(), 0u);
}

// The store is filled before A joins, so the favourites and groups predate sync. Items 0 to 2 are
// favourites; item 3 is in a group without being one, and item 0 is both, so B must receive
// membership and favourite state independently.
TEST_F(SyncService, FavouritesAndGroupsHeldBeforeEnablingStayOnAAndArriveOnB) {
  auto a = device("A 的电脑");
  std::vector<std::string> liked;
  std::vector<std::string> ids;
  a->with_store([&](clipboard_store::Store& store) {
    for (int i = 0; i < 4; ++i) {
      auto item =
          clipboard_core::ClipboardItem::from_text("收藏前的文字 " + std::to_string(i), "编辑器", "editor", a->name);
      ASSERT_TRUE(store.capture(item));
      ids.push_back(item.id);
      if (i < 3) {
        ASSERT_TRUE(store.favorite(item.id, true));
        liked.push_back(item.fingerprint);
      }
    }
    ASSERT_TRUE(store.create_group("工作", {ids[3]}));
    ASSERT_TRUE(store.create_group("生活", {ids[0]}));
  });
  join(*a);
  wait_connected(*a);
  // B is created only after A has connected, and it joins with the key that A's `join` left in the
  // fixture.
  auto b = device("B 的电脑");
  join(*b);
  auto groups_of = [](SimDevice& d) {
    std::set<std::string> names;
    d.with_store([&](clipboard_store::Store& store) {
      auto groups = store.groups();
      if (!groups) return;
      for (const auto& g : *groups) names.insert(g.name);
    });
    return names;
  };
  auto favourites_of = [&](SimDevice& d) {
    std::size_t n = 0;
    for (const auto& fp : liked) {
      auto item = d.record_with_fingerprint(fp);
      // A record that has not arrived counts as 0, just like one that arrived without its
      // favourite flag, so the total reaches 3 only when both are there for each fingerprint.
      n += item && item->favorite ? 1 : 0;
    }
    return n;
  };
  const std::set<std::string> both{"工作", "生活"};
  // Both conditions sit in one poll so that they must hold at the same moment; the longer limit
  // leaves room for several passes on each device.
  ASSERT_TRUE(eventually([&] { return favourites_of(*b) == 3 && groups_of(*b) == both; }, std::chrono::seconds(90)))
      << "B: " << favourites_of(*b) << " favourites; " << b->status().dump();
  EXPECT_EQ(favourites_of(*a), 3u);
  EXPECT_EQ(groups_of(*a), both);
  // Favourites and groups that arrive through sync fill B's store but must not replace what the
  // user has on the clipboard.
  EXPECT_EQ(b->pasteboard_writes(), 0u);
}

TEST_F(SyncService, AMultiPartImageIsStagedOnePartAPassAndReadOnePartAPassOnB) {
  auto a = device("A 的电脑");
  auto b = device("B 的电脑");
  join(*a);
  join(*b);
  wait_connected(*a);
  wait_connected(*b);
  control_.clear_log();
  auto image = testing::six_part_image(*a, 7);
  // The exact part lists below hold only for an image of this size, so a smaller encoding stops
  // the test here rather than as a confusing list mismatch.
  ASSERT_GT(image.image_payload->png.size(), 1'500'000u);
  auto copied = a->copy(image);
  ASSERT_TRUE(copied) << copied.message();
  ASSERT_TRUE(eventually([&] { return b->record_with_fingerprint(copied->fingerprint).has_value(); },
                         std::chrono::seconds(120)))
      << b->status().dump();
  // The record is visible before the pass that stored it has written it and woken OCR.
  hold(*b);
  // Six parts, each sent once (the log keeps a large body's members, long texts as digests).
  std::vector<int> staged;
  // A logged "stage" request keeps its data one level deeper, under "body", than "publish",
  // "commit" and "part" requests do.
  for (const auto& s : requests(control_, "stage")) staged.push_back(s["request"]["body"]["p_data"]["part"]);
  // The comparison is of the whole list, so it checks order and repeats too: a resent part 2 would
  // give 0, 1, 2, 2, 3, 4, 5 and fail.
  EXPECT_EQ(staged, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(requests(control_, "commit").size(), 1u);
  auto committed = requests(control_, "commit");
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(testing::part_reads(control_, committed[0]["request"]["p_data"]["id"]),
            (std::vector<int>{0, 1, 2, 3, 4, 5}));
  auto received = b->record_with_fingerprint(copied->fingerprint);
  EXPECT_EQ(received->kind, "image");
  EXPECT_EQ(received->image, copied->image);
  EXPECT_GE(b->ocr_wakes->load(), 1);
  // What the page showed meanwhile: each part's upload on A, the parts held so far on B.
  auto shown = [](SimDevice& d, const std::string& prefix) {
    std::vector<std::string> texts;
    for (auto& state : d.states()) {
      if (state.starts_with(prefix)) texts.push_back(state);
    }
    return texts;
  };
  // A shows the part being sent, counted from one, so part 0 appears as 1/6 and part 5 as 6/6.
  EXPECT_EQ(shown(*a, "正在上传"), (std::vector<std::string>{"正在上传 1/6", "正在上传 2/6", "正在上传 3/6",
                                                             "正在上传 4/6", "正在上传 5/6", "正在上传 6/6"}));
  // B shows the parts it already holds. The list ends at 5/6 because the sixth part completes the
  // image, leaving nothing more to wait for.
  EXPECT_EQ(shown(*b, "正在接收图片"),
            (std::vector<std::string>{"正在接收图片 1/6", "正在接收图片 2/6", "正在接收图片 3/6", "正在接收图片 4/6",
                                      "正在接收图片 5/6"}));
  // The progress stays up between the transfer's passes: "已连接" only once it has ended.
  auto between = [](SimDevice& d, const std::string& prefix) {
    // One local copy, because the forward and reverse iterators below must all belong to the same
    // vector.
    const auto states = d.states();
    auto first =
        std::find_if(states.begin(), states.end(), [&](const std::string& t) { return t.starts_with(prefix); });
    auto last =
        std::find_if(states.rbegin(), states.rend(), [&](const std::string& t) { return t.starts_with(prefix); });
    // With no match, `first` is the end while `last.base()` is the beginning, and that reversed
    // pair is not a valid range to build a vector from.
    if (first == states.end()) return std::vector<std::string>{};
    // `last.base()` points one past the last match, so the range includes both ends. For the
    // states "已连接", "正在上传 1/6", "已连接", "正在上传 2/6", "已连接" it yields the middle three, and the count
    // of "已连接" below would be 1, a failure.
    return std::vector<std::string>(first, last.base());
  };
  for (SimDevice* d : {a.get(), b.get()}) {
    const std::string prefix = d == a.get() ? "正在上传" : "正在接收图片";
    const auto run = between(*d, prefix);
    EXPECT_EQ(std::count(run.begin(), run.end(), "已连接"), 0) << d->name << ": " << json(run).dump();
  }
}

TEST_F(SyncService, TheSameTextCopiedOnBothDevicesIsOneEventAndNoWrite) {
  auto a = device("A 的电脑");
  auto b = device("B 的电脑");
  join(*a);
  join(*b);
  wait_connected(*a);
  wait_connected(*b);
  control_.clear_log();
  const std::string text = "两边都复制了 " + clipboard_core::new_uuid_v4();
  // The two copies follow each other with no wait between them. The two publishes expected below
  // depend on B copying before A's event has reached it.
  auto on_a = a->copy_text(text);
  auto on_b = b->copy_text(text);
  ASSERT_TRUE(on_a && on_b);
  // The device whose publish is answered as a duplicate must empty its outbox as well; otherwise
  // it would keep sending the same text.
  ASSERT_TRUE(eventually([&] { return a->outbox_empty() && b->outbox_empty(); }));
  // Both answered; one of them is the event, the other its duplicate.
  auto published = requests(control_, "publish");
  ASSERT_EQ(published.size(), 2u);
  std::size_t events = 0;
  // A reply without the "duplicate" member counts as a duplicate, so only an explicit false adds
  // an event. Replies of false and true give 1.
  for (const auto& p : published) events += p["reply"].value("duplicate", true) ? 0 : 1;
  EXPECT_EQ(events, 1u);
  // Let both devices handle the feed a few more passes: nothing is written twice.
  const auto passes = requests(control_, "recent").size();
  // The log mixes the "recent" requests of both devices, so the six further ones are a total for
  // the two, not six each.
  ASSERT_TRUE(eventually([&] { return requests(control_, "recent").size() >= passes + 6; }));
  EXPECT_EQ(a->pasteboard_writes(), 0u);
  EXPECT_EQ(b->pasteboard_writes(), 0u);
  EXPECT_EQ(a->records().size(), 1u);
  EXPECT_EQ(b->records().size(), 1u);
}

// X, Y, then X again: the last copy is a new event, and the other device's newest record and
// clipboard follow it.
TEST_F(SyncService, AContentCopiedAgainAfterAnotherReachesTheOtherDeviceAgain) {
  std::unique_ptr<SimDevice> a, b;
  // A fatal assertion inside a helper only returns from that helper. The wrapper makes it end this
  // test too, before `a` or `b` is used half set up.
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  const std::string x = "先复制的 " + clipboard_core::new_uuid_v4();
  const std::string y = "后复制的 " + clipboard_core::new_uuid_v4();
  for (const std::string& text : {x, y, x}) {
    auto copied = a->copy_text(text);
    ASSERT_TRUE(copied) << copied.message();
    ASSERT_TRUE(eventually([&] { return a->outbox_empty(); })) << a->status().dump();
    // Each text must reach B's pasteboard before the next is copied. In the third round the wait
    // for X cannot be met by what the first round left, because the second put Y there.
    ASSERT_TRUE(eventually([&] { return b->pasted_text() == text; }))
        << b->status().dump() << ", " << requests(control_, "publish").size() << " published";
  }
  auto published = requests(control_, "publish");
  ASSERT_EQ(published.size(), 3u);
  // The default of true makes a reply without the member fail. For the third publish, false shows
  // that having sent X before does not make the new copy a duplicate, since Y came between.
  for (const auto& p : published) EXPECT_EQ(p["reply"].value("duplicate", true), false) << p.dump();
  auto records = b->records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].text, x);
}

TEST_F(SyncService, APublishWhoseReplyIsLostIsSentAgainWithoutASecondEvent) {
  // A's requests give up after 3 seconds while the fault below holds the reply for 5, so A loses
  // the reply. B keeps the normal limit.
  auto a = device("A 的电脑", Millis(3'000));
  auto b = device("B 的电脑");
  join(*a);
  join(*b);
  wait_connected(*a);
  wait_connected(*b);
  // The rule matches one "publish" only: the retry is answered without delay, and the devices'
  // other requests are untouched.
  control_.add_fault({{"path", kRpc}, {"action", "publish"}, {"delayMs", 5'000}, {"count", 1}});
  const std::string text = "回复丢失的上传 " + clipboard_core::new_uuid_v4();
  auto copied = a->copy_text(text);
  ASSERT_TRUE(copied);
  ASSERT_TRUE(eventually([&] { return a->status()["lastError"] == "无法连接同步服务"; })) << a->status().dump();
  EXPECT_EQ(a->status()["state"], "同步暂停，正在重试");
  ASSERT_TRUE(eventually([&] { return a->outbox_empty(); })) << a->status().dump();
  ASSERT_TRUE(eventually([&] { return b->record_with_fingerprint(copied->fingerprint).has_value(); }));
  auto published = requests(control_, "publish");
  ASSERT_EQ(published.size(), 2u);
  // The retry carries the id of the first attempt, so it repeats the same event. A new id would
  // make it look like another copy.
  EXPECT_EQ(published[0]["request"]["p_data"]["id"], published[1]["request"]["p_data"]["id"]);
  EXPECT_EQ(b->records().size(), 1u);
}

TEST_F(SyncService, AStagedPartWhoseConnectionDroppedIsSentAgain) {
  auto a = device("A 的电脑");
  join(*a);
  wait_connected(*a);
  control_.clear_log();
  auto copied = a->copy_text(std::string(800'000, 'm') + clipboard_core::new_uuid_v4());
  ASSERT_TRUE(copied);
  // The next "stage" (part 1) is cut off before its reply, and so is the one resend of the
  // HTTP client on a reused connection.
  ASSERT_TRUE(eventually([&] { return requests(control_, "stage").size() >= 1; }));
  // The count must cover both the request and the client's automatic resend. With a count of 1 the
  // resend would succeed, and the pass would never report the lost connection.
  control_.add_fault({{"path", kRpc}, {"action", "stage"}, {"close", true}, {"count", 2}});
  ASSERT_TRUE(eventually([&] { return a->saw("无法连接同步服务"); })) << a->status().dump();
  ASSERT_TRUE(eventually([&] { return a->outbox_empty(); })) << a->status().dump();
  // The next pass sends part 1 again with the same data, then part 2.
  std::vector<int> parts;
  std::set<std::string> part_1;
  for (const auto& s : requests(control_, "stage")) {
    const auto& data = s["request"]["body"]["p_data"];
    parts.push_back(data["part"]);
    // The log holds long data as a digest, so the sends are compared by sha256. Three identical
    // sends leave one entry in the set; data that differed between attempts would leave more.
    if (data["part"] == 1) part_1.insert(data["data"]["sha256"].get<std::string>());
  }
  // Part 0 goes through before the fault is set, part 1 is cut off twice and then succeeds, and
  // part 2 follows. Cut-off requests are logged too, hence three 1s, and part 0 is not sent again.
  EXPECT_EQ(parts, (std::vector<int>{0, 1, 1, 1, 2}));
  EXPECT_EQ(part_1.size(), 1u);
  EXPECT_EQ(requests(control_, "commit").size(), 1u);
}

// C joins only after `history_of` has moved the service clock on by 600,000 ms, so the older
// events must come from the requested download and not from the recent window.
TEST_F(SyncService, AHistoryDownloadOnANewDeviceStoresEverythingAndWritesNothing) {
  auto a = device("A 的电脑");
  std::vector<std::string> fingerprints;
  std::string image;
  const std::set<std::string> both{"工作", "生活"};
  // After the texts: an image, three favourites and two groups.
  auto more = [&](const std::vector<std::string>& texts) {
    auto copied = a->copy(SimDevice::noise_image(300, 200, 3, a->name));
    ASSERT_TRUE(copied) << copied.message();
    image = copied->fingerprint;
    // The image must be uploaded before `more` returns, because `history_of` moves the clock
    // straight afterwards.
    ASSERT_TRUE(eventually([&] { return a->outbox_empty(); })) << a->status().dump();
    const std::string scope = a->scope();
    a->with_store([&](clipboard_store::Store& store) {
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.favorite(*store.id_for_fingerprint(texts[i]), true));
      ASSERT_TRUE(store.create_group("工作", {*store.id_for_fingerprint(texts[3])}));
      ASSERT_TRUE(store.create_group("生活", {*store.id_for_fingerprint(image)}));
    });
    // The favourites and groups were changed directly in the store, so the sync loop is woken to
    // send them.
    cloud::wake(a->app);
    ASSERT_TRUE(eventually([&] {
      // Starts as true so that the poll goes on unless the store has actually answered that
      // nothing is pending.
      bool pending = true;
      a->with_store([&](clipboard_store::Store& store) { pending = *store.shared_has_pending(scope); });
      return !pending;
    })) << a->status().dump();
  };
  // `fingerprints` is declared beforehand because the macro runs its statement in a block of its
  // own, and a variable declared inside would be gone afterwards.
  ASSERT_NO_FATAL_FAILURE(fingerprints = history_of(*a, 45, more));
  auto c = device("C 的电脑");
  join(*c);
  wait_connected(*c);
  ASSERT_EQ(c->call("cloud_download_history").text(), "null");
  ASSERT_TRUE(eventually([&] { return c->status()["historyDownloading"] == false; })) << c->status().dump();
  for (const auto& fingerprint : fingerprints) EXPECT_TRUE(c->record_with_fingerprint(fingerprint)) << fingerprint;
  ASSERT_TRUE(c->record_with_fingerprint(image));
  EXPECT_EQ(c->record_with_fingerprint(image)->kind, "image");
  // The 45 texts and the image make 46 records; the exact count also rules out an item stored
  // twice.
  EXPECT_EQ(c->records().size(), fingerprints.size() + 1);
  auto favourites = [&] {
    std::size_t n = 0;
    for (const auto& fp : fingerprints) {
      auto item = c->record_with_fingerprint(fp);
      n += item && item->favorite ? 1 : 0;
    }
    return n;
  };
  auto groups = [&] {
    std::set<std::string> names;
    c->with_store([&](clipboard_store::Store& store) {
      auto all = store.groups();
      if (all) {
        for (const auto& g : *all) names.insert(g.name);
      }
    });
    return names;
  };
  // Favourites and groups are polled for, since the end of the history download does not by itself
  // show that they have arrived.
  EXPECT_TRUE(eventually([&] { return favourites() == 3u && groups() == both; })) << favourites();
  EXPECT_EQ(c->pasteboard_writes(), 0u);
  EXPECT_EQ(c->status()["historyError"], nullptr);
  // A fresh account's feed: the 45 texts and the image are cursors 1 to 46.
  EXPECT_EQ(c->sync_value("cursor:" + c->scope()), "46");
}

TEST_F(SyncService, AHistoryEventThatDoesNotOpenIsSkippedAndTheOthersAreStored) {
  auto a = device("A 的电脑");
  std::vector<std::string> fingerprints;
  ASSERT_NO_FATAL_FAILURE(fingerprints = history_of(*a, 20));
  auto c = device("C 的电脑");
  join(*c);
  wait_connected(*c);
  // Both devices' passes wait while the fault is set, so the download's first pull is the one
  // it alters (the pairing view holds the loop).
  for (SimDevice* d : {a.get(), c.get()}) {
    d->cloud().pairing_activity.store(1);
    // Taking the lock waits for a pass under way to end. It is released at the end of each turn of
    // the loop, and from then on the activity flag keeps the passes idle. A is held as well
    // because its own pull could use up the single fault.
    auto turn_ended = d->cloud().runtime.lock();
  }
  // The ninth event of the first batch arrives altered.
  control_.add_fault(
      {{"path", kRpc},
       {"action", "pull"},
       {"count", 1},
       {"patch",
        json::array({{{"op", "replace"},
                      {"path", "/events/8/inline"},
                      {"value", R"({"v":1,"nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AAAAAAAAAAAAAAAAAAAAAA=="})"}}})}});
  // The download is requested while C is still held, so it is already waiting when C's first pass
  // after the release begins.
  ASSERT_EQ(c->call("cloud_download_history").text(), "null");
  c->cloud().pairing_activity.store(0);
  cloud::wake(c->app);
  // An empty rule list means the altered reply has been handed out. Only then may A resume, or it
  // could take that reply in C's place.
  ASSERT_TRUE(eventually(
      [&] { return requests(control_, "pull").size() > 0 && control_.request("GET", "/faults")["rules"].empty(); }));
  a->cloud().pairing_activity.store(0);
  ASSERT_TRUE(eventually([&] { return c->status()["historyDownloading"] == false; })) << c->status().dump();
  std::size_t stored = 0;
  for (const auto& fingerprint : fingerprints) stored += c->record_with_fingerprint(fingerprint) ? 1 : 0;
  // One altered event out of 20 leaves 19 stored, so the failure neither stops the batch nor loses
  // the events after it.
  EXPECT_EQ(stored, 19u);
  std::size_t skipped = 0;
  const std::string scope = c->scope();
  const auto published = requests(control_, "publish");
  c->with_store([&](clipboard_store::Store& store) {
    for (const auto& p : published) {
      const std::string id = p["request"]["p_data"]["id"];
      auto marker = store.sync_value("event:" + scope + ":" + id);
      // The three checks are in order: the store call succeeded, a marker exists, and its text is
      // the one for an event that could not be opened.
      if (marker && *marker && **marker == "skipped:invalid") ++skipped;
    }
  });
  EXPECT_EQ(skipped, 1u);
  // A second download takes the skipped event up again.
  ASSERT_EQ(c->call("cloud_download_history").text(), "null");
  ASSERT_TRUE(eventually([&] { return c->status()["historyDownloading"] == false; }));
  // The fault is spent, so the event now arrives intact and brings the 19 records to 20; the
  // "skipped:invalid" marker does not bar it from being stored.
  ASSERT_TRUE(eventually([&] { return c->records().size() == 20u; })) << c->status().dump();
}

}  // namespace
}  // namespace cloud
