// The engine against the development cloud service over HTTPS with its test CA
// (scripts/with-cloud-service.sh): reply limits and transport failures, the token cache, the
// account commands through the dispatcher, and the device heartbeat of two devices.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "clipboard_core/random.hpp"
#include "cloud/engine.hpp"
#include "cloud/session_file.hpp"
#include "cloud/transport.hpp"
#include "cloud_fixture.hpp"
#include "control_api.hpp"

namespace cloud {
namespace {

using nlohmann::json;
using testing::ControlApi;
using testing::Device;
using testing::FakeEngineClock;
using testing::TempDir;

// Both the fault rules and the request log are matched by path; a rule on this one hits the
// request that rpc() sends, not the token fetch before it.
const char* const kRpc = "/neondb/rest/v1/rpc/clipboard_sync_v3";

// A random address gives the caller an account of its own, so data that the service still holds
// from other tests cannot affect the result.
std::string fresh_email() { return "t-" + clipboard_core::new_uuid_v4() + "@quillnest.test"; }

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Service : public ::testing::Test {
 protected:
  // The service outlives a single test, so faults are removed on both sides of it, and the log
  // starts empty for tests that count requests from the beginning.
  void SetUp() override {
    control_.clear_faults();
    control_.clear_log();
  }
  void TearDown() override { control_.clear_faults(); }

  // Uses EXPECT because ASSERT can only return from a void function; the device is handed back
  // even when its start failed. It shares clock_, so advancing that moves time for the device.
  std::unique_ptr<Device> device(const std::filesystem::path& dir) {
    auto made = std::make_unique<Device>(dir, clock_, testing::service_config());
    auto started = made->start();
    EXPECT_TRUE(started) << (started ? "" : started.message());
    return made;
  }
  // Signs `d` in through the commands; answers the status JSON.
  json sign_in(Device& d, const std::string& email) {
    // The code has to be requested first: otp() below asks the control API for the code issued to
    // this address.
    EXPECT_EQ(d.call("cloud_send_code", {{"email", email}}).text(), "null");
    const std::string code = control_.otp(email);
    auto answer = d.call("cloud_login", {{"email", email}, {"code", code}});
    EXPECT_FALSE(answer.is_error()) << answer.text();
    // A refused sign-in gives a null JSON value, so the error sentence is never parsed as JSON.
    return answer.is_error() ? json() : json::parse(answer.text());
  }
  // The runtime stays locked until the reply is in, because the guard lives to the end of this
  // function. A caller must let go of its own guard first.
  clipboard_core::Result<WipingJson> rpc(Device& d, const std::string& action) {
    auto runtime = d.cloud()->runtime.lock();
    return (*runtime)->rpc(action, WipingJson::object());
  }

  ControlApi control_;
  std::shared_ptr<FakeEngineClock> clock_ = std::make_shared<FakeEngineClock>();
  // Devices made in a test body are locals and are destroyed before this fixture member, so the
  // directory is still there while they shut down.
  TempDir dir_;
};

TEST_F(Service, RepliesAreReadWithTheirLimitAndTransportFailuresWordedAsSuch) {
  auto d = device(dir_.path());
  sign_in(*d, fresh_email());
  ASSERT_TRUE(rpc(*d, "head"));  // the token is cached from here on
  // Two quotes plus kReplyLimit - 2 letters is a valid JSON string of exactly kReplyLimit bytes.
  // The next case adds one space, which JSON allows after a value, so size alone can cause that
  // refusal.
  const std::string exact = "\"" + std::string(kReplyLimit - 2, 'a') + "\"";
  struct Case {
    const char* name;
    json rule;
    std::optional<std::string> error;
  };
  // `rule` is merged with the path and a count below. An absent `error` means that the reply must
  // be accepted; otherwise the sentence must match exactly.
  const Case cases[] = {
      {"exactly 1 MiB", {{"status", 200}, {"body", exact}, {"contentType", "application/json"}}, std::nullopt},
      {"one byte more",
       {{"status", 200}, {"body", exact + " "}, {"contentType", "application/json"}},
       "云端响应超过限制"},
      {"a redirect is not followed",
       {{"status", 302}, {"headers", {{"location", "https://example.test/"}}}},
       "云端请求失败（HTTP 302），请检查登录状态或稍后重试"},
      {"2xx not JSON", {{"status", 200}, {"body", "<html>"}}, "云端返回了无效数据"},
      {"service error code",
       {{"status", 400}, {"body", R"({"code":"OTP_EXPIRED"})"}},
       "验证码无效或已过期，请重新获取"},
      {"delay past the time-out", {{"delayMs", 5'000}}, "无法连接同步服务"},
      {"dropped before the status", {{"close", true}}, "无法连接同步服务"},
  };
  for (const auto& c : cases) {
    json rule = c.rule;
    rule["path"] = kRpc;
    // One use per rule: the fault is spent on the request made just below, and clearing afterwards
    // removes a rule that was not used.
    rule["count"] = 1;
    control_.add_fault(rule);
    auto reply = rpc(*d, "head");
    if (c.error) {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.message(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(reply) << c.name << ": " << (reply ? "" : reply.message());
    }
    control_.clear_faults();
  }
}

TEST_F(Service, ACertificateNotFromTheConfiguredCaIsAConnectionFailure) {
  auto d = device(dir_.path());
  sign_in(*d, fresh_email());
  // A call that succeeds first shows that the service and the session work, so the later failure
  // comes from the swapped transport.
  ASSERT_TRUE(rpc(*d, "head"));
  ClientSettings settings;  // the system's bundle, which does not know the test CA
  auto other = make_https_transport(settings);
  ASSERT_TRUE(other);
  {
    // Swaps the client under the lock. The block ends before rpc() is called, since that locks the
    // same runtime.
    auto runtime = d->cloud()->runtime.lock();
    (*runtime)->client = *other;
  }
  auto reply = rpc(*d, "head");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.message(), "无法连接同步服务");
}

TEST_F(Service, TheApiTokenIsFetchedOncePerMinuteAndAfterA401) {
  auto d = device(dir_.path());
  sign_in(*d, fresh_email());
  // Drops the requests made by signing in, so the counts below start from zero.
  control_.clear_log();
  ASSERT_TRUE(rpc(*d, "head"));
  const std::string first_file = file_bytes(dir_.path() / kSessionFileName);
  ASSERT_TRUE(rpc(*d, "head"));
  EXPECT_EQ(control_.logged("/get-session"), 1u);
  EXPECT_EQ(control_.logged("/auth/token"), 1u);
  // 60,001 ms is one past the minute for which the token is kept, so the next call has to fetch
  // the session and the token again.
  clock_->advance(Millis(60'001));
  ASSERT_TRUE(rpc(*d, "head"));
  EXPECT_EQ(control_.logged("/get-session"), 2u);
  EXPECT_EQ(control_.logged("/auth/token"), 2u);
  EXPECT_NE(file_bytes(dir_.path() / kSessionFileName), first_file);  // saved again, fresh nonce

  // The call that gets the 401 fails and is not repeated within itself, but it discards the cached
  // token. The clock has not moved since the last fetch, so the third /get-session can only come
  // from that.
  control_.add_fault({{"path", kRpc}, {"status", 401}, {"count", 1}});
  EXPECT_FALSE(rpc(*d, "head"));
  ASSERT_TRUE(rpc(*d, "head"));
  EXPECT_EQ(control_.logged("/get-session"), 3u);
}

TEST_F(Service, ASessionSignedOutOnTheServiceHasExpired) {
  auto d = device(dir_.path());
  sign_in(*d, fresh_email());
  {
    auto runtime = d->cloud()->runtime.lock();
    WipingJson empty = WipingJson::object();
    // Signing out through a copy ends the session on the service while the runtime's own secrets
    // still describe a signed-in user. Going through cloud_disable would clear them, and there
    // would be no expired session left to meet.
    Secrets copy = (*runtime)->secrets;
    ASSERT_TRUE((*runtime)->auth("sign-out", &empty, copy));
  }
  auto reply = rpc(*d, "head");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.message(), "登录已过期，请重新登录");
}

TEST_F(Service, AddressAndCodeChecksSendNothing) {
  auto d = device(dir_.path());
  control_.clear_log();
  // The domain part with its "@" is 15 bytes, so `local` is 239 bytes and the full address 254.
  // One more "a" makes the 255 that is refused.
  const std::string local(254 - std::string("@quillnest.test").size(), 'a');
  const std::pair<std::string, const char*> addresses[] = {
      {local + "a@quillnest.test", "请输入有效邮箱"},  // 255 bytes
      {"a b@quillnest.test", "请输入有效邮箱"},       {"a\u00a0b@quillnest.test", "请输入有效邮箱"},
      {"a\u3000b@quillnest.test", "请输入有效邮箱"},  {"no-at-sign.test", "请输入有效邮箱"},
  };
  for (const auto& [email, sentence] : addresses) {
    EXPECT_EQ(d->call("cloud_send_code", {{"email", email}}).text(), sentence) << email;
  }
  // Unlike the address, the code is not trimmed: " 123456" is refused. The full-width digits are
  // six characters but not ASCII digits, so they are refused too.
  for (const std::string code : {" 123456", "12345", "12345a", "\uff11\uff12\uff13\uff14\uff15\uff16", "1234567"}) {
    EXPECT_EQ(d->call("cloud_login", {{"email", "a@quillnest.test"}, {"code", code}}).text(), "请输入 6 位验证码")
        << code;
  }
  // Checked before the accepted address below, which does send a request.
  EXPECT_EQ(control_.log().size(), 0u);
  // Trimmed, and 254 bytes is still an address.
  EXPECT_EQ(d->call("cloud_send_code", {{"email", "  " + local + "@quillnest.test\t"}}).text(), "null");
  // The lookup uses the address without its blanks, so this also shows that the trimmed form is
  // what reached the service.
  EXPECT_EQ(control_.otp(local + "@quillnest.test").size(), 6u);
}

TEST_F(Service, SignInSwitchesAccountsOnlyWithSyncOff) {
  auto d = device(dir_.path());
  const std::string first = fresh_email();
  // Signing in alone does not start syncing: the state says that it is waiting to be enabled.
  const json status = sign_in(*d, first);
  EXPECT_EQ(status["state"], "已登录，等待启用同步");
  EXPECT_EQ(status["email"], first);
  auto key = d->call("cloud_enable");
  ASSERT_FALSE(key.is_error()) << key.text();
  // The answer is a JSON string, so its quotes have to be parsed off before the 43 characters are
  // counted.
  EXPECT_EQ(json::parse(key.text()).get<std::string>().size(), 43u);
  // Sync on: a correct code is refused before any request.
  EXPECT_EQ(d->call("cloud_send_code", {{"email", first}}).text(), "null");
  EXPECT_EQ(d->call("cloud_login", {{"email", first}, {"code", control_.otp(first)}}).text(), "请先关闭同步再切换账号");
  // With `logout` false the session and the key stay; only syncing stops, which is what allows the
  // next sign-in.
  ASSERT_EQ(d->call("cloud_disable", {{"logout", false}}).text(), "null");
  // The same account keeps its key; another one drops it and the device list.
  sign_in(*d, first);
  EXPECT_EQ(d->call("cloud_recovery_key").text(), key.text());
  // Read after the same-account sign-in, so the one extra event can only belong to the switch to
  // another account.
  const std::size_t changes = d->app.count("connected_devices_changed");
  sign_in(*d, fresh_email());
  EXPECT_EQ(d->call("cloud_recovery_key").text(), "尚未创建恢复密钥");
  EXPECT_EQ(d->app.count("connected_devices_changed"), changes + 1);
}

TEST_F(Service, ASignInReplyWithoutEmailChangesNothing) {
  auto d = device(dir_.path());
  const std::string first = fresh_email();
  sign_in(*d, first);
  const std::string second = fresh_email();
  ASSERT_EQ(d->call("cloud_send_code", {{"email", second}}).text(), "null");
  // The rule edits the service's real reply, taking out /user/email and leaving the rest. The code
  // was right and the service accepted it, so the refusal comes from the client's check of the
  // reply.
  control_.add_fault({{"path", "/neondb/auth/sign-in/email-otp"},
                      {"patch", json::array({{{"op", "remove"}, {"path", "/user/email"}}})},
                      {"count", 1}});
  EXPECT_EQ(d->call("cloud_login", {{"email", second}, {"code", control_.otp(second)}}).text(), "邮箱无效");
  // The status answers from memory; the file read further down checks that nothing of the second
  // account was saved either.
  EXPECT_EQ(json::parse(d->call("cloud_status").text())["email"], first);
  ASSERT_TRUE(rpc(*d, "head"));  // refreshes the token and saves the session
  // The file is encrypted, so it is opened with the wrapping key held by this device's fake
  // system.
  auto saved = read_session_file(dir_.path() / kSessionFileName, d->system.platform().sync_wrapping_key);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->email, first);
}

TEST_F(Service, EnableChoosesAndProvesTheKey) {
  // The account's first device makes the key.
  TempDir first_dir;
  auto first = device(first_dir.path());
  const std::string email = fresh_email();
  sign_in(*first, email);
  // A blank key counts as none typed. With no encrypted data in the account yet, that makes a new
  // key instead of giving a format error.
  auto made = first->call("cloud_enable", {{"recoveryKey", "   "}});
  ASSERT_FALSE(made.is_error()) << made.text();
  const std::string key = json::parse(made.text());
  EXPECT_EQ(first->call("cloud_enable").text(), "null");  // stored now: not answered again

  auto second = device(dir_.path());
  sign_in(*second, email);
  std::string wrong = key;
  // Swapping one valid letter for another keeps 43 well-formed characters, so the key passes the
  // format check and fails only against the account's data. The last character would not do, as
  // its low bits must be zero.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  const std::pair<json, std::string> cases[] = {
      {nullptr, "该账号已有加密数据，请输入首次设备的恢复密钥"},
      {wrong, "恢复密钥不匹配或内容已损坏"},
      {key.substr(0, 42), "恢复密钥格式不正确，应为 43 个字符"},
  };
  for (const auto& [typed, sentence] : cases) {
    json args = json::object();
    // A null entry stands for leaving the argument out altogether, which is how an enable without
    // a typed key arrives.
    if (!typed.is_null()) args["recoveryKey"] = typed;
    EXPECT_EQ(second->call("cloud_enable", args).text(), sentence) << typed;
  }
  EXPECT_EQ(second->call("cloud_enable", {{"recoveryKey", " " + key + " "}}).text(), "null");
  auto status = json::parse(second->call("cloud_status").text());
  EXPECT_TRUE(status["enabled"]);
  EXPECT_TRUE(status["keyReady"]);
  // The scope is environment, colon, owner; it suffixes the stored keys, which keeps the cursors
  // of different accounts apart. The lambda holds the runtime lock just long enough to copy the
  // owner.
  const std::string scope = testing::service_config().environment + ":" + [&] {
    auto r = second->cloud()->runtime.lock();
    return (*r)->secrets.owner;
  }();
  EXPECT_EQ(second->sync_value("active_owner"), scope);
  ASSERT_TRUE(second->sync_value("cursor:" + scope));

  // Off and on again: the stored key and the stored cursor are kept.
  second->set_sync_value("cursor:" + scope, "77");
  ASSERT_EQ(second->call("cloud_disable", {{"logout", false}}).text(), "null");
  // Disabling empties the active owner but leaves the cursor row, so enabling again finds the
  // planted value and does not start over.
  EXPECT_EQ(second->sync_value("active_owner"), "");
  EXPECT_EQ(second->call("cloud_enable").text(), "null");
  EXPECT_EQ(second->sync_value("cursor:" + scope), "77");
}

// The account's catalog lists at most 256 groups: a device with more is refused before anything
// changes, with what to do, rather than failing every pass once enabled.
TEST_F(Service, MoreGroupsThanTheCatalogListsRefuseEnablingUntilSomeAreDeleted) {
  auto d = device(dir_.path());
  sign_in(*d, fresh_email());
  std::string last;
  {
    // The store is filled directly, under the state lock, which must be released before the
    // commands run; hence the block.
    auto inner = d->state->inner->lock();
    // Tells SQLite not to wait for the disk after each write, which would make 257 separate
    // inserts slow. The data is thrown away with the test.
    ASSERT_TRUE((*inner)->store.connection().execute("PRAGMA synchronous = OFF"));
    // 257 is one above the limit. `last` ends up as the id of the final group, the one deleted
    // later.
    for (int i = 0; i < 257; ++i) {
      auto group = (*inner)->store.create_group("分组 " + std::to_string(i), {});
      ASSERT_TRUE(group) << group.message();
      last = group->id;
    }
  }
  control_.clear_log();
  EXPECT_EQ(d->call("cloud_enable").text(), "分组超过 256 个，请先删除部分分组再开启同步");
  EXPECT_TRUE(control_.log().empty());
  auto status = json::parse(d->call("cloud_status").text());
  EXPECT_FALSE(status["enabled"]);
  EXPECT_FALSE(status["keyReady"]);
  // An owner that was never written and an empty one both count as not active.
  EXPECT_EQ(d->sync_value("active_owner").value_or(""), "");

  {
    auto inner = d->state->inner->lock();
    // Leaves 256 groups, the largest number accepted, so the two halves of the test sit on either
    // side of the limit.
    ASSERT_TRUE((*inner)->store.delete_group(last));
  }
  auto made = d->call("cloud_enable");
  ASSERT_FALSE(made.is_error()) << made.text();
  EXPECT_TRUE(json::parse(d->call("cloud_status").text())["enabled"]);
}

TEST_F(Service, ANewKeySurvivesAFailedHeadAndIsAnsweredByTheEnableThatCompletes) {
  auto d = device(dir_.path());
  sign_in(*d, fresh_email());
  // The `action` narrows the rule to the head request, and its single use lets the second enable
  // through.
  control_.add_fault({{"path", kRpc}, {"action", "head"}, {"status", 500}, {"count", 1}});
  EXPECT_EQ(d->call("cloud_enable").text(), "云端请求失败（HTTP 500），请检查登录状态或稍后重试");
  // The key was stored before the head request failed. Were it made anew on the retry, the user
  // could end up with a key that does not match the one in use.
  auto stored = d->call("cloud_recovery_key");
  ASSERT_FALSE(stored.is_error()) << stored.text();
  // This enable is the first to complete, so it answers the stored key in full; the one after it
  // answers null.
  EXPECT_EQ(d->call("cloud_enable").text(), stored.text());
  EXPECT_EQ(d->call("cloud_enable").text(), "null");
}

TEST_F(Service, ASecondSetUpReadsTheSessionBack) {
  std::string device_id;
  std::string key;
  std::optional<Key32> keyring;
  const std::string email = fresh_email();
  {
    auto d = device(dir_.path());
    sign_in(*d, email);
    key = json::parse(d->call("cloud_enable").text());
    auto runtime = d->cloud()->runtime.lock();
    device_id = (*runtime)->secrets.device;
    // Copied out before the first device goes away: the session file can only be opened again with
    // the same wrapping key. The runtime guard is declared after `d`, so it is released before `d`
    // is destroyed.
    keyring = d->system.wrapping_key;
  }
  // Built by hand because device() starts the device at once, and the wrapping key has to be in
  // place before start() reads the session file.
  auto again = std::make_unique<Device>(dir_.path(), clock_, testing::service_config());
  again->system.wrapping_key = keyring;  // the same user's keyring
  ASSERT_TRUE(again->start());
  auto runtime = again->cloud()->runtime.lock();
  EXPECT_EQ((*runtime)->secrets.device, device_id);
  EXPECT_EQ((*runtime)->secrets.email, email);
  EXPECT_TRUE((*runtime)->secrets.enabled);
  ASSERT_TRUE((*runtime)->secrets.key);
  EXPECT_EQ(std::string_view(*(*runtime)->secrets.key), key);
}

TEST_F(Service, DisableWithLogoutSignsOutAndForgetsTheAccount) {
  auto d = device(dir_.path());
  sign_in(*d, fresh_email());
  ASSERT_FALSE(d->call("cloud_enable").is_error());
  ASSERT_EQ(d->call("cloud_disable", {{"logout", true}}).text(), "null");
  // After logging out, the account, the key and the enabled flag must all be gone. The enable
  // below is refused for want of a login, where a merely disabled device would have been enabled
  // again.
  auto status = json::parse(d->call("cloud_status").text());
  EXPECT_EQ(status["state"], "未登录");
  EXPECT_TRUE(status["email"].is_null());
  EXPECT_FALSE(status["enabled"]);
  EXPECT_EQ(d->call("cloud_recovery_key").text(), "尚未创建恢复密钥");
  EXPECT_EQ(d->call("cloud_enable").text(), "请先登录");
  EXPECT_EQ(d->call("cloud_download_history").text(), "请先开启云同步");
  // The log was emptied in SetUp, so a sign-out found here was sent by this test.
  EXPECT_GE(control_.logged("/sign-out"), 1u);
}

// Two devices of one account, each with its own data directory, store and clock, heartbeating
// against the service.
class TwoDevices : public Service {
 protected:
  // Members are destroyed in reverse order, so the device goes before its clock and its directory.
  // `id` is empty until start() has signed the device in.
  struct Peer {
    TempDir dir;
    std::shared_ptr<FakeEngineClock> clock = std::make_shared<FakeEngineClock>();
    std::unique_ptr<Device> device;
    std::string id;
  };

  // The order matters: the first device's enable creates the account's key, which the second has
  // to present. Both then run until they list two devices, so the tests begin from a settled state
  // with the set-up's requests still in the log.
  void SetUp() override {
    Service::SetUp();
    const std::string email = fresh_email();
    start(first_, "ThinkPad X1", email);
    auto made = first_.device->call("cloud_enable");
    ASSERT_FALSE(made.is_error()) << made.text();
    start(second_, "Pixel 手机", email);
    ASSERT_EQ(second_.device->call("cloud_enable", {{"recoveryKey", json::parse(made.text())}}).text(), "null");
    ASSERT_TRUE(run_until(first_, [&] { return ids(first_).size() == 2; })) << directory(first_);
    ASSERT_TRUE(run_until(second_, [&] { return ids(second_).size() == 2; })) << directory(second_);
  }
  void TearDown() override {
    // Undoes freeze_service_clock. The service keeps its clock between tests, and a frozen one
    // would carry over into the next.
    control_.request("POST", "/clock", {{"offsetMs", 0}, {"frozenAt", nullptr}});
    Service::TearDown();
  }

  void start(Peer& peer, const std::string& name, const std::string& email) {
    peer.device = std::make_unique<Device>(peer.dir.path(), peer.clock, testing::service_config(), name);
    ASSERT_TRUE(peer.device->start());
    // Lets the device's loop reach its first wait on the fake clock before commands are sent.
    ASSERT_TRUE(peer.clock->await_waiting(1));
    sign_in(*peer.device, email);
    auto runtime = peer.device->cloud()->runtime.lock();
    peer.id = (*runtime)->secrets.device;
  }
  // Moves the peer's clock 250 ms at a time, each step once its loop sits in its wait, until
  // `done` holds; false when that takes more than `limit` of its time.
  bool run_until(Peer& peer, const std::function<bool()>& done, Millis limit = Millis(60'000)) {
    // `done` is tested before the clock moves, so a condition that already holds costs no time.
    // The limit itself is included: 60,000 ms gives up to 241 tests.
    for (Millis spent{0}; spent <= limit; spent += Millis(250)) {
      if (!peer.clock->await_waiting(peer.clock->waits_begun())) return false;
      if (done()) return true;
      if (!peer.clock->step(Millis(250))) return false;
    }
    return false;
  }
  bool run_for(Peer& peer, Millis total) {
    // Stops short of `total`, unlike run_until: 3,000 ms makes exactly 12 steps of 250 ms.
    for (Millis spent{0}; spent < total; spent += Millis(250)) {
      if (!peer.clock->await_waiting(peer.clock->waits_begun()) || !peer.clock->step(Millis(250))) return false;
    }
    return true;
  }
  // One more heartbeat of the peer (no other peer's clock moves meanwhile).
  bool beat(Peer& peer) {
    // The log does not tell the peers apart here, so the count rises for a heartbeat from either;
    // it is this peer's because the other one's clock stands still.
    const std::size_t before = control_.logged(kDevices);
    return run_until(
        peer, [&] { return control_.logged(kDevices) > before; }, Millis(11'000));
  }
  json directory(Peer& peer) { return json::parse(peer.device->call("cloud_devices").text()); }
  std::vector<std::string> ids(Peer& peer) {
    std::vector<std::string> out;
    // The named copy keeps the JSON alive during the loop. Looping over
    // directory(peer).at("devices") directly would leave a reference into a destroyed temporary.
    const json listed = directory(peer);
    for (const auto& entry : listed.at("devices")) out.push_back(entry["id"]);
    return out;
  }
  // Gives null for a device that is not listed, so a caller can compare fields without handling an
  // exception.
  json entry(Peer& peer, const std::string& id) {
    const json listed = directory(peer);
    for (const auto& e : listed.at("devices")) {
      if (e["id"] == id) return e;
    }
    return nullptr;
  }
  std::size_t changes(Peer& peer) { return peer.device->app.count("connected_devices_changed"); }
  bool connected(Peer& peer) { return json::parse(peer.device->call("cloud_status").text())["connected"]; }
  // The suffix of this peer's stored keys, as in "devices:" followed by the scope.
  std::string scope(Peer& peer) {
    auto runtime = peer.device->cloud()->runtime.lock();
    return (*runtime)->scoped_owner();
  }
  void freeze_service_clock(std::int64_t at) { control_.request("POST", "/clock", {{"frozenAt", at}}); }
  // The paths of the logged requests from the first one to `path` on.
  std::vector<std::string> paths_from(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& e : control_.log()) {
      const std::string p = e["path"];
      // Entries are skipped only while nothing has been collected. After the first match
      // everything is kept, cut to its last segment: a path ending in "/auth/token" becomes
      // "/token".
      if (out.empty() && !p.ends_with(path)) continue;
      out.push_back(p.substr(p.rfind('/')));
    }
    return out;
  }

  static constexpr const char* kDevices = "/neondb/rest/v1/rpc/clipboard_devices_v2";
  Peer first_;
  Peer second_;
};

TEST_F(TwoDevices, EachListsBothWithItselfFirst) {
  // The same checks run from both sides, so each device is once the local entry and once the
  // remote one.
  const std::pair<Peer*, Peer*> views[] = {{&first_, &second_}, {&second_, &first_}};
  for (const auto& [self, other] : views) {
    const json dir = directory(*self);
    ASSERT_EQ(dir["devices"].size(), 2u);
    EXPECT_EQ(dir["devices"][0]["id"], self->id);
    EXPECT_TRUE(dir["devices"][0]["isLocal"]);
    const json& them = dir["devices"][1];
    EXPECT_EQ(them["id"], other->id);
    EXPECT_FALSE(them["isLocal"]);
    EXPECT_EQ(them["name"], other == &first_ ? "ThinkPad X1" : "Pixel 手机");
    EXPECT_EQ(them["deviceType"], other == &first_ ? "laptop" : "smartphone");
    EXPECT_EQ(them["platform"], "Linux");
    EXPECT_EQ(them["systemVersion"], "Linux 6.1.0-test");
    EXPECT_TRUE(them["lastSeen"].is_string());
    EXPECT_TRUE(them["temporaryExpiresAt"].is_null());
    EXPECT_EQ(dir["local"]["id"], self->id);
    EXPECT_TRUE(dir["error"].is_null());
    EXPECT_TRUE(connected(*self));
    // The list is also written to the store, and must equal what the command answers.
    auto stored = self->device->sync_value("devices:" + scope(*self));
    ASSERT_TRUE(stored);
    EXPECT_EQ(json::parse(*stored), dir["devices"]);
  }
  // Each device's first heartbeat carried its sealed profile; the later ones, within 30 s, only
  // said that it is alive.
  std::vector<std::string> profiled;
  std::size_t alive = 0;
  const json log = control_.log();
  for (const auto& e : log) {
    if (e.at("path") != kDevices) continue;
    const json& sent = e.at("request").at("p_profile");
    if (sent.is_null()) {
      ++alive;
    } else {
      profiled.push_back(sent.at("id"));
      EXPECT_TRUE(sent.at("envelope").is_object());
    }
  }
  // Exactly two profiles, in the order in which the devices were enabled. This relies on the log
  // not having been cleared since SetUp.
  EXPECT_EQ(profiled, (std::vector<std::string>{first_.id, second_.id}));
  EXPECT_GT(alive, 0u);
}

TEST_F(TwoDevices, AnIdenticalListEmitsNothingAndALastSeenStepEmitsOnce) {
  control_.clear_log();
  // Freezing at the service's own current time keeps lastSeen from moving by itself. Adding 15,000
  // ms later crosses exactly one 15 s step, wherever in a step `at` falls.
  const std::int64_t at = control_.request("GET", "/clock")["now"];
  freeze_service_clock(at);
  // Both report at the frozen time, then the lists settle.
  ASSERT_TRUE(beat(second_));
  ASSERT_TRUE(beat(first_));
  ASSERT_TRUE(beat(first_));
  const std::size_t settled = changes(first_);
  const std::string seen = entry(first_, second_.id)["lastSeen"];
  // Four more replies with the same content must leave the event count alone.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(beat(first_));
  EXPECT_EQ(changes(first_), settled);

  // The service's times move in 15 s steps: one step later the other device's lastSeen differs.
  freeze_service_clock(at + 15'000);
  // The second device has to report at the new time first; until then the first one has nothing
  // new to receive.
  ASSERT_TRUE(run_until(second_, [&] { return entry(second_, second_.id)["lastSeen"] != seen; }));
  const json moved = entry(second_, second_.id)["lastSeen"];
  ASSERT_TRUE(run_until(first_, [&] { return entry(first_, second_.id)["lastSeen"] == moved; }));
  EXPECT_EQ(changes(first_), settled + 1);
  // Further heartbeats after the change bring the same list again, so the count stays at one more
  // than before.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(beat(first_));
  EXPECT_EQ(changes(first_), settled + 1);
  auto stored = first_.device->sync_value("devices:" + scope(first_));
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::parse(*stored), directory(first_)["devices"]);
}

TEST_F(TwoDevices, A401FromTheHeartbeatFetchesANewTokenFirst) {
  // A token fetched just now (the cached one has run out), so that only the 401 can explain the
  // next fetch.
  control_.clear_log();
  ASSERT_TRUE(first_.clock->await_waiting(first_.clock->waits_begun()));
  // One jump past the token's minute, made while the loop is waiting, so the next heartbeat has to
  // fetch a token.
  ASSERT_TRUE(first_.clock->step(Millis(60'001)));
  ASSERT_TRUE(run_until(first_, [&] { return control_.logged("/get-session") == 1; }));
  control_.add_fault({{"path", kDevices}, {"status", 401}, {"count", 1}});
  // Cleared after the fresh token was fetched, so the log holds what follows and paths_from()
  // starts at the heartbeat that is answered 401.
  control_.clear_log();
  // The failure shows up as the directory's `error`, which is how the test knows that the 401 has
  // been handled.
  ASSERT_TRUE(run_until(first_, [&] { return !directory(first_)["error"].is_null(); }));
  EXPECT_FALSE(connected(first_));
  EXPECT_EQ(ids(first_).size(), 2u);  // the held list stays
  ASSERT_TRUE(run_until(
      first_, [&] { return directory(first_)["error"].is_null(); }, Millis(11'000)));
  EXPECT_TRUE(connected(first_));
  const auto paths = paths_from(kDevices);
  // Guards the begin() + 4 below, which would run past the end of a shorter list.
  ASSERT_GE(paths.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 4),
            (std::vector<std::string>{"/clipboard_devices_v2", "/get-session", "/token", "/clipboard_devices_v2"}));
}

TEST_F(TwoDevices, TurningSyncOffTakesTheDeviceOffTheOthersList) {
  const std::size_t before = changes(first_);
  control_.clear_log();
  ASSERT_EQ(second_.device->call("cloud_disable", {{"logout", false}}).text(), "null");
  // Taken right after the command and before any clock moves, so the last entry is the disconnect.
  // value() with a default turns a missing field into a failed comparison, not an exception.
  const json log = control_.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().value("path", ""), kDevices);
  EXPECT_EQ(log.back().value("status", 0), 200);
  EXPECT_EQ(log.back().value("request", json()), json({{"p_profile", {{"disconnect", true}, {"id", second_.id}}}}));
  EXPECT_TRUE(directory(second_)["devices"].empty());
  ASSERT_TRUE(run_until(
      first_, [&] { return ids(first_).size() == 1; }, Millis(8'000)));
  EXPECT_EQ(ids(first_), std::vector<std::string>{first_.id});
  EXPECT_EQ(changes(first_), before + 1);
  // Sync off: no heartbeat from the second device.
  const std::size_t sent = control_.logged(kDevices);
  // Only the second device's clock moves here, so a rise in the count could not come from the
  // first one's heartbeat.
  ASSERT_TRUE(run_for(second_, Millis(3'000)));
  EXPECT_EQ(control_.logged(kDevices), sent);
}

TEST_F(TwoDevices, ADisconnectAnswered401IsIgnoredAndFetchesANewTokenFirst) {
  control_.add_fault({{"path", kDevices}, {"status", 401}, {"count", 1}});
  control_.clear_log();
  // The command still answers null: telling the service about the disconnect may fail without
  // stopping the user from turning sync off.
  ASSERT_EQ(second_.device->call("cloud_disable", {{"logout", false}}).text(), "null");
  EXPECT_FALSE(json::parse(second_.device->call("cloud_status").text())["enabled"]);
  ASSERT_EQ(second_.device->call("cloud_enable").text(), "null");  // the stored key
  // The list starts at the refused disconnect. The session and token requests right behind it show
  // that the enable did not reuse the rejected token.
  const auto paths = paths_from(kDevices);
  ASSERT_GE(paths.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 3),
            (std::vector<std::string>{"/clipboard_devices_v2", "/get-session", "/token"}));
}

}  // namespace
}  // namespace cloud
