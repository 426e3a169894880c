// Replies of the development service that nest one member 100,000 levels deep, sent by its fault
// rules in place of a real reply seen earlier: the device that reads one ends its pass with
// "云端返回了无效数据", runs on, and receives what the honest replies after it bring.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "sync_service_fixture.hpp"

namespace cloud {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::kMetadataRpc;
using testing::kSyncRpc;
using testing::SimDevice;
using testing::SyncService;

constexpr const char* kDevicesRpc = "/neondb/rest/v1/rpc/clipboard_devices_v2";
constexpr std::size_t kDepth = 100'000;

// The text of `reply` with the value at `at` replaced by kDepth nested arrays. Spliced in as
// text: the JSON library's writer recurses once per level and would overflow the stack here.
std::string deepened(json reply, const json::json_pointer& at) {
  const std::string marker = "\"deep-" + clipboard_core::new_uuid_v4() + "\"";
  reply[at] = json::parse(marker);
  std::string text = reply.dump();
  text.replace(text.find(marker), marker.size(), std::string(kDepth, '[') + std::string(kDepth, ']'));
  return text;
}

class LyingService : public SyncService {
 protected:
  // The last logged reply to `path` (and `action`) that holds a value at `at`.
  std::optional<json> real_reply(const std::string& path, const char* action, const json::json_pointer& at) {
    std::optional<json> found;
    for (const auto& entry : control_.log()) {
      if (entry["path"] != path || (action != nullptr && entry.value("action", "") != action)) continue;
      if (entry["status"] == 200 && entry["reply"].is_object() && entry["reply"].contains(at)) found = entry["reply"];
    }
    return found;
  }
};

TEST_F(LyingService, AMemberNested100000LevelsFailsThePassAndTheNextRepliesAreReceived) {
  struct Lie {
    const char* name;
    const char* path;
    const char* action;  // null: the path has no actions
    const char* member;  // where the real reply gets the deep value
    bool heartbeat;      // the sentence is the device list's, not the sync pass's
  };
  const Lie lies[] = {
      {"a device's profile", kDevicesRpc, nullptr, "/devices/0/profile", true},
      {"a member of a recent event", kSyncRpc, "recent", "/events/0/inline", false},
      {"an origin envelope", kSyncRpc, "pull", "/origins/0/envelope", false},
      {"a metadata envelope", kMetadataRpc, "pull", "/changes/0/envelope", false},
  };
  auto list_error = [](SimDevice& d) { return json::parse(d.call("cloud_devices").text())["error"]; };
  for (const Lie& lie : lies) {
    SCOPED_TRACE(lie.name);
    fresh_account();
    std::unique_ptr<SimDevice> a, b;
    ASSERT_NO_FATAL_FAILURE(pair(a, b));
    // A real reply of each kind: a copy on A that B receives, then a favourite on A.
    auto first = a->copy_text("诚实的文字 " + clipboard_core::new_uuid_v4());
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return b->record_with_fingerprint(first->fingerprint).has_value(); }))
        << b->status().dump();
    a->with_store([&](clipboard_store::Store& store) { ASSERT_TRUE(store.favorite(first->id, true)); });
    cloud::wake(a->app);
    ASSERT_TRUE(eventually([&] {
      auto held = b->record_with_fingerprint(first->fingerprint);
      return held && held->favorite;
    })) << b->status().dump();
    const json::json_pointer at(lie.member);
    const auto real = real_reply(lie.path, lie.action, at);
    ASSERT_TRUE(real) << "no real reply with " << lie.member;

    // A publishes a second copy while B waits; then B alone meets the lie on its next pass.
    hold(*b);
    auto second = a->copy_text("谎言之后的文字 " + clipboard_core::new_uuid_v4());
    ASSERT_TRUE(second);
    ASSERT_TRUE(eventually([&] { return a->outbox_empty(); })) << a->status().dump();
    hold(*a);
    json rule = {{"path", lie.path},
                 {"status", 200},
                 {"contentType", "application/json"},
                 {"body", deepened(*real, at)},
                 {"count", 1}};
    if (lie.action != nullptr) rule["action"] = lie.action;
    control_.add_fault(rule);
    release(*b);
    ASSERT_TRUE(eventually([&] { return faults_used(); })) << b->status().dump();
    EXPECT_TRUE(eventually([&] {
      return lie.heartbeat ? list_error(*b) == "云端返回了无效数据" : b->saw("云端返回了无效数据");
    })) << b->status().dump();
    release(*a);

    // B runs on: the second copy and a third one made after the lie arrive.
    ASSERT_TRUE(eventually([&] { return b->record_with_fingerprint(second->fingerprint).has_value(); }))
        << b->status().dump();
    auto third = a->copy_text("又一段诚实的文字 " + clipboard_core::new_uuid_v4());
    ASSERT_TRUE(third);
    ASSERT_TRUE(eventually([&] { return b->record_with_fingerprint(third->fingerprint).has_value(); }))
        << b->status().dump();
    EXPECT_TRUE(eventually([&] {
      return connected(*b) && b->status()["lastError"].is_null() && list_error(*b).is_null();
    })) << b->status().dump();
  }
}

}  // namespace
}  // namespace cloud
