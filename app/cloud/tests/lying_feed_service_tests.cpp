// Live receiving between simulated devices while the development service's recent feed lies or
// holds content the receiver refuses: B keeps receiving A's next copy.
#include <gtest/gtest.h>

#include <chrono>

#include "sync_service_fixture.hpp"

namespace cloud {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::kSyncRpc;
using testing::requests;
using testing::SimDevice;
using testing::SyncService;

class LyingFeed : public SyncService {
 protected:
  // The main "recent" requests logged so far (a backfill request also names "before").
  std::size_t main_recent_requests() {
    std::size_t count = 0;
    for (const auto& r : requests(control_, "recent")) count += r["request"]["p_data"].contains("before") ? 0 : 1;
    return count;
  }
};

TEST_F(LyingFeed, OneWrongServiceClockAfterAFailedPassDoesNotStopLiveReceiving) {
  std::unique_ptr<SimDevice> a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  hold(*a);
  hold(*b);
  // B's next pass fails; the one after restarts the window with a service clock a day ahead;
  // every later reply is honest.
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  control_.add_fault({{"path", kSyncRpc}, {"action", "recent"}, {"count", 1}, {"status", 500}, {"body", "{}"}});
  control_.add_fault(
      {{"path", kSyncRpc},
       {"action", "recent"},
       {"count", 1},
       {"patch", json::array({{{"op", "replace"}, {"path", "/serverNow"}, {"value", now_ms + 86'400'000}}})}});
  release(*b);
  ASSERT_TRUE(eventually([&] { return faults_used(); })) << b->status().dump();
  release(*a);

  const std::string text = "时钟说谎之后的文字 " + clipboard_core::new_uuid_v4();
  const auto copied_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->copy_text(text));
  ASSERT_TRUE(eventually([&] { return b->pasted_text() == text; }, std::chrono::seconds(2)))
      << "after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - copied_at).count()
      << " ms: " << b->status().dump();
}

TEST_F(LyingFeed, ARefusedNewestContentIsSkippedAndTheNextCopyArrivesWithinTwoPasses) {
  std::unique_ptr<SimDevice> a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  // One byte over the receivers' text limit: A sends it (three parts once sealed), B refuses it.
  const std::string tail = " " + clipboard_core::new_uuid_v4();
  ASSERT_TRUE(a->copy_text(std::string(1'048'577 - tail.size(), 'r') + tail));
  ASSERT_TRUE(eventually([&] { return a->outbox_empty(); })) << a->status().dump();
  const std::string refused = only_event_id();
  ASSERT_TRUE(eventually([&] { return b->saw("不支持的同步内容"); })) << b->status().dump();

  // A's next copy is published while B waits; then only B's passes ask the recent feed.
  hold(*b);
  const std::string text = "拒收之后的文字 " + clipboard_core::new_uuid_v4();
  ASSERT_TRUE(a->copy_text(text));
  ASSERT_TRUE(eventually([&] { return a->outbox_empty(); })) << a->status().dump();
  hold(*a);
  const std::size_t before = main_recent_requests();
  release(*b);
  ASSERT_TRUE(eventually([&] { return b->pasted_text() == text; }, std::chrono::seconds(10))) << b->status().dump();
  EXPECT_LE(main_recent_requests() - before, 2u);
  EXPECT_EQ(marker(*b, refused), "skipped:invalid");

  // Later passes do not read the refused content again: each of its parts was read once.
  const std::size_t seen = main_recent_requests();
  ASSERT_TRUE(eventually([&] { return main_recent_requests() >= seen + 3; })) << b->status().dump();
  EXPECT_EQ(testing::part_reads(control_, refused), (std::vector<int>{0, 1, 2}));
  release(*a);
}

}  // namespace
}  // namespace cloud
