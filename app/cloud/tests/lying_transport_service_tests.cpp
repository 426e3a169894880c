// The engine against the development service while the service or the network lies: requests
// that hang (sync turned off and the device list must not wait for them), transfers that break
// or time out (the user reads the engine's own sentence), and a device list full of fresh faulty
// entries on every heartbeat (standard error stays short).
#include <gtest/gtest.h>

#include <string>

#include "sync_service_fixture.hpp"

namespace cloud {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::kSyncRpc;
using testing::SimDevice;
using testing::SyncService;

constexpr const char* kDevicesRpc = "/neondb/rest/v1/rpc/clipboard_devices_v2";
// Longer than any limit of the engine's requests but shorter than the client's total time-out
// of the devices below, so that only an abort ends the request before the service answers.
constexpr int kHang = 60'000;
constexpr Millis kPatientClient{90'000};

class LyingTransport : public SyncService {
 protected:
  // Adds `rule`; answers its id, which the service's log names once it has answered the request.
  std::string lie(const json& rule) { return control_.request("POST", "/faults", rule)["id"]; }
  // The service has answered (or closed) a request under the rule `id`.
  bool answered(const std::string& id) {
    for (const auto& entry : control_.log()) {
      if (entry.value("fault", "") == id) return true;
    }
    return false;
  }
  static json call(SimDevice& d, std::string_view command, const json& args = json::object()) {
    auto answer = d.call(command, args);
    EXPECT_FALSE(answer.is_error()) << command << ": " << answer.text();
    return answer.is_error() ? json() : json::parse(answer.text());
  }
};

TEST_F(LyingTransport, TurningSyncOffEndsTheRequestThatHangs) {
  const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"a sync pass's request", kSyncRpc},
      {"a heartbeat", kDevicesRpc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = device("A 的电脑", kPatientClient);
    ASSERT_NO_FATAL_FAILURE(join(*a));
    ASSERT_NO_FATAL_FAILURE(wait_connected(*a));
    const std::string hanging = lie({{"path", c.path}, {"delayMs", kHang}, {"count", 1}});
    ASSERT_TRUE(eventually([&] { return faults_used(); }));  // the request waits at the service
    EXPECT_TRUE(call(*a, "cloud_disable", {{"logout", false}}).is_null());
    EXPECT_FALSE(answered(hanging)) << "the call waited for the service's answer";
    const json status = call(*a, "cloud_status");
    EXPECT_EQ(status["state"], "同步已关闭");
    EXPECT_TRUE(status["lastError"].is_null()) << status.dump();
    EXPECT_FALSE(status["enabled"]);
  }
}

TEST_F(LyingTransport, TheDeviceListAnswersWhileAHeartbeatHangs) {
  auto a = device("A 的电脑", kPatientClient);
  ASSERT_NO_FATAL_FAILURE(join(*a));
  ASSERT_NO_FATAL_FAILURE(wait_connected(*a));
  ASSERT_TRUE(eventually([&] { return call(*a, "cloud_devices")["devices"].size() == 1; }));
  const std::string id = a->device_id();  // read under the runtime lock
  const std::string hanging = lie({{"path", kDevicesRpc}, {"delayMs", kHang}, {"count", 1}});
  ASSERT_TRUE(eventually([&] { return faults_used(); }));
  const json directory = call(*a, "cloud_devices");
  EXPECT_FALSE(answered(hanging)) << "the answer waited for the heartbeat";
  ASSERT_EQ(directory["devices"].size(), 1u) << directory.dump();
  EXPECT_EQ(directory["devices"][0]["id"], id);
  EXPECT_EQ(directory["local"]["id"], id);
  EXPECT_TRUE(directory["error"].is_null());
}

// Each fault hits B's next request of its kind (once, or until B reports it); A's copy arrives
// on B afterwards.
TEST_F(LyingTransport, BrokenTransfersReachTheStatusAsTheEnginesSentences) {
  const struct {
    const char* name;
    json rule;
    bool after_a_part;  // the fault waits until B has read a part of the copy
    const char* sentence;
  } cases[] = {
      {"a part read cut after its status line", {{"action", "part"}, {"dropAfterBytes", 5}}, true, "云端响应读取中断"},
      // Until lifted: libcurl sends a request again once when a kept connection closes unanswered.
      {"a part read closed before its status line", {{"action", "part"}, {"close", true}}, true, "无法连接云端服务"},
      {"a part read past its time limit", {{"action", "part"}, {"delayMs", 13'000}}, true, "云端请求超时"},
      {"a pass's request cut after its status line",
       {{"action", "recent"}, {"dropAfterBytes", 5}},
       false,
       "云端响应读取中断"},
  };
  std::unique_ptr<SimDevice> a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control_.clear_log();
    json rule = c.rule;
    rule["path"] = kSyncRpc;
    if (!rule.contains("close")) rule["count"] = 1;
    if (!c.after_a_part) lie(rule);
    auto copied = a->copy(testing::six_part_image(*a, seed++));
    ASSERT_TRUE(copied);
    if (c.after_a_part) {
      ASSERT_TRUE(eventually([&] { return a_part_was_read(); })) << b->status().dump();
      lie(rule);
    }
    ASSERT_TRUE(eventually([&] { return b->saw(c.sentence); })) << ::testing::PrintToString(b->sentences());
    control_.clear_faults();
    ASSERT_TRUE(eventually([&] { return b->record_with_fingerprint(copied->fingerprint).has_value(); }))
        << b->status().dump();
  }
}

// 12,000 entries under fresh ids on every heartbeat, none of which opens. The old engine wrote
// a line for each new id and remembered every one.
TEST_F(LyingTransport, FreshFaultyDevicesOnEveryHeartbeatKeepStandardErrorShort) {
  constexpr int kHeartbeats = 12;
  constexpr int kEntries = 12'000;
  auto a = device("A 的电脑");
  ASSERT_NO_FATAL_FAILURE(join(*a));
  ASSERT_NO_FATAL_FAILURE(wait_connected(*a));
  hold(*a);
  std::string first_id;
  for (int beat = 0; beat < kHeartbeats; ++beat) {
    json devices = json::array();
    for (int i = 0; i < kEntries; ++i) devices.push_back({{"id", clipboard_core::new_uuid_v4()}});
    if (first_id.empty()) first_id = devices[0]["id"];
    lie({{"path", kDevicesRpc},
         {"status", 200},
         {"contentType", "application/json"},
         {"body", json{{"devices", devices}}.dump()},
         {"count", 1}});
  }
  ::testing::internal::CaptureStderr();
  release(*a);
  const bool all_sent = eventually([&] { return faults_used(); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all_sent);
  std::size_t lines = 0;
  for (const char c : log) lines += c == '\n' ? 1 : 0;
  EXPECT_LE(lines, 100u) << log.substr(0, 2'000);
  EXPECT_EQ(log.find(first_id), std::string::npos);
  // Every heartbeat was read: the entries were left out, not the list refused.
  EXPECT_TRUE(call(*a, "cloud_devices")["error"].is_null());
  EXPECT_TRUE(a->status()["connected"]);
}

}  // namespace
}  // namespace cloud
