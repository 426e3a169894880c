// The device heartbeat and the device list on a scripted service, and the copied recovery key.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "clipboard_core/random.hpp"
#include "cloud/engine.hpp"
#include "cloud/envelope.hpp"
#include "cloud/session_file.hpp"
#include "cloud_fixture.hpp"
#include "fake_transport.hpp"

namespace cloud {
namespace {

using nlohmann::json;
using testing::Device;
using testing::FakeEngineClock;
using testing::FakeTransport;
using testing::SentRequest;
using testing::TempDir;

const char* const kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// Differs from kKey, so a profile sealed with it does not open on the device under test.
const char* const kOtherKey = "HwECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// Sorts after the other two ids as text, so its first place in the device list cannot come from
// ordering by id.
const char* const kLocal = "ffffffff-8f6b-4c1d-9a3e-2b5f6c7d8e9f";
const char* const kOther = "00000000-1111-4222-8333-444444444444";
const char* const kThird = "00000000-1111-4222-8333-555555555555";
// Used in the config, the stored session, the associated data of each envelope and the key of the
// saved device list; these have to agree or profiles will not open.
const char* const kEnvironment = "quillnest-dev-project-0001:br-dev-main-001:v1";

Config test_config() {
  Config config;
  config.rest_host = "rest.test";
  config.auth_host = "auth.test";
  config.environment = kEnvironment;
  return config;
}

// Binds the environment, the owner and the device id into the associated data, so the envelope
// opens only under the id it was sealed for. The result is used unchecked, so `key` has to be a
// valid one.
json sealed_profile(const std::string& id, const json& profile, const char* key = kKey) {
  const std::string plain = profile.dump();
  auto sealed = seal(key, std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()),
                     aad_text(kEnvironment, "owner-1", "device:" + id));
  return json::parse(*sealed);
}

json profile(const std::string& name, const std::string& type = "laptop") {
  return {{"name", name}, {"platform", "Linux"}, {"deviceType", type}, {"systemVersion", "Linux 6.1"}};
}

// A service that knows the account and answers heartbeats with `devices`.
class Directory : public ::testing::Test {
 protected:
  // Leaves the device signed in with sync enabled but not started, so a test can still choose the
  // device list and the failures that the first heartbeat meets. The Device has to exist before
  // the session file is written, because its fake system supplies the wrapping key.
  void SetUp() override {
    d_ = std::make_unique<Device>(dir_.path(), clock_, test_config(), "ThinkPad X1");
    // Each client the engine makes is this one transport, so all requests land in a single log
    // that tests can count.
    d_->engine->make_client = [this](const ClientSettings&) -> clipboard_core::Result<std::shared_ptr<Transport>> {
      return std::shared_ptr<Transport>(transport_);
    };
    transport_->answer([this](const SentRequest& request) -> clipboard_core::Result<HttpReply> {
      // Guards the list and the recorded heartbeats against the test's own thread. Tests set
      // fail_next_ and fail_status_ without it, and so do that before start().
      std::lock_guard lock(mutex_);
      if (request.url.ends_with("/get-session")) return testing::json_reply(200, R"({"user":{"id":"owner-1"}})");
      if (request.url.ends_with("/token")) return testing::api_token_reply("owner-1");
      if (request.url.ends_with("/clipboard_devices_v2")) {
        // Recorded before the failure is decided, so beats() counts failed heartbeats too, and
        // also the disconnect message, which goes to the same path.
        beats_.push_back(json::parse(request.body));
        if (fail_next_ > 0) {
          --fail_next_;
          return testing::json_reply(fail_status_, "{}");
        }
        return testing::json_reply(200, json{{"devices", devices_}}.dump());
      }
      return testing::json_reply(404, "{}");
    });
    Secrets s;
    s.cookie = "a.session_token=c";
    s.owner = "owner-1";
    s.email = "a@b.test";
    s.key = kKey;
    s.enabled = true;
    s.device = kLocal;
    s.environment = kEnvironment;
    ASSERT_TRUE(write_session_file(dir_.path() / kSessionFileName, s, d_->system.platform().sync_wrapping_key));
  }
  // The answer lambda uses mutex_, devices_ and beats_, which are declared after d_ and would be
  // destroyed before it. Dropping the device here ends it while they still exist.
  void TearDown() override { d_.reset(); }

  void set_devices(json devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
  }
  std::vector<json> beats() {
    std::lock_guard lock(mutex_);
    return beats_;
  }
  json directory() { return json::parse(d_->call("cloud_devices").text()); }
  void start() {
    ASSERT_TRUE(d_->start());
    // Waits until the engine sleeps on the fake clock, so the first heartbeat is over when a test
    // looks at its outcome.
    ASSERT_TRUE(clock_->await_waiting(1));
  }
  // Moves the fake clock in quarter seconds so that timers due along the way fire in turn. A total
  // that is no multiple is rounded up: 300 ms becomes two steps, 500 ms.
  void run_for(Millis total) {
    for (Millis done{0}; done < total; done += Millis(250)) ASSERT_TRUE(clock_->step(Millis(250)));
  }

  TempDir dir_;
  std::shared_ptr<FakeEngineClock> clock_ = std::make_shared<FakeEngineClock>();
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::unique_ptr<Device> d_;
  std::mutex mutex_;
  json devices_ = json::array();
  std::vector<json> beats_;
  int fail_next_ = 0;
  long fail_status_ = 500;
};

TEST_F(Directory, TheProfileRidesAlongFirstAndThenEvery30Seconds) {
  set_devices(json::array({{{"id", kLocal}, {"profile", sealed_profile(kLocal, profile("ThinkPad X1"))}}}));
  start();
  run_for(Millis(31'000));
  const auto sent = beats();
  ASSERT_GE(sent.size(), 25u);
  EXPECT_TRUE(sent[0]["p_profile"].is_object());
  EXPECT_EQ(sent[0]["p_profile"]["id"], kLocal);
  // This device's profile opens with the key, under its own id.
  auto opened = open(kKey, sent[0]["p_profile"]["envelope"].dump(),
                     aad_text(kEnvironment, "owner-1", std::string("device:") + kLocal));
  ASSERT_TRUE(opened);
  // The system version differs from the one in profile(), which the scripted list carries, so this
  // is the device's own report and not an echo of the reply.
  EXPECT_EQ(json::parse(std::string(opened->begin(), opened->end())), json({{"name", "ThinkPad X1"},
                                                                            {"platform", "Linux"},
                                                                            {"deviceType", "laptop"},
                                                                            {"systemVersion", "Linux 6.1.0-test"}}));
  std::size_t with_profile = 0;
  // Starts at 1 because the first heartbeat was checked above. A run of 31 s passes the 30 s mark
  // but not the next one at 60 s.
  for (std::size_t i = 1; i < sent.size(); ++i) with_profile += sent[i]["p_profile"].is_null() ? 0 : 1;
  EXPECT_EQ(with_profile, 1u);  // the one at 30 s
  EXPECT_TRUE(json::parse(d_->call("cloud_status").text())["connected"]);
}

TEST_F(Directory, AFailedHeartbeatIsRetriedAfter10SecondsWithTheProfile) {
  fail_next_ = 1;
  start();
  EXPECT_FALSE(json::parse(d_->call("cloud_status").text())["connected"]);
  EXPECT_EQ(directory()["error"], "云端请求失败（HTTP 500），请检查登录状态或稍后重试");
  // 39 steps end at 9.75 s, just short of the retry; two more reach 10.25 s and pass it. At the
  // usual pace further heartbeats would have come long before.
  run_for(Millis(9'750));
  EXPECT_EQ(beats().size(), 1u);
  run_for(Millis(500));
  ASSERT_EQ(beats().size(), 2u);
  EXPECT_TRUE(beats()[1]["p_profile"].is_object());
  EXPECT_TRUE(directory()["error"].is_null());
}

TEST_F(Directory, TheListPutsThisDeviceFirstAndEmitsOnlyWhenItChanges) {
  set_devices(json::array({
      {{"id", kOther},
       {"profile", sealed_profile(kOther, profile("Pixel phone", "smartphone"))},
       {"lastSeen", "t1"},
       {"temporaryExpiresAt", 1.5}},
      {{"id", kLocal},
       {"profile", sealed_profile(kLocal, profile("ThinkPad X1"))},
       {"lastSeen", "t1"},
       {"temporaryExpiresAt", "x"}},
      {{"id", kThird},
       {"profile", sealed_profile(kThird, profile("iPad", "tablet"))},
       {"temporaryExpiresAt", 1800000000000}},
  }));
  start();
  auto list = directory()["devices"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], kLocal);
  EXPECT_TRUE(list[0]["isLocal"]);
  EXPECT_EQ(list[1]["id"], kOther);
  EXPECT_EQ(list[2]["id"], kThird);
  // A string and a fraction are not accepted as expiry times: the field turns null but the device
  // stays listed. Only the whole number of the third device comes through.
  EXPECT_TRUE(list[0]["temporaryExpiresAt"].is_null());
  EXPECT_TRUE(list[1]["temporaryExpiresAt"].is_null());
  EXPECT_EQ(list[2]["temporaryExpiresAt"], 1800000000000);
  EXPECT_TRUE(list[2]["lastSeen"].is_null());
  EXPECT_EQ(d_->app.count("connected_devices_changed"), 1u);
  auto stored = d_->sync_value(std::string("devices:") + kEnvironment + ":owner-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::parse(*stored), list);
  run_for(Millis(3'000));  // identical replies
  EXPECT_EQ(d_->app.count("connected_devices_changed"), 1u);
  {
    std::lock_guard lock(mutex_);
    // Index 0 follows the service's order, so this is kOther, which the sorted list shows second.
    // One changed field is enough for a second event.
    devices_[0]["lastSeen"] = "t2";
  }
  run_for(Millis(1'000));
  EXPECT_EQ(d_->app.count("connected_devices_changed"), 2u);
}

// Five of the six entries are faulty: a profile sealed with another key, a name of 257 characters,
// a device type that is not accepted, an id that is no UUID, and a number as id. They are dropped
// without an error, and the heartbeat still counts as connected.
TEST_F(Directory, AFaultyElementIsLeftOutAndTheRestStays) {
  std::string long_name(257, 'n');
  set_devices(json::array({
      {{"id", kLocal}, {"profile", sealed_profile(kLocal, profile("ThinkPad X1"))}},
      {{"id", kOther}, {"profile", sealed_profile(kOther, profile("Other"), kOtherKey)}},
      {{"id", kThird}, {"profile", sealed_profile(kThird, profile(long_name))}},
      {{"id", "00000000-1111-4222-8333-666666666666"},
       {"profile", sealed_profile("00000000-1111-4222-8333-666666666666", profile("Watch", "watch"))}},
      {{"id", "not-a-uuid"}, {"profile", sealed_profile("not-a-uuid", profile("X"))}},
      {{"id", 7}},
  }));
  start();
  auto list = directory();
  ASSERT_EQ(list["devices"].size(), 1u);
  EXPECT_EQ(list["devices"][0]["id"], kLocal);
  EXPECT_TRUE(list["error"].is_null());
  EXPECT_TRUE(json::parse(d_->call("cloud_status").text())["connected"]);
}

// Each heartbeat brings thousands of faulty entries under fresh ids, some of them ids that
// would forge log lines: the log says each reason at most once a heartbeat, never an id, and
// what the engine keeps about them does not grow with what the service sends.
TEST_F(Directory, FreshFaultyEntriesEveryHeartbeatKeepTheLogAndTheStateBounded) {
  constexpr int kHeartbeats = 20;
  constexpr int kPerReason = 1'000;
  auto faulty_list = [](int beat) {
    json list = json::array({{{"id", kLocal}, {"profile", sealed_profile(kLocal, profile("ThinkPad X1"))}}});
    // The list grows with each beat, from 3000 faulty entries to 3057 at beat 19, so no two
    // replies are alike in length.
    for (int i = 0; i < kPerReason + beat; ++i) {
      list.push_back({{"id", clipboard_core::new_uuid_v4()}});  // no profile
      list.push_back({{"id", "forged\ncloud-sync: " + clipboard_core::new_uuid_v4()}});
      list.push_back({{"id", i}});
    }
    return list;
  };
  set_devices(faulty_list(0));
  ::testing::internal::CaptureStderr();
  // The first heartbeat happens in here, after the capture of stderr has begun, so its log lines
  // are counted too.
  start();
  std::size_t most_kept = 0;
  for (int beat = 1; beat < kHeartbeats; ++beat) {
    set_devices(faulty_list(beat));
    run_for(Millis(1'000));
    // The guard lives only to the end of this round; kept longer, it would hold up the engine in
    // the next run_for.
    auto runtime = d_->cloud()->runtime.lock();
    most_kept = std::max(most_kept, (*runtime)->reported_left_out.size());
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(beats().size(), static_cast<std::size_t>(kHeartbeats));
  std::size_t lines = 0;
  for (const char c : log) lines += c == '\n' ? 1 : 0;
  // Three kinds of fault are sent, so at least three lines must appear; a log that says nothing
  // would not pass.
  EXPECT_GE(lines, 3u) << log;
  // Three reasons for each heartbeat: 20 heartbeats allow 60 lines, against thousands of faulty
  // entries in each reply.
  EXPECT_LE(lines, 3u * beats().size()) << log.substr(0, 2'000);
  EXPECT_EQ(log.find("forged"), std::string::npos) << log.substr(0, 2'000);
  // The second kind of id carries a line break followed by this prefix, so finding it would mean
  // that an id had reached the log.
  EXPECT_EQ(log.find("cloud-sync:"), std::string::npos) << log.substr(0, 2'000);
  // Remembering entries by id would give thousands here.
  EXPECT_LE(most_kept, 8u);
  auto list = directory();
  ASSERT_EQ(list["devices"].size(), 1u);
  EXPECT_EQ(list["devices"][0]["id"], kLocal);
}

TEST_F(Directory, A401DropsTheTokenAndTurningSyncOffSendsTheDisconnect) {
  fail_next_ = 1;
  fail_status_ = 401;
  start();
  EXPECT_EQ(transport_->count("/get-session"), 1u);
  run_for(Millis(10'250));
  // The retry after 10 s asks for the session again, which shows that the refused token was not
  // used a second time.
  EXPECT_EQ(transport_->count("/get-session"), 2u);
  ASSERT_EQ(d_->call("cloud_disable", {{"logout", false}}).text(), "null");
  const auto sent = transport_->sent();
  const SentRequest& last = sent.back();
  EXPECT_TRUE(last.url.ends_with("/clipboard_devices_v2"));
  EXPECT_EQ(json::parse(last.body), json({{"p_profile", {{"disconnect", true}, {"id", kLocal}}}}));
  EXPECT_EQ(last.total_timeout, Millis(8'000));
  EXPECT_TRUE(directory()["devices"].empty());
  // Taken after sync is turned off, because the disconnect message was itself recorded as a
  // heartbeat.
  const auto beats_now = beats().size();
  run_for(Millis(3'000));  // sync off: no heartbeat
  EXPECT_EQ(beats().size(), beats_now);
}

TEST_F(Directory, TheCopiedRecoveryKeyIsMarkedAndClearedAfterAMinute) {
  start();
  ASSERT_EQ(d_->call("cloud_copy_recovery_key").text(), "null");
  std::uint32_t copied = 0;
  {
    std::lock_guard lock(d_->system.mutex);
    EXPECT_EQ(d_->system.clipboard_text, kKey);
    EXPECT_TRUE(d_->system.clipboard_formats.contains(kPasswordHintFormat));
    copied = d_->system.change_count;
  }
  {
    auto inner = d_->state->inner->lock();
    // The copy's own change count is the one to ignore, so the capture thread does not store the
    // key in the history.
    EXPECT_EQ((*inner)->ignore_sequence, copied);
  }
  run_for(Millis(59'750));
  {
    std::lock_guard lock(d_->system.mutex);
    EXPECT_TRUE(d_->system.clears.empty());
  }
  run_for(Millis(500));
  std::lock_guard lock(d_->system.mutex);
  // The clear names the change count of the copy, which ties it to that very write. It falls
  // between 59.75 s and 60.25 s.
  EXPECT_EQ(d_->system.clears, std::vector<std::uint32_t>{copied});
  EXPECT_TRUE(d_->system.clipboard_text.empty());
}

TEST_F(Directory, WithThePoisonedDataLockTheKeyIsNotCopied) {
  start();
  try {
    // The exception unwinds while this guard is alive, which poisons the lock; leaving the block
    // normally would only release it.
    auto inner = d_->state->inner->lock();
    throw std::runtime_error("a holder unwinds");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(d_->call("cloud_copy_recovery_key").text(), "云服务任务中断");
  std::lock_guard lock(d_->system.mutex);
  EXPECT_NE(d_->system.clipboard_text, kKey);  // the capture thread could not be told to skip it
}

TEST_F(Directory, ASecondCopyRestartsTheMinute) {
  start();
  ASSERT_EQ(d_->call("cloud_copy_recovery_key").text(), "null");
  run_for(Millis(30'000));
  ASSERT_EQ(d_->call("cloud_copy_recovery_key").text(), "null");
  // The clock now stands at 61 s: the first copy's minute would have ended at 60 s, but the second
  // copy at 30 s moved the end to 90 s. The next run reaches 91 s and finds a single clear, so the
  // first timer did not fire as well.
  run_for(Millis(31'000));
  {
    std::lock_guard lock(d_->system.mutex);
    EXPECT_TRUE(d_->system.clears.empty());
  }
  run_for(Millis(30'000));
  std::lock_guard lock(d_->system.mutex);
  EXPECT_EQ(d_->system.clears.size(), 1u);
}

}  // namespace
}  // namespace cloud
