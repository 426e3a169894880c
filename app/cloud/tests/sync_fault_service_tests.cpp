// Sync between simulated devices while the development service misbehaves (its fault rules and
// clock): each fault gives its sentence, and once it is lifted the devices hold the same records,
// none twice, with every outbox empty. Also what an upload or a part read does when it is cut
// short: sync turned off, a part answered but not kept, a part read that outlasts the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "sync_service_fixture.hpp"

namespace cloud {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::kMetadataRpc;
using testing::kSyncRpc;
using testing::requests;
using testing::SimDevice;
using testing::SyncService;

// A text of `chars` characters, unique by its tail: 800,000 make three parts once sealed.
std::string long_text(std::size_t chars) {
  const std::string tail = " " + clipboard_core::new_uuid_v4();
  return std::string(chars - tail.size(), 'm') + tail;
}

// The logged "stage" requests: the part each carried and the digest of its data.
std::vector<std::pair<int, std::string>> staged(testing::ControlApi& control) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& s : requests(control, "stage")) {
    const auto& data = s["request"]["body"]["p_data"];
    out.emplace_back(data["part"].get<int>(), data["data"]["sha256"].get<std::string>());
  }
  return out;
}

std::vector<int> indices(const std::vector<std::pair<int, std::string>>& parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.push_back(p.first);
  return out;
}

// The service's listener closed (connections refused) until end() or the end of the scope.
class Outage {
 public:
  explicit Outage(testing::ControlApi& control) : control_(control) {
    control_.request("POST", "/listener", {{"open", false}});
  }
  ~Outage() { end(); }
  Outage(const Outage&) = delete;
  Outage& operator=(const Outage&) = delete;
  void end() {
    if (ended_) return;
    ended_ = true;
    control_.request("POST", "/listener", {{"open", true}});
  }

 private:
  testing::ControlApi& control_;
  bool ended_ = false;
};

class SyncFaults : public SyncService {
 protected:
  // Both devices hold `fingerprint` once, nothing else twice, and nothing waits to be sent.
  void settled(SimDevice& a, SimDevice& b, const std::string& fingerprint) {
    for (SimDevice* d : {&a, &b}) d->call("cloud_sync_now");
    ASSERT_TRUE(eventually([&] { return b.record_with_fingerprint(fingerprint).has_value(); })) << b.status().dump();
    ASSERT_TRUE(eventually([&] { return a.outbox_empty() && b.outbox_empty(); }));
    for (SimDevice* d : {&a, &b}) {
      std::set<std::string> seen;
      for (const auto& item : d->records()) EXPECT_TRUE(seen.insert(item.fingerprint).second) << d->name;
      EXPECT_TRUE(seen.contains(fingerprint)) << d->name;
    }
  }
  std::size_t sessions() { return control_.logged("/get-session"); }
};

TEST_F(SyncFaults, FaultsOnTheReadsOfBGiveTheirSentenceAndSyncRecoversOnceLifted) {
  // A JSON reply one byte over 1 MiB: {"data":"aaa…"} and a blank.
  const std::string over = R"({"data":")" + std::string(kReplyLimit - 11, 'a') + "\"} ";
  const json busy = R"({"message":"busy"})";
  const struct {
    const char* name;
    json rule;
    bool part_read;  // set once B has read the first part of a three-part text
    std::string sentence;
    bool new_token;  // the token is dropped: the next request asks for a session and a token
  } cases[] = {
      {"503 on recent",
       {{"path", kSyncRpc}, {"action", "recent"}, {"status", 503}, {"body", busy.dump()}},
       false,
       "云端请求失败（HTTP 503），请检查登录状态或稍后重试",
       false},
      {"a pull reply of 1,048,577 bytes",
       {{"path", kSyncRpc}, {"action", "pull"}, {"status", 200}, {"body", over}, {"contentType", "application/json"}},
       false,
       "云端响应超过限制",
       false},
      {"401 on the metadata pull",
       {{"path", kMetadataRpc},
        {"action", "pull"},
        {"status", 401},
        {"body", R"({"message":"JWT expired"})"},
        {"count", 1}},
       false,
       "云端请求失败（HTTP 401），请检查登录状态或稍后重试",
       true},
      {"503 on a part read",
       {{"path", kSyncRpc}, {"action", "part"}, {"status", 503}, {"body", busy.dump()}},
       true,
       "云端读取失败（HTTP 503）",
       false},
      {"401 on a part read",
       {{"path", kSyncRpc},
        {"action", "part"},
        {"status", 401},
        {"body", R"({"message":"JWT expired"})"},
        {"count", 1}},
       true,
       "云端读取失败（HTTP 401）",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_account();
    std::unique_ptr<SimDevice> a, b;
    ASSERT_NO_FATAL_FAILURE(pair(a, b));
    // B alone meets a fault of its own reads: A waits with its copy until it is lifted.
    if (!c.part_read) {
      hold(*a);
      control_.add_fault(c.rule);
    }
    auto copied = a->copy_text(c.part_read ? long_text(800'000) : "故障期间复制 " + clipboard_core::new_uuid_v4());
    ASSERT_TRUE(copied);
    if (c.part_read) {
      ASSERT_TRUE(eventually([&] { return a_part_was_read(); })) << b->status().dump();
      control_.add_fault(c.rule);
    }
    ASSERT_TRUE(eventually([&] { return b->saw(c.sentence); })) << b->status().dump();
    const std::size_t before = sessions();
    control_.clear_faults();
    release(*a);
    ASSERT_NO_FATAL_FAILURE(settled(*a, *b, copied->fingerprint));
    if (c.new_token) {
      EXPECT_GT(sessions(), before);
    }
    if (c.part_read) {
      // The parts read before the fault are kept: each part is read once with success.
      const std::string id = only_event_id();
      std::vector<int> read;
      for (const auto& p : requests(control_, "part")) {
        if (p["status"] == 200 && p["request"]["p_data"]["id"] == id) read.push_back(p["request"]["p_data"]["part"]);
      }
      EXPECT_EQ(read, (std::vector<int>{0, 1, 2}));
    }
  }
}

TEST_F(SyncFaults, AStagedPartAnsweredButNotKeptFailsTheCommitAndTheUploadStartsOver) {
  std::unique_ptr<SimDevice> a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  auto copied = a->copy_text(long_text(800'000));
  ASSERT_TRUE(copied);
  ASSERT_TRUE(eventually([&] { return staged(control_).size() == 2; })) << a->status().dump();
  // The stage of part 2 is answered as if stored, but never reaches the database.
  control_.add_fault({{"path", kSyncRpc},
                      {"action", "stage"},
                      {"status", 200},
                      {"body", R"({"duplicate":false,"deleted":false})"},
                      {"contentType", "application/json"},
                      {"count", 1}});
  ASSERT_TRUE(eventually([&] { return a->saw("云端请求失败（HTTP 409），请检查登录状态或稍后重试"); }))
      << a->status().dump();
  ASSERT_NO_FATAL_FAILURE(settled(*a, *b, copied->fingerprint));
  // Parts 0 to 2 again, with the same data.
  auto parts = staged(control_);
  EXPECT_EQ(indices(parts), (std::vector<int>{0, 1, 2, 0, 1, 2}));
  ASSERT_EQ(parts.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(parts[i].second, parts[i + 3].second) << i;
  EXPECT_EQ(requests(control_, "commit").size(), 2u);
}

TEST_F(SyncFaults, SyncTurnedOffWhilePart2IsInFlightSendsPart2NextAndARestartStartsAgainAtPart0) {
  auto a = device("A 的电脑");
  ASSERT_NO_FATAL_FAILURE(join(*a));
  ASSERT_NO_FATAL_FAILURE(wait_connected(*a));
  control_.clear_log();
  // A text with an HTML format: six parts.
  auto item = clipboard_core::ClipboardItem::with_formats(
      clipboard_core::ClipboardItem::from_text(long_text(1'000'000), "编辑器", "editor", a->name),
      {{"HTML Format", clipboard_core::Bytes(800'000, 'h')}});
  auto copied = a->copy(item);
  ASSERT_TRUE(copied) << copied.message();
  ASSERT_TRUE(eventually([&] { return staged(control_).size() == 2; })) << a->status().dump();
  control_.add_fault({{"path", kSyncRpc}, {"action", "stage"}, {"delayMs", 2'000}, {"count", 1}});
  ASSERT_TRUE(eventually([&] { return a->status()["state"] == "正在上传 3/6"; })) << a->status().dump();
  // The upload's part 2 has reached the service whole once its delay rule is taken.
  ASSERT_TRUE(eventually([&] { return control_.request("GET", "/faults")["rules"].empty(); }));
  ASSERT_EQ(a->call("cloud_disable", {{"logout", false}}).text(), "null");
  ASSERT_TRUE(eventually([&] { return a->saw("同步已关闭"); })) << a->status().dump();
  // Turning sync off abandons the request; the service still takes part 2 once its delay ends.
  EXPECT_TRUE(eventually([&] { return staged(control_).size() == 3u; }));
  EXPECT_FALSE(a->outbox_empty());

  // On again in the same process: part 2 once more with the same data.
  auto key = a->enable(key_);
  ASSERT_TRUE(key) << key.message();
  ASSERT_TRUE(eventually([&] { return staged(control_).size() >= 5; })) << a->status().dump();
  auto parts = staged(control_);
  EXPECT_EQ(indices(parts), (std::vector<int>{0, 1, 2, 2, 3}));
  EXPECT_EQ(parts[2].second, parts[3].second);

  // Restarted: the progress is gone, the sealed text is kept, so part 0 comes next with the
  // same data as before.
  a = SimDevice::restart(std::move(a));
  const std::size_t before = staged(control_).size();
  auto started = a->start();
  ASSERT_TRUE(started) << started.message();
  ASSERT_TRUE(eventually([&] { return a->outbox_empty(); })) << a->status().dump();
  parts = staged(control_);
  const std::vector<std::pair<int, std::string>> again(parts.begin() + static_cast<std::ptrdiff_t>(before),
                                                       parts.end());
  EXPECT_EQ(indices(again), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (const auto& [index, data] : again) {
    for (std::size_t i = 0; i < before; ++i) {
      if (parts[i].first == index) {
        EXPECT_EQ(parts[i].second, data) << "part " << index;
      }
    }
  }
  EXPECT_EQ(requests(control_, "commit").size(), 1u);
}

TEST_F(SyncFaults, AHistoryBatchEndsAtAFailedPartReadAndTheNextPassContinuesThere) {
  auto a = device("A 的电脑");
  std::vector<std::string> fingerprints;
  ASSERT_NO_FATAL_FAILURE(fingerprints = history_of(*a, 20));
  auto c = device("C 的电脑");
  ASSERT_NO_FATAL_FAILURE(join(*c));
  ASSERT_NO_FATAL_FAILURE(wait_connected(*c));
  hold(*a);
  hold(*c);
  control_.clear_log();
  // The seventh event of the first batch comes without its inline text, and its part read fails once.
  control_.add_fault({{"path", kSyncRpc},
                      {"action", "pull"},
                      {"count", 1},
                      {"patch", json::array({{{"op", "remove"}, {"path", "/events/6/inline"}}})}});
  control_.add_fault({{"path", kSyncRpc}, {"action", "part"}, {"status", 503}, {"count", 1}});
  ASSERT_EQ(c->call("cloud_download_history").text(), "null");
  release(*c);
  ASSERT_TRUE(eventually([&] { return c->saw("云端请求失败（HTTP 503），请检查登录状态或稍后重试"); }))
      << c->status().dump();
  EXPECT_EQ(c->records().size(), 6u);
  ASSERT_TRUE(eventually([&] { return c->status()["historyDownloading"] == false; })) << c->status().dump();
  for (const auto& fingerprint : fingerprints) EXPECT_TRUE(c->record_with_fingerprint(fingerprint)) << fingerprint;
  EXPECT_EQ(c->records().size(), 20u);
  // The pass after the failure asks for the events after the sixth.
  std::vector<std::string> afters;
  for (const auto& p : requests(control_, "pull")) afters.push_back(p["request"]["p_data"]["after"]);
  ASSERT_GE(afters.size(), 2u);
  EXPECT_EQ(afters[0], "0");
  EXPECT_EQ(afters[1], "6");
  EXPECT_EQ(c->pasteboard_writes(), 0u);
  release(*a);
}

// The history download then reads the image's six parts in one pass and fingerprints it as A did.
TEST_F(SyncFaults, AHeldImageWhoseNextPartOutlastsTheWindowIsSkippedAndAHistoryDownloadStoresIt) {
  std::unique_ptr<SimDevice> a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  auto copied = a->copy(testing::six_part_image(*a, 13));
  ASSERT_TRUE(copied) << copied.message();
  ASSERT_TRUE(eventually([&] { return a_part_was_read(); }, std::chrono::seconds(120))) << b->status().dump();
  hold(*b);
  const std::string event_id = only_event_id();
  std::int64_t committed = 0;
  for (const auto& r : requests(control_, "recent")) {
    for (const auto& e : r["reply"].value("events", json::array())) {
      if (e["id"] == event_id) committed = e["committedAt"];
    }
  }
  ASSERT_GT(committed, 0);
  // The service's clock 0.2 s before the event leaves the window, and the next part takes 1 s.
  control_.add_fault({{"path", kSyncRpc}, {"action", "part"}, {"delayMs", 1'000}, {"count", 1}});
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  control_.request("POST", "/clock", {{"offsetMs", committed + 300'000 - 200 - now}});
  release(*b);
  ASSERT_TRUE(eventually([&] { return marker(*b, event_id).has_value(); })) << b->status().dump();
  EXPECT_EQ(marker(*b, event_id), "skipped:expired-window");
  EXPECT_FALSE(b->record_with_fingerprint(copied->fingerprint));
  EXPECT_LT(testing::part_reads(control_, event_id).size(), 6u);  // never read to its end
  EXPECT_EQ(b->ocr_wakes->load(), 0);

  ASSERT_EQ(b->call("cloud_download_history").text(), "null");
  ASSERT_TRUE(eventually([&] { return b->status()["historyDownloading"] == false; })) << b->status().dump();
  auto stored = b->record_with_fingerprint(copied->fingerprint);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, "cloud-" + event_id);
  EXPECT_EQ(stored->image, copied->image);
  hold(*b);
  EXPECT_GE(b->ocr_wakes->load(), 1);
  EXPECT_EQ(b->pasteboard_writes(), 0u);
}

TEST_F(SyncFaults, AutomaticReceivingSwitchedOnWhileBReadsAnItemTakesTheHeadAsItsFloor) {
  std::unique_ptr<SimDevice> a, b;
  a = device("A 的电脑");
  b = device("B 的电脑");
  {
    auto inner = b->state->inner->lock();
    (*inner)->settings.auto_receive_clipboard = false;
  }
  ASSERT_NO_FATAL_FAILURE(join(*a));
  ASSERT_NO_FATAL_FAILURE(join(*b));
  ASSERT_NO_FATAL_FAILURE(wait_connected(*a));
  ASSERT_NO_FATAL_FAILURE(wait_connected(*b));
  control_.clear_log();
  auto copied = a->copy_text(long_text(800'000));
  ASSERT_TRUE(copied);
  ASSERT_TRUE(eventually([&] { return a_part_was_read(); })) << b->status().dump();
  hold(*b);
  const std::size_t heads = requests(control_, "head").size();
  {
    auto inner = b->state->inner->lock();
    (*inner)->settings.auto_receive_clipboard = true;
  }
  release(*b);
  ASSERT_TRUE(eventually([&] { return b->record_with_fingerprint(copied->fingerprint).has_value(); }))
      << b->status().dump();
  hold(*b);  // the pass that stored it has ended
  // The floor moved up to the head before anything was received: stored, not written.
  EXPECT_GT(requests(control_, "head").size(), heads);
  EXPECT_EQ(b->pasteboard_writes(), 0u);
  EXPECT_EQ(b->pasted_text(), "");
}

TEST_F(SyncFaults, WhileTheServiceIsStoppedEachStepSaysWhatFailedAndSyncRecoversWhenItIsBack) {
  std::unique_ptr<SimDevice> a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  Outage outage(control_);
  auto copied = a->copy_text("服务停止时复制 " + clipboard_core::new_uuid_v4());
  ASSERT_TRUE(copied);
  for (SimDevice* d : {a.get(), b.get()}) {
    // The metadata step comes first in a caught-up pass; the next pass asks for the head.
    ASSERT_TRUE(eventually([&] { return d->saw("无法同步收藏与分组"); })) << d->name << ": " << d->status().dump();
    ASSERT_TRUE(eventually([&] { return d->saw("无法连接同步服务") || d->saw("无法连接登录服务"); }))
        << d->name << ": " << d->status().dump();
    EXPECT_EQ(d->status()["state"], "同步暂停，正在重试") << d->name;
    EXPECT_TRUE(eventually([&] {
      return json::parse(d->call("cloud_devices").text())["error"] == "无法更新云端设备列表";
    })) << d->name;
  }
  EXPECT_FALSE(a->outbox_empty());
  outage.end();
  ASSERT_NO_FATAL_FAILURE(settled(*a, *b, copied->fingerprint));
  EXPECT_TRUE(eventually([&] { return json::parse(b->call("cloud_devices").text())["error"].is_null(); }));
  EXPECT_EQ(requests(control_, "publish").size(), 1u);
}

// Every copy during an outage wakes the loop into a pass that fails; those failures must not
// raise the back-off, or the copies wait up to a minute after the service is back.
TEST_F(SyncFaults, CopiesMadeDuringAnOutageReachTheOtherDeviceSoonAfterItEnds) {
  std::unique_ptr<SimDevice> a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  Outage outage(control_);
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) {
    const std::size_t failed = a->sentences().size();
    texts.push_back("断网时复制的第 " + std::to_string(i + 1) + " 条 " + clipboard_core::new_uuid_v4());
    ASSERT_TRUE(a->copy_text(texts.back()));
    // The copy's wake-up ran a pass, and it failed.
    ASSERT_TRUE(eventually([&] { return a->sentences().size() > failed; })) << a->status().dump();
  }
  outage.end();
  const auto back = std::chrono::steady_clock::now();
  const auto on_b = [&] {
    std::vector<std::string> seen;
    for (const auto& record : b->records()) {
      if (std::find(texts.begin(), texts.end(), record.text) != texts.end()) seen.push_back(record.text);
    }
    return seen;
  };
  ASSERT_TRUE(eventually([&] { return on_b().size() == texts.size(); }, std::chrono::seconds(90)))
      << a->status().dump();
  // The heartbeat's 10 s retry bounds the wait for the first pass, and the eight uploads take a
  // pass each; eight escalated failures would have held them for 64 s.
  EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(30))
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count()
      << " ms";
  // Each once, in the order copied (the history is newest first).
  EXPECT_EQ(on_b(), std::vector<std::string>(texts.rbegin(), texts.rend()));
}

}  // namespace
}  // namespace cloud
