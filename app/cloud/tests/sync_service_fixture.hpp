// The fixture of the sync tests against the development service (scripts/with-cloud-service.sh):
// simulated devices of one fresh account, the control API, and helpers that hold a device's
// loop, read the request log by action and look at a device's markers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard_core/random.hpp"
#include "quill_nest_app/cloud.hpp"
#include "sim_device.hpp"

namespace cloud::testing {

inline constexpr const char* kSyncRpc = "/neondb/rest/v1/rpc/clipboard_sync_v3";
inline constexpr const char* kMetadataRpc = "/neondb/rest/v1/rpc/clipboard_metadata_v1";

inline std::string fresh_email() { return "s-" + clipboard_core::new_uuid_v4() + "@quillnest.test"; }

// Logged sync requests of `action`.
inline std::vector<nlohmann::json> requests(ControlApi& control, const std::string& action,
                                            const std::string& path = kSyncRpc) {
  std::vector<nlohmann::json> out;
  for (const auto& entry : control.log()) {
    if (entry["path"] == path && entry.value("action", "") == action) out.push_back(entry);
  }
  return out;
}

// The part numbers of the logged "part" reads of event `id`, in the order the service answered
// them. By id: a read that an earlier test abandoned may still be answered (late) into this log.
inline std::vector<int> part_reads(ControlApi& control, const std::string& id) {
  std::vector<int> out;
  for (const auto& p : requests(control, "part")) {
    if (p["request"]["p_data"]["id"] == id) out.push_back(p["request"]["p_data"]["part"]);
  }
  return out;
}

// A PNG of noise, over 1.5 MiB once normalised: six parts once sealed. `seed` makes it unique.
inline clipboard_core::ClipboardItem six_part_image(const SimDevice& d, unsigned seed) {
  return SimDevice::noise_image(670, 670, seed, d.name);
}

class SyncService : public ::testing::Test {
 protected:
  void SetUp() override {
    control_.clear_faults();
    control_.clear_log();
  }
  void TearDown() override {
    control_.clear_faults();
    control_.request("POST", "/clock", {{"offsetMs", 0}});
  }

  // `total`: the blocking client's limit per request, when a test needs it shorter.
  std::unique_ptr<SimDevice> device(const std::string& name, std::optional<Millis> total = std::nullopt) {
    auto made = std::make_unique<SimDevice>(name);
    if (total) made->engine->config.timeouts.total = *total;
    auto started = made->start();
    EXPECT_TRUE(started) << (started ? "" : started.message());
    return made;
  }
  // Signs `d` in to the test's account and turns sync on (with the account's key once one exists).
  void join(SimDevice& d) {
    auto signed_in = d.sign_in(control_, email_);
    ASSERT_TRUE(signed_in) << signed_in.message();
    auto key = d.enable(key_);
    ASSERT_TRUE(key) << key.message();
    key_ = *key;
  }
  // The device has finished a pass since it was enabled.
  static bool connected(SimDevice& d) { return d.status()["state"] == "已连接"; }
  void wait_connected(SimDevice& d) {
    ASSERT_TRUE(eventually([&] { return connected(d); })) << d.name << ": " << d.status().dump();
  }
  // A new account for each case of a table: its own key, its own feed.
  void fresh_account() {
    email_ = fresh_email();
    key_.clear();
  }
  // A and B of a fresh account, both connected; the log cleared.
  void pair(std::unique_ptr<SimDevice>& a, std::unique_ptr<SimDevice>& b) {
    a = device("A 的电脑");
    b = device("B 的电脑");
    ASSERT_NO_FATAL_FAILURE(join(*a));
    ASSERT_NO_FATAL_FAILURE(join(*b));
    ASSERT_NO_FATAL_FAILURE(wait_connected(*a));
    ASSERT_NO_FATAL_FAILURE(wait_connected(*b));
    control_.clear_log();
  }

  // The device's passes do nothing until release (the pairing view holds the loop); returns
  // once a pass under way has ended.
  static void hold(SimDevice& d) {
    d.cloud().pairing_activity.store(1);
    auto turn_ended = d.cloud().runtime.lock();
  }
  static void release(SimDevice& d) {
    d.cloud().pairing_activity.store(0);
    cloud::wake(d.app);
  }

  static std::string last_error(SimDevice& d) {
    auto error = d.status()["lastError"];
    return error.is_string() ? error.get<std::string>() : "";
  }
  // The event marker B keeps for `event_id` ("deleted", "skipped:…"; a stored event's is set by the store).
  static std::optional<std::string> marker(SimDevice& d, const std::string& event_id) {
    return d.sync_value("event:" + d.scope() + ":" + event_id);
  }
  // The id of the only event A published or committed since the log was cleared.
  std::string only_event_id() {
    std::vector<std::string> ids;
    for (const auto& p : requests(control_, "publish")) ids.push_back(p["request"]["p_data"]["id"]);
    for (const auto& c : requests(control_, "commit")) ids.push_back(c["request"]["p_data"]["id"]);
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? "" : ids.front();
  }
  // A part of the first event committed since the log was cleared has been read.
  bool a_part_was_read() {
    auto committed = requests(control_, "commit");
    return !committed.empty() && !part_reads(control_, committed[0]["request"]["p_data"]["id"]).empty();
  }
  bool faults_used() { return control_.request("GET", "/faults")["rules"].empty(); }

  // `a` joins and uploads `count` texts one by one, then runs `more` with their fingerprints; then the service clock
  // moves ten minutes on, out of the recent window, so that only a history download brings them.
  std::vector<std::string> history_of(SimDevice& a, int count,
                                      const std::function<void(const std::vector<std::string>&)>& more = {}) {
    std::vector<std::string> fingerprints;
    join(a);
    wait_connected(a);
    for (int i = 0; i < count; ++i) {
      auto copied = a.copy_text("历史文字 " + std::to_string(i) + " " + clipboard_core::new_uuid_v4());
      EXPECT_TRUE(copied);
      if (!copied) break;
      fingerprints.push_back(copied->fingerprint);
      EXPECT_TRUE(eventually([&] { return a.outbox_empty(); }));
    }
    if (more) more(fingerprints);
    control_.request("POST", "/clock", {{"offsetMs", 600'000}});
    return fingerprints;
  }

  ControlApi control_;
  std::string email_ = fresh_email();
  std::string key_;
};

}  // namespace cloud::testing
