// Lies of the development service about whose account a device works in and how far it has
// read (its fault rules): a token minted for another account, and an origin cursor far ahead.
// Each lie is refused or undone, and the device's copies and origins go where they belong.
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

const char* const kFarAhead = "999999999999";

class LyingAccount : public SyncService {
 protected:
  static std::string owner(SimDevice& d) {
    auto runtime = d.cloud().runtime.lock();
    return (*runtime)->secrets.owner;
  }
  // The capture cursor of the device's account, asked with the device's own token.
  static std::string capture_head(SimDevice& d) {
    auto runtime = d.cloud().runtime.lock();
    auto reply = (*runtime)->rpc("head", WipingJson::object());
    if (!reply) return reply.message();
    const WipedString* cursor = text_member(*reply, "cursor");
    return cursor ? std::string(cursor->begin(), cursor->end()) : "";
  }
  static std::optional<std::string> origin_cursor(SimDevice& d) { return d.sync_value("origin-cursor:" + d.scope()); }
  // `d` holds the capture origin that the pulls brought for `fingerprint`.
  static bool has_origin(SimDevice& d, const std::string& fingerprint) {
    return d.sync_value("origin:" + d.scope() + ":" + fingerprint).has_value();
  }
  // `sentence` ended one of the device's passes or its last heartbeat, whichever asked for the token.
  static bool told(SimDevice& d, const std::string& sentence) {
    return d.saw(sentence) || json::parse(d.call("cloud_devices").text())["error"] == sentence;
  }
  // The next pull reply, whoever asks, claims the origin cursor far ahead.
  void lie_about_the_origin_cursor() {
    control_.add_fault(
        {{"path", kSyncRpc},
         {"action", "pull"},
         {"count", 1},
         {"patch", json::array({{{"op", "replace"}, {"path", "/originThrough"}, {"value", kFarAhead}}})}});
  }
};

TEST_F(LyingAccount, ATokenForAnotherAccountIsRefusedAndNothingIsPublishedUnderIt) {
  auto a = device("A 的电脑");
  ASSERT_NO_FATAL_FAILURE(join(*a));
  ASSERT_NO_FATAL_FAILURE(wait_connected(*a));
  fresh_account();
  auto b = device("B 的电脑");
  ASSERT_NO_FATAL_FAILURE(join(*b));
  ASSERT_NO_FATAL_FAILURE(wait_connected(*b));
  hold(*a);
  hold(*b);
  const auto exp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3'600;
  const json minted = control_.request("POST", "/jwt", {{"sub", owner(*a)}, {"role", "authenticated"}, {"exp", exp}});
  // B's cached token ends with a 401; the token reply after it is a valid one of A's account.
  control_.add_fault({{"path", kSyncRpc}, {"status", 401}, {"body", R"({"message":"JWT expired"})"}, {"count", 1}});
  control_.add_fault({{"path", "/neondb/auth/token"},
                      {"status", 200},
                      {"contentType", "application/json"},
                      {"body", json{{"token", minted["token"]}}.dump()},
                      {"count", 1}});
  auto copied = b->copy_text("只属于 B 的文字 " + clipboard_core::new_uuid_v4());
  ASSERT_TRUE(copied);
  release(*b);
  ASSERT_TRUE(eventually([&] { return faults_used() && b->outbox_empty(); })) << b->status().dump();
  // The copy went to B's own account, none to A's, and B said why it stopped.
  EXPECT_EQ(capture_head(*a), "0");
  EXPECT_EQ(capture_head(*b), "1");
  EXPECT_TRUE(told(*b, "登录已过期，请重新登录")) << b->status().dump();
  // A copy made after the lie is published under B's own token too.
  ASSERT_TRUE(b->copy_text("之后的文字 " + clipboard_core::new_uuid_v4()));
  ASSERT_TRUE(eventually([&] { return b->outbox_empty(); })) << b->status().dump();
  EXPECT_EQ(capture_head(*a), "0");
  EXPECT_EQ(capture_head(*b), "2");
}

TEST_F(LyingAccount, AnOriginCursorMovedByAReplyWithoutOriginsIsRefused) {
  std::unique_ptr<SimDevice> a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  hold(*a);
  hold(*b);
  const auto before = origin_cursor(*b);
  lie_about_the_origin_cursor();
  release(*b);
  ASSERT_TRUE(eventually([&] { return faults_used() && b->saw("云端返回了无效数据"); })) << b->status().dump();
  EXPECT_EQ(origin_cursor(*b), before);
  // The next copy on A brings its origin along to B.
  release(*a);
  auto copied = a->copy_text("来源照常到达 " + clipboard_core::new_uuid_v4());
  ASSERT_TRUE(copied);
  ASSERT_TRUE(eventually([&] { return has_origin(*b, copied->fingerprint); })) << b->status().dump();
}

TEST_F(LyingAccount, AHistoryDownloadReadsTheOriginsAgainFromTheStart) {
  std::unique_ptr<SimDevice> a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  hold(*b);
  auto first = a->copy_text("第一条 " + clipboard_core::new_uuid_v4());
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return a->outbox_empty(); })) << a->status().dump();
  hold(*a);
  // A reply that brings origins cannot be told from an honest one: B takes its cursor.
  lie_about_the_origin_cursor();
  release(*b);
  ASSERT_TRUE(eventually([&] { return faults_used() && has_origin(*b, first->fingerprint); })) << b->status().dump();
  EXPECT_EQ(origin_cursor(*b), kFarAhead);
  release(*a);
  auto second = a->copy_text("第二条 " + clipboard_core::new_uuid_v4());
  ASSERT_TRUE(second);
  ASSERT_TRUE(eventually([&] { return b->record_with_fingerprint(second->fingerprint).has_value(); }))
      << b->status().dump();
  EXPECT_FALSE(has_origin(*b, second->fingerprint));
  ASSERT_EQ(b->call("cloud_download_history").text(), "null");
  ASSERT_TRUE(eventually([&] { return b->status()["historyDownloading"] == false; })) << b->status().dump();
  EXPECT_TRUE(eventually([&] { return has_origin(*b, second->fingerprint); })) << b->status().dump();
  EXPECT_NE(origin_cursor(*b), kFarAhead);
}

}  // namespace
}  // namespace cloud
