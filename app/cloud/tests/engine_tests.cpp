// Set-up, the "cloud-sync" loop under the test clock, the status publication, the pairing
// snapshot, the end of a temporary grant and the device heartbeat, on a scripted transport.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud/engine.hpp"
#include "cloud/envelope.hpp"
#include "cloud/session_file.hpp"
#include "cloud_fixture.hpp"
#include "fake_transport.hpp"
#include "quill_nest_app/cloud.hpp"

namespace cloud {
namespace {

using testing::Device;
using testing::FakeEngineClock;
using testing::FakeTransport;
using testing::TempDir;

const char* const kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const char* const kDeviceId = "7d0c2a4e-8f6b-4c1d-9a3e-2b5f6c7d8e9f";

// The environment here is also stamped into signed_in()'s session and starts the scope keys of the
// stored values, so all three have to agree for a session to be accepted and its data found.
Config test_config() {
  Config config;
  config.rest_host = "rest.test";
  config.auth_host = "auth.test";
  config.environment = "quillnest-dev-project-0001:br-dev-main-001:v1";
  return config;
}

// Binary mode keeps the bytes as stored, so a test can prove that a refused session file was not
// rewritten. A file that can't be opened reads as an empty string.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test makes its own Device on the shared directory, clock and transport. The engine's
// callbacks capture the fixture, so a Device has to end before the fixture's members do.
class CloudEngine : public ::testing::Test {
 protected:
  std::unique_ptr<Device> device(std::string name = "测试电脑") {
    auto made = std::make_unique<Device>(dir_.path(), clock_, test_config(), std::move(name));
    // The settings are ignored and the same transport is handed out every time, so a test can
    // change the answers after start() and count the requests in one place.
    made->engine->make_client = [this](const ClientSettings&) -> clipboard_core::Result<std::shared_ptr<Transport>> {
      return std::shared_ptr<Transport>(transport_);
    };
    return made;
  }
  // A session file with this content, written with the fake keyring's key of `d`.
  void write_session(Device& d, const Secrets& secrets) {
    // Has to run before start(), which reads the file. A failed ASSERT here leaves only this
    // helper, not the calling test.
    ASSERT_TRUE(write_session_file(dir_.path() / kSessionFileName, secrets, d.system.platform().sync_wrapping_key));
  }
  // A session that set-up accepts under test_config(). `enabled` decides whether the loop runs
  // passes: tests that only need a signed-in account give false, the loop's tests give true.
  static Secrets signed_in(bool enabled) {
    Secrets s;
    s.cookie = "a.session_token=c";
    s.owner = "owner-1";
    s.email = "a@b.test";
    s.key = kKey;
    s.enabled = enabled;
    s.device = kDeviceId;
    s.environment = test_config().environment;
    return s;
  }
  // Reads through the command and so sees the published copy, not Runtime itself. That is what
  // lets it work without the runtime lock. An answer that is not JSON makes parse throw and fails
  // the test.
  nlohmann::json status_of(Device& d) { return nlohmann::json::parse(d.call("cloud_status").text()); }

  TempDir dir_;
  std::shared_ptr<FakeEngineClock> clock_ = std::make_shared<FakeEngineClock>();
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
};

TEST_F(CloudEngine, WithoutASessionFileStartsSignedOutAndWritesNothing) {
  auto d = device();
  ASSERT_TRUE(d->start());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / kSessionFileName));
  EXPECT_EQ(d->sync_value("active_owner"), "");
  // Compared as text, not as parsed JSON, so the order of the keys and the explicit nulls are
  // checked too.
  EXPECT_EQ(d->call("cloud_status").text(),
            R"({"email":null,"enabled":false,"keyReady":false,"state":"未登录","lastError":null,"lastSuccess":null,)"
            R"("connected":false,"historyDownloading":false,"historyError":null,"temporaryExpiresAt":null})");
  EXPECT_EQ(d->app.count("cloud_status_changed"), 0u);
}

TEST_F(CloudEngine, SetUpErrorsLeaveTheFileAndEveryCommandAnswersMissing) {
  struct Case {
    const char* name;
    std::string file;
    std::int32_t keyring_status;
    std::string error;
  };
  const std::string wrong_format = "云端会话格式不是系统密钥环保护格式，请在这台电脑上重新登录";
  // Each case gets one step further. The first has the right eight-byte prefix but only 8 + 27 =
  // 35 bytes; the second is 48 bytes long but its prefix ends in 2; the third passes both checks
  // and fails only at the keyring, whose status is repeated in the message.
  const Case cases[] = {
      {"35 bytes", "QNMACS01" + std::string(27, 'x'), 0, wrong_format},
      {"wrong magic", "QNMACS02" + std::string(40, 'x'), 0, wrong_format},
      {"keyring refuses", "QNMACS01" + std::string(40, 'x'), -25308,
       "无法读取云端会话的系统密钥环密钥（状态 -25308），未覆盖原会话"},
  };
  for (const auto& c : cases) {
    // A directory per case keeps one case's file from reaching the next. The inner block closes
    // the stream, so the whole content is on disk before the Device starts.
    TempDir dir;
    { std::ofstream(dir.path() / kSessionFileName, std::ios::binary) << c.file; }
    Device d(dir.path(), clock_, test_config());
    d.system.keyring_status = c.keyring_status;
    auto started = d.start();
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.message(), c.error) << c.name;
    EXPECT_EQ(file_bytes(dir.path() / kSessionFileName), c.file) << c.name;
    // After a failed start there is no CloudState, so the commands below can only answer with a
    // fixed sentence. The wording differs between commands, which is why each is paired with its
    // own.
    EXPECT_EQ(d.cloud(), nullptr);
    const std::pair<const char*, const char*> missing[] = {
        {"cloud_status", "云端组件未启动，请退出后重试"},
        {"cloud_recovery_key", "云端组件未启动，请退出后重试"},
        {"cloud_copy_recovery_key", "云端组件未启动"},
        {"cloud_download_history", "云端组件未启动"},
        {"cloud_devices", "云端组件未启动"},
        {"cloud_sync_now", "云端组件未启动"},
        {"cloud_pair_context", "云服务任务中断"},
    };
    for (const auto& [command, sentence] : missing) EXPECT_EQ(d.call(command).text(), sentence) << command;
    EXPECT_EQ(d.call("cloud_disable", {{"logout", false}}).text(), "云端组件未启动，请退出后重试");
  }
}

TEST_F(CloudEngine, ASessionOfAnotherEnvironmentIsRefused) {
  auto d = device();
  // Everything but the project number in the environment matches, so the refusal can only come
  // from that comparison.
  Secrets other = signed_in(false);
  other.environment = "quillnest-dev-project-0002:br-dev-main-001:v1";
  write_session(*d, other);
  auto started = d->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.message(), "云端环境不匹配");
}

TEST_F(CloudEngine, TheStoredDeviceListIsTheFirstListAndAnUnreadableOneIsEmpty) {
  // Stored lists are kept per environment and owner, so the key has to be built from the same two
  // values the session carries.
  const std::string scope = test_config().environment + ":owner-1";
  const std::string stored =
      R"([{"id":"a","name":"A","platform":"Linux","deviceType":"laptop","systemVersion":"v","isLocal":false,)"
      R"("lastSeen":null,"temporaryExpiresAt":null}])";
  // The second value is valid JSON, but its id is a number and the other fields are absent. It has
  // to give an empty list with no error and must not make start() fail.
  for (const auto& [value, count] : {std::pair<std::string, std::size_t>{stored, 1}, {"[{\"id\":1}]", 0}}) {
    TempDir dir;
    Device d(dir.path(), clock_, test_config());
    d.engine->make_client = [this](const ClientSettings&) -> clipboard_core::Result<std::shared_ptr<Transport>> {
      return std::shared_ptr<Transport>(transport_);
    };
    ASSERT_TRUE(
        write_session_file(dir.path() / kSessionFileName, signed_in(false), d.system.platform().sync_wrapping_key));
    // Written before start(), because set-up is where the stored list is taken over as the first
    // one.
    d.set_sync_value("devices:" + scope, value);
    ASSERT_TRUE(d.start());
    auto directory = nlohmann::json::parse(d.call("cloud_devices").text());
    EXPECT_EQ(directory["devices"].size(), count) << value;
    // The local entry takes its id from the session file, whatever the stored list holds.
    EXPECT_EQ(directory["local"]["id"], kDeviceId);
    EXPECT_TRUE(directory["error"].is_null());
  }
}

TEST(DeviceType, FirstMatchingRuleIgnoringCase) {
  // Some names contain more than one hint, so the order of the rules matters: "iPad phone" is a
  // tablet although it also says phone, and "ThinkPad X1" is a laptop although it contains "pad".
  // "Mac mini" shows that "Mac" alone does not make a laptop.
  const std::pair<const char*, const char*> cases[] = {
      {"My iPad", "tablet"},      {"Pixel phone", "smartphone"}, {"MacBook Pro", "laptop"},
      {"Mac mini", "monitor"},    {"iPad phone", "tablet"},      {"ThinkPad X1", "laptop"},
      {"张三的笔记本", "laptop"}, {"我的手机", "smartphone"},    {"ANDROID box", "smartphone"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(device_type(name), type) << name;
}

TEST(DeviceProfileTest, AFailingSystemVersionIsUnknown) {
  testing::FakeSystem system;
  // With no version to report, the profile falls back to a text built on the platform name; the
  // platform and the device type are unaffected.
  system.system_version.reset();
  const DeviceProfile profile = make_profile("ThinkPad X1", system.platform());
  EXPECT_EQ(profile.platform, "Linux");
  EXPECT_EQ(profile.device_type, "laptop");
  EXPECT_EQ(profile.system_version, "Linux（版本未知）");
}

// ---- the loop ----

class Loop : public CloudEngine {
 protected:
  // Prepares everything but does not start the engine: each test calls start() itself, after
  // setting the flags the first pass should see.
  void SetUp() override {
    d_ = device();
    write_session(*d_, signed_in(true));
    // Stands in for the real pass and records the fake time of each run, so the tests check the
    // loop's timing alone. It takes mutex_ because the test body reads and changes the same
    // members while the loop is running.
    d_->engine->pass = [this](Runtime&, quill_nest_app::Application&, const quill_nest_app::AppState&,
                              CloudState& cloud) -> clipboard_core::Status {
      std::lock_guard lock(mutex_);
      passes_.push_back(clock_->now());
      // Imitates the pairing view opening while a pass is under way.
      if (pause_pairing_) cloud.pairing_activity.fetch_add(1);
      // The pass is recorded before the message is built, so the number in the message equals
      // pass_count() after the latest failure. The back-off test relies on this.
      if (failing_) return clipboard_core::fail("第 " + std::to_string(passes_.size()) + " 次失败");
      return {};
    };
    // No heartbeat reaches the service in these cases.
    transport_->answer([](const testing::SentRequest&) -> clipboard_core::Result<HttpReply> {
      return clipboard_core::fail("Couldn't connect to server");
    });
  }
  // The loop's pass uses the members below: it ends first.
  void TearDown() override { d_.reset(); }
  // n passes give n - 1 gaps: passes at 0, 2 and 6 s return {2000, 4000}. The times come from the
  // fake clock, so they can be compared exactly.
  std::vector<long> gaps_ms() {
    std::lock_guard lock(mutex_);
    std::vector<long> out;
    for (std::size_t i = 1; i < passes_.size(); ++i) {
      out.push_back(std::chrono::duration_cast<Millis>(passes_[i] - passes_[i - 1]).count());
    }
    return out;
  }
  std::size_t pass_count() {
    std::lock_guard lock(mutex_);
    return passes_.size();
  }
  // Moves the clock in small steps so that the loop can take its turns in between; one big jump
  // would merge several due passes. The total is rounded up to whole steps: 600 ms in steps of 250
  // ms advances 750 ms.
  void run_for(Millis total, Millis step = Millis(250)) {
    for (Millis done{0}; done < total; done += step) ASSERT_TRUE(clock_->step(step));
  }

  // Declared before the members its pass uses, so by default it would be destroyed after them.
  // TearDown resets it first for that reason.
  std::unique_ptr<Device> d_;
  std::mutex mutex_;
  std::vector<Instant> passes_;
  // The pass reads both flags under mutex_. They may be set without it only before start(); once
  // the loop runs, a change needs the lock.
  bool failing_ = false;
  bool pause_pairing_ = false;
};

TEST_F(Loop, FailedPassesBackOffUpTo64SecondsAndASuccessResets) {
  failing_ = true;
  ASSERT_TRUE(d_->start());
  // Returns once the loop has begun its first wait, which means the first pass is over. Moving the
  // clock earlier could shift the recorded times.
  ASSERT_TRUE(clock_->await_waiting(1));
  // The waits 2 + 4 + 8 + 16 + 32 + 64 + 64 add up to 190 s, so 200 s holds eight passes and the
  // seven gaps compared below. Two gaps of 64 s in a row show the cap.
  run_for(Millis(200'000), Millis(1'000));
  const auto gaps = gaps_ms();
  ASSERT_GE(gaps.size(), 7u);
  const std::vector<long> expected = {2'000, 4'000, 8'000, 16'000, 32'000, 64'000, 64'000};
  EXPECT_EQ(std::vector<long>(gaps.begin(), gaps.begin() + 7), expected);
  auto status = status_of(*d_);
  EXPECT_EQ(status["state"], "同步暂停，正在重试");
  EXPECT_EQ(status["lastError"], "第 " + std::to_string(pass_count()) + " 次失败");

  {
    std::lock_guard lock(mutex_);
    failing_ = false;
  }
  // The last failed pass was at 190 s and the next is due at 254 s. These 70 s lead to 270 s, past
  // that retry, which now succeeds and brings the short interval back.
  run_for(Millis(70'000), Millis(1'000));
  const std::size_t before = pass_count();
  run_for(Millis(2'000));
  EXPECT_GE(pass_count() - before, 3u);  // every 500 ms again
  EXPECT_EQ(status_of(*d_)["state"], "已连接");
  EXPECT_TRUE(status_of(*d_)["lastError"].is_null());
}

TEST_F(Loop, AWakeEndsABackOff) {
  failing_ = true;
  ASSERT_TRUE(d_->start());
  ASSERT_TRUE(clock_->await_waiting(1));
  run_for(Millis(10'000), Millis(1'000));  // passes at 0, 2 s, 6 s; the next is due at 14 s
  const std::size_t before = pass_count();
  // Read before the wake. Read afterwards, the count might already include the wait that follows
  // the woken pass, and await_waiting would then wait for one that never begins, since the clock
  // stands still.
  const auto begun = clock_->waits_begun();
  cloud::wake(d_->app);
  ASSERT_TRUE(clock_->await_waiting(begun + 1));
  EXPECT_EQ(pass_count(), before + 1);
}

// Copies during an outage wake the loop again and again; their failed passes leave the
// back-off where the failed passes of its own timer put it.
TEST_F(Loop, AFailedPassThatAWakeStartedKeepsTheBackOffsRetry) {
  failing_ = true;
  ASSERT_TRUE(d_->start());
  ASSERT_TRUE(clock_->await_waiting(1));
  run_for(Millis(8'000), Millis(1'000));  // passes at 0, 2 s, 6 s; the next is due at 14 s
  for (int i = 0; i < 3; ++i) {
    const auto begun = clock_->waits_begun();
    // The wake-ups fall at 8, 9 and 10 s, all before the retry due at 14 s. If their failures
    // counted towards the back-off, that retry would move and the later gaps would grow.
    cloud::wake(d_->app);
    ASSERT_TRUE(clock_->await_waiting(begun + 1));
    run_for(Millis(1'000));
  }
  // Goes from 11 s to 41 s, which takes in the timer's own passes at 14 and 30 s. With 0, 2, 6, 8,
  // 9 and 10 s that makes eight passes and seven gaps.
  run_for(Millis(30'000), Millis(1'000));
  const auto gaps = gaps_ms();
  ASSERT_GE(gaps.size(), 7u);
  // 2 and 4 s, three passes a second apart from the wake-ups, back at 14 s, then 16 s on.
  const std::vector<long> expected = {2'000, 4'000, 2'000, 1'000, 1'000, 4'000, 16'000};
  EXPECT_EQ(std::vector<long>(gaps.begin(), gaps.begin() + 7), expected);
}

TEST_F(Loop, AHeartbeatAnsweredAgainAfterFailingEndsTheBackOff) {
  failing_ = true;
  ASSERT_TRUE(d_->start());
  ASSERT_TRUE(clock_->await_waiting(1));
  run_for(Millis(40'000), Millis(1'000));  // passes at 0, 2, 6, 14 and 30 s; the next is due at 62 s
  const std::size_t before = pass_count();
  {
    std::lock_guard lock(mutex_);
    failing_ = false;
  }
  // Answers what a heartbeat needs: the session, a token and the device list. The session and the
  // token both name owner-1, as a token for another account would be refused.
  transport_->answer([](const testing::SentRequest& request) -> clipboard_core::Result<HttpReply> {
    if (request.url.ends_with("/get-session")) return testing::json_reply(200, R"({"user":{"id":"owner-1"}})");
    if (request.url.ends_with("/token")) return testing::api_token_reply("owner-1");
    if (request.url.ends_with("/clipboard_devices_v2")) return testing::json_reply(200, R"({"devices":[]})");
    return testing::json_reply(404, "{}");
  });
  // The heartbeat retries 10 s after its last failure; the pass follows it in the same turn.
  run_for(Millis(11'000), Millis(1'000));
  // The clock is now at 51 s, before the retry due at 62 s, so a further pass can only have come
  // from the heartbeat's recovery.
  EXPECT_GT(pass_count(), before);
  EXPECT_EQ(status_of(*d_)["state"], "已连接");
  EXPECT_EQ(status_of(*d_)["connected"], true);
}

TEST_F(Loop, AnUnfinishedTransfersProgressStaysShownUntilItEnds) {
  // Three passes of a three-part upload, then one with nothing to send.
  auto passes = std::make_shared<int>(0);  // the loop may outlive this body until TearDown
  // Replaces the pass from SetUp, so passes_ stays empty here and pass_count() would be of no use.
  d_->engine->pass = [passes](Runtime& runtime, quill_nest_app::Application&, const quill_nest_app::AppState&,
                              CloudState&) -> clipboard_core::Status {
    const int pass = ++*passes;
    if (pass <= 3) {
      runtime.status.state = "正在上传 " + std::to_string(pass) + "/3";
      runtime.progress_shown = true;
      // upload_progress marks the transfer as unfinished. The third pass clears it while still
      // setting "3/3", and the loop then shows "已连接" instead, so "3/3" is never seen.
      if (pass < 3) {
        runtime.upload_progress = UploadProgress{"scope:row", static_cast<std::uint64_t>(pass), "", {}};
      } else {
        runtime.upload_progress.reset();
      }
    }
    return {};
  };
  ASSERT_TRUE(d_->start());
  ASSERT_TRUE(clock_->await_waiting(1));
  std::vector<std::string> seen;
  // The status is read before the clock moves on by 500 ms, the interval between good passes, so
  // each entry shows the result of exactly one pass.
  for (int turn = 0; turn < 4; ++turn) {
    seen.push_back(status_of(*d_)["state"]);
    run_for(Millis(500));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"正在上传 1/3", "正在上传 2/3", "已连接", "已连接"}));
}

TEST_F(Loop, APassCutByThePairingViewLeavesTheStatusAndTurnsAgain) {
  failing_ = true;
  pause_pairing_ = true;
  ASSERT_TRUE(d_->start());
  ASSERT_TRUE(clock_->await_waiting(1));
  EXPECT_EQ(pass_count(), 1u);
  // The pass failed, but the view opened during it, so its failure is not recorded. The state is
  // still the initial "未登录" because no turn has yet put another in its place.
  auto status = status_of(*d_);
  EXPECT_TRUE(status["lastError"].is_null());
  EXPECT_EQ(status["state"], "未登录");
  // While the view is open no pass runs; once it closes the pass is due at once.
  run_for(Millis(5'000));
  EXPECT_EQ(pass_count(), 1u);
  {
    std::lock_guard lock(mutex_);
    pause_pairing_ = false;
    failing_ = false;
  }
  // The clock is not moved after this, so the second pass can only come from closing the view.
  const auto begun = clock_->waits_begun();
  ASSERT_EQ(d_->call("cloud_pair_activity", {{"active", false}}).text(), "null");
  ASSERT_TRUE(clock_->await_waiting(begun + 1));
  EXPECT_EQ(pass_count(), 2u);
  // Closing a view that is not open has to leave the counter at zero. It is unsigned, so a plain
  // decrement would wrap to a huge value and hold up the passes as if a view were open.
  EXPECT_EQ(d_->call("cloud_pair_activity", {{"active", false}}).text(), "null");
  EXPECT_EQ(d_->cloud()->pairing_activity.load(), 0u);
}

TEST_F(Loop, UnchangedTurnsEmitOnceAndSyncOffRunsNoPass) {
  ASSERT_TRUE(d_->start());
  ASSERT_TRUE(clock_->await_waiting(1));
  run_for(Millis(3'000));
  EXPECT_EQ(d_->app.count("cloud_status_changed"), 1u);  // "已连接" once
  ASSERT_EQ(d_->call("cloud_disable", {{"logout", false}}).text(), "null");
  // Both counts are taken after the command, so a change that cloud_disable itself publishes is
  // not mistaken for one made by the loop.
  const std::size_t passes = pass_count();
  const std::size_t emitted = d_->app.count("cloud_status_changed");
  run_for(Millis(5'000));
  // Even an explicit wake must not start a pass while sync is off.
  cloud::wake(d_->app);
  run_for(Millis(1'000));
  EXPECT_EQ(pass_count(), passes);
  EXPECT_EQ(d_->app.count("cloud_status_changed"), emitted);
  EXPECT_EQ(status_of(*d_)["state"], "同步已关闭");
}

// ---- the pairing snapshot ----

TEST(PairingSnapshot, RetainTokenCarriesStateAndTokenOnlyForTheSameAccount) {
  const Instant now = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  auto base = [&] {
    PairingAccess a;
    a.owner = "o";
    a.device = "d";
    a.cookie = "c";
    a.temporary = false;
    return a;
  };
  // The older snapshot holds both things that can be carried over: a pairing state, and a token
  // that ends 1000 ms after `now`.
  PairingAccess old = base();
  old.last_pairing_state = nlohmann::json{{"state", "consumed"}};
  old.api_token = ApiToken{"tok", now + Millis(1000)};
  struct Case {
    const char* name;
    std::function<void(PairingAccess&)> change;
    bool keeps_state;
    bool keeps_token;
  };
  // The token needs the same owner and cookie; the pairing state needs the same device and
  // temporary flag as well. What the fresh snapshot already has wins: its own state stays, and its
  // token ending at 5000 ms is not replaced by the old one ending at 1000 ms.
  const Case cases[] = {
      {"same account", [](PairingAccess&) {}, true, true},
      {"owner differs", [](PairingAccess& a) { a.owner = "x"; }, false, false},
      {"cookie differs", [](PairingAccess& a) { a.cookie = "x"; }, false, false},
      {"device differs", [](PairingAccess& a) { a.device = "x"; }, false, true},
      {"temporary differs", [](PairingAccess& a) { a.temporary = true; }, false, true},
      {"fresh has own state",
       [](PairingAccess& a) {
         a.last_pairing_state = nlohmann::json{{"state", "x"}};
       },
       false, true},
      {"fresh token ends later",
       [&](PairingAccess& a) {
         a.api_token = ApiToken{"new", now + Millis(5000)};
       },
       true, false},
  };
  for (const auto& c : cases) {
    PairingAccess fresh = base();
    c.change(fresh);
    // Taken before the call, so that a state the fresh snapshot brought along is not counted as
    // carried over.
    const auto own_state = fresh.last_pairing_state;
    PairingAccess::retain_token(fresh, old, now);
    EXPECT_EQ(fresh.last_pairing_state == old.last_pairing_state && !own_state, c.keeps_state) << c.name;
    EXPECT_EQ(fresh.api_token && fresh.api_token->token == "tok", c.keeps_token) << c.name;
  }
  // The end of a token is exclusive: at exactly its end time it is already too old to be carried
  // over.
  PairingAccess fresh = base();
  PairingAccess::retain_token(fresh, old, now + Millis(1000));  // the old token has run out
  EXPECT_FALSE(fresh.api_token);
}

TEST_F(CloudEngine, PublishReplacesTheSnapshotOnEveryCall) {
  auto d = device();
  write_session(*d, signed_in(false));
  ASSERT_TRUE(d->start());
  ASSERT_TRUE(clock_->await_waiting(1));
  CloudState& cloud = *d->cloud();
  {
    // publish() is called with the runtime lock held, because it reads the Runtime it is given.
    // The block releases that lock before the snapshot is locked and checked.
    auto runtime = cloud.runtime.lock();
    (*runtime)->secrets.cookie = "b.session_token=new";
    publish(d->app, **runtime);
  }
  auto snapshot = cloud.pairing.lock();
  EXPECT_EQ((*snapshot)->cookie, "b.session_token=new");
  EXPECT_EQ((*snapshot)->owner, "owner-1");
  EXPECT_EQ((*snapshot)->timing_path, dir_.path() / "pairing-timing.jsonl");
}

TEST_F(CloudEngine, AnApiTokenIsUsedAndCachedOnlyWhenItNamesTheSessionsOwner) {
  auto d = device();
  write_session(*d, signed_in(false));
  ASSERT_TRUE(d->start());
  ASSERT_TRUE(clock_->await_waiting(1));
  const std::string own = testing::jwt("owner-1", 4'000'000'000);
  const struct {
    // The owner in the token has to match as a whole: "owner-1x" begins with the session's owner
    // and is still refused. Tokens whose owner can't be read are treated like those of another
    // account.
    const char* name;
    std::string token;
    bool used;
  } cases[] = {
      {"the session's owner", own, true},
      {"another account", testing::jwt("owner-2", 4'000'000'000), false},
      {"the owner with a suffix", testing::jwt("owner-1x", 4'000'000'000), false},
      {"not a JWT", "opaque-token", false},
      {"a payload that is not JSON", "eyJhbGciOiJub25lIn0.bm90IGpzb24.c2ln", false},
  };
  for (const auto& c : cases) {
    transport_->answer([&](const testing::SentRequest& request) -> clipboard_core::Result<HttpReply> {
      if (request.url.ends_with("/get-session")) return testing::json_reply(200, R"({"user":{"id":"owner-1"}})");
      return testing::json_reply(200, nlohmann::json{{"token", c.token}}.dump());
    });
    // Held over both calls, so nothing else can fetch or cache a token in between. The reset below
    // drops what an earlier case cached; otherwise the good token from the first case would answer
    // for the others.
    auto runtime = d->cloud()->runtime.lock();
    (*runtime)->api_token.reset();
    // The transport counts over all cases, so only the difference belongs to this one.
    const std::size_t asked = transport_->count("/token");
    for (int call = 0; call < 2; ++call) {
      auto token = (*runtime)->token();
      if (c.used) {
        ASSERT_TRUE(token) << c.name;
        EXPECT_EQ(std::string(token->begin(), token->end()), c.token) << c.name;
      } else {
        ASSERT_FALSE(token) << c.name;
        EXPECT_EQ(token.message(), "登录已过期，请重新登录") << c.name;
        EXPECT_FALSE((*runtime)->api_token) << c.name;
      }
    }
    // A refused token is asked for again on the next call; a good one is cached.
    EXPECT_EQ(transport_->count("/token") - asked, c.used ? 1u : 2u) << c.name;
  }
}

// ---- the end of a temporary grant ----

TEST_F(CloudEngine, AGrantThatEndsNowSignsOutOnTheFirstTurn) {
  auto d = device();
  Secrets s = signed_in(true);
  // A temporary session has no cookie; it rests on the grant set below.
  s.cookie.clear();
  s.email = "临时授权连接";
  // The grant ends at the clock's present time, not before it, so the test also fixes the
  // boundary: a grant is over once its end time is reached.
  s.temporary = TemporaryGrant{"grant-id", "grant-token", "secret", clock_->epoch_ms(), 2};
  write_session(*d, s);
  ASSERT_TRUE(d->start());
  // The scope of a temporary session ends in the grant id, which keeps its data apart from that of
  // a full sign-in of the same owner. The first turn then clears this value.
  EXPECT_EQ(d->sync_value("active_owner"), test_config().environment + ":owner-1:temporary:grant-id");
  ASSERT_TRUE(clock_->await_waiting(1));
  const auto status = status_of(*d);
  EXPECT_EQ(status["state"], "临时授权已到期，请重新扫码");
  EXPECT_TRUE(status["email"].is_null());
  EXPECT_FALSE(status["enabled"]);
  EXPECT_FALSE(status["keyReady"]);
  EXPECT_FALSE(status["connected"]);
  EXPECT_TRUE(status["temporaryExpiresAt"].is_null());
  EXPECT_EQ(d->sync_value("active_owner"), "");
  // The sign-out has to reach the file too, or the next start would bring the ended grant back.
  // The device id alone is kept, so the computer stays the same device after a new sign-in.
  auto saved = read_session_file(dir_.path() / kSessionFileName, d->system.platform().sync_wrapping_key);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->owner.empty());
  EXPECT_FALSE(saved->key);
  EXPECT_FALSE(saved->temporary);
  EXPECT_FALSE(saved->enabled);
  EXPECT_EQ(saved->device, kDeviceId);
}

TEST_F(CloudEngine, GrantRequestsAreRefusedByTheirChecksBeforeAnythingIsSent) {
  auto d = device();
  ASSERT_TRUE(d->start());
  auto runtime = d->cloud()->runtime.lock();
  Runtime& rt = **runtime;
  EXPECT_EQ(rt.temporary_rpc("sync", "head", WipingJson::object()).message(), "临时授权缺失");
  // The grant still has one second left, so only its transport version 0 can be the reason for the
  // refusal. The next step swaps this round: version 2 is accepted, but the end time equals the
  // present.
  rt.secrets.temporary = TemporaryGrant{"g", "t", "s", clock_->epoch_ms() + 1000, 0};
  EXPECT_EQ(rt.temporary_rpc("sync", "head", WipingJson::object()).message(),
            "扫码协议已更新，请退出临时连接后重新扫码");
  rt.secrets.temporary->transport_version = 2;
  rt.secrets.temporary->expires_at = clock_->epoch_ms();
  EXPECT_EQ(rt.temporary_rpc("sync", "head", WipingJson::object()).message(), "24 小时临时授权已到期，请重新扫码");
  // The three refusals came from local checks alone; no pairing request went out.
  EXPECT_EQ(transport_->count("clipboard_pairing_v2"), 0u);
}

}  // namespace
}  // namespace cloud

namespace cloud {
namespace {

TEST(SettingsFile, ReadsTheFourTextsAndRefusesAnythingElse) {
  testing::TempDir dir;
  const auto path = dir.path() / "settings.json";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // All four keys must be present and hold texts. caFile may be empty, a host may not. A repeated
  // key is refused instead of letting one of its values win, while unknown keys do no harm.
  const Case cases[] = {
      {"complete", R"({"restHost":"r:1","authHost":"a:2","environment":"e","caFile":""})", true},
      {"unknown keys ignored", R"({"restHost":"r:1","authHost":"a:2","environment":"e","caFile":"/c","x":1})", true},
      {"missing caFile", R"({"restHost":"r:1","authHost":"a:2","environment":"e"})", false},
      {"empty host", R"({"restHost":"","authHost":"a:2","environment":"e","caFile":""})", false},
      {"not a text", R"({"restHost":1,"authHost":"a:2","environment":"e","caFile":""})", false},
      {"repeated key", R"({"restHost":"r","restHost":"s","authHost":"a","environment":"e","caFile":""})", false},
      {"not JSON", "restHost=r", false},
  };
  for (const auto& c : cases) {
    { std::ofstream(path) << c.text; }
    auto config = read_settings_file(path, Config{});
    EXPECT_EQ(config.ok(), c.ok) << c.name;
    // Every refusal starts with the same words, whatever its cause.
    if (!config) {
      EXPECT_TRUE(config.message().starts_with("云端设置文件无效：")) << c.name << ": " << config.message();
    }
  }
  auto config = read_settings_file(path.parent_path() / "absent.json", Config{});
  EXPECT_FALSE(config);
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before it is read.
  std::ofstream(path) << R"({"restHost":"r:1","authHost":"a:2","environment":"e","caFile":"/c"})";
  auto read = read_settings_file(path, Config{});
  ASSERT_TRUE(read);
  // The port stays part of the host in both addresses, and the auth address gets a fixed path
  // after it.
  EXPECT_EQ(read->rest_base(), "https://r:1");
  EXPECT_EQ(read->auth_base(), "https://a:2/neondb/auth");
  EXPECT_EQ(read->ca_file, "/c");
}

TEST_F(CloudEngine, APoisonedRuntimeLockFailsTheCommandsAndTheLoopIdles) {
  auto d = device();
  ASSERT_TRUE(d->start());
  ASSERT_TRUE(clock_->await_waiting(1));
  try {
    // The exception leaves the block while the lock is held, and unwinding releases it in that
    // state. This is what poisons it, and later attempts to lock fail instead of using a
    // half-changed Runtime.
    auto held = d->cloud()->runtime.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  for (const char* command : {"cloud_recovery_key", "cloud_download_history"}) {
    EXPECT_EQ(d->call(command).text(), "云服务任务中断") << command;
  }
  // The published copies have their own locks.
  for (const char* command : {"cloud_status", "cloud_devices"}) {
    EXPECT_FALSE(d->call(command).is_error()) << command;
  }
  // 600 ms is more than the usual 500 ms between turns, so the loop comes round with the lock
  // poisoned and has to keep waiting on the clock, not end.
  ASSERT_TRUE(clock_->step(Millis(600)));
}

}  // namespace
}  // namespace cloud
