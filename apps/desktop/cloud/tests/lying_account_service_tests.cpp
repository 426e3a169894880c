// Lies of the development service about whose account a device works in (its fault rules): a
// token minted for another account is refused, and the device's copies go where they belong.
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
  // `sentence` ended one of the device's passes or its last heartbeat, whichever asked for the token.
  static bool told(SimDevice& d, const std::string& sentence) {
    return d.saw(sentence) || json::parse(d.call("cloud_devices").text())["error"] == sentence;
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
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count() + 3'600;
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

}  // namespace
}  // namespace cloud
