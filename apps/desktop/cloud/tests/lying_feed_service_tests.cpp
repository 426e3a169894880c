// Live receiving between simulated devices while the development service's recent feed lies:
// B keeps receiving A's next copy.
#include <gtest/gtest.h>

#include <chrono>

#include "sync_service_fixture.hpp"

namespace cloud {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::kSyncRpc;
using testing::SimDevice;
using testing::SyncService;

class LyingFeed : public SyncService {};

TEST_F(LyingFeed, OneWrongServiceClockAfterAFailedPassDoesNotStopLiveReceiving) {
  std::unique_ptr<SimDevice> a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  hold(*a);
  hold(*b);
  // B's next pass fails; the one after restarts the window with a service clock a day ahead;
  // every later reply is honest.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  control_.add_fault({{"path", kSyncRpc}, {"action", "recent"}, {"count", 1}, {"status", 500}, {"body", "{}"}});
  control_.add_fault({{"path", kSyncRpc},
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
      << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - copied_at).count()
      << " ms: " << b->status().dump();
}

}  // namespace
}  // namespace cloud
