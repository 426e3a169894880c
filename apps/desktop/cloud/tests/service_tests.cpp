// The engine against the development cloud service over HTTPS with its test CA
// (scripts/with-cloud-service.sh): reply limits and transport failures, the token cache, and
// the account commands through the dispatcher.
#include <gtest/gtest.h>

#include <fstream>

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

// Fault rules with this path hit the sync calls and leave the sign-in and token requests alone.
const char* const kRpc = "/neondb/rest/v1/rpc/clipboard_sync_v3";

// A random address gives a test an account of its own, so keys and devices that other tests left
// on the service cannot disturb it.
std::string fresh_email() { return "t-" + clipboard_core::new_uuid_v4() + "@quillnest.test"; }

// A file that cannot be opened gives an empty string.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Service : public ::testing::Test {
 protected:
  // Faults are cleared before a test as well as after it, as a run that was cut short may have
  // left some on the service. The log starts empty so that tests can compare exact counts.
  void SetUp() override {
    control_.clear_faults();
    control_.clear_log();
  }
  void TearDown() override { control_.clear_faults(); }

  std::unique_ptr<Device> device(const std::filesystem::path& dir) {
    auto made = std::make_unique<Device>(dir, clock_, testing::service_config());
    auto started = made->start();
    // EXPECT instead of ASSERT, because a function that returns a value cannot use ASSERT; a
    // failed start is reported and the test goes on with the device.
    EXPECT_TRUE(started) << (started ? "" : started.message());
    return made;
  }
  // Signs `d` in through the commands; answers the status JSON.
  json sign_in(Device& d, const std::string& email) {
    // The code has to be requested first, since the control API can only hand out one that was
    // sent. "null" is the JSON text of a command that succeeds without a value.
    EXPECT_EQ(d.call("cloud_send_code", {{"email", email}}).text(), "null");
    const std::string code = control_.otp(email);
    auto answer = d.call("cloud_login", {{"email", email}, {"code", code}});
    EXPECT_FALSE(answer.is_error()) << answer.text();
    return answer.is_error() ? json() : json::parse(answer.text());
  }
  // Holds the runtime's lock for the whole call, so tests that lock it themselves close their
  // block before they come here.
  clipboard_core::Result<WipingJson> rpc(Device& d, const std::string& action) {
    auto runtime = d.cloud()->runtime.lock();
    return (*runtime)->rpc(action, WipingJson::object());
  }

  ControlApi control_;
  std::shared_ptr<FakeEngineClock> clock_ = std::make_shared<FakeEngineClock>();
  TempDir dir_;
};

TEST_F(Service, RepliesAreReadWithTheirLimitAndTransportFailuresWordedAsSuch) {
  auto d = device(dir_.path());
  sign_in(*d, fresh_email());
  ASSERT_TRUE(rpc(*d, "head"));  // the token is cached from here on
  // The two quotes count as well: kReplyLimit - 2 letters make a JSON string of exactly
  // kReplyLimit bytes. The space added in the second case leaves the JSON valid, so only the size
  // can be the reason for refusing it.
  const std::string exact = "\"" + std::string(kReplyLimit - 2, 'a') + "\"";
  struct Case {
    const char* name;
    json rule;
    std::optional<std::string> error;
  };
  // A case without an error text must be accepted; the others must fail with exactly that
  // sentence.
  const Case cases[] = {
      {"exactly 1 MiB", {{"status", 200}, {"body", exact}, {"contentType", "application/json"}}, std::nullopt},
      {"one byte more", {{"status", 200}, {"body", exact + " "}, {"contentType", "application/json"}}, "云端响应超过限制"},
      {"a redirect is not followed", {{"status", 302}, {"headers", {{"location", "https://example.test/"}}}},
       "云端请求失败（HTTP 302），请检查登录状态或稍后重试"},
      {"2xx not JSON", {{"status", 200}, {"body", "<html>"}}, "云端返回了无效数据"},
      {"service error code", {{"status", 400}, {"body", R"({"code":"OTP_EXPIRED"})"}}, "验证码无效或已过期，请重新获取"},
      {"delay past the time-out", {{"delayMs", 5'000}}, "无法连接同步服务"},
      {"dropped before the status", {{"close", true}}, "无法连接同步服务"},
  };
  for (const auto& c : cases) {
    json rule = c.rule;
    rule["path"] = kRpc;
    // One use per rule, and the clearing at the end of the loop drops a rule that was not used up,
    // so no case reaches into the next.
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
  // Proves that the device works with its own client, so the failure below can only come from the
  // one put in its place.
  ASSERT_TRUE(rpc(*d, "head"));
  ClientSettings settings;  // the system's bundle, which does not know the test CA
  auto other = make_https_transport(settings);
  ASSERT_TRUE(other);
  {
    // The inner block gives the lock back before rpc takes it again.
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
  // Drops the requests of the sign-in, so the counts below belong to the rpc calls alone.
  control_.clear_log();
  ASSERT_TRUE(rpc(*d, "head"));
  const std::string first_file = file_bytes(dir_.path() / kSessionFileName);
  ASSERT_TRUE(rpc(*d, "head"));
  // Two calls at the same fake time share one session check and one token.
  EXPECT_EQ(control_.logged("/get-session"), 1u);
  EXPECT_EQ(control_.logged("/auth/token"), 1u);
  // One millisecond past the minute, so the cached token is too old and the next call fetches both
  // again.
  clock_->advance(Millis(60'001));
  ASSERT_TRUE(rpc(*d, "head"));
  EXPECT_EQ(control_.logged("/get-session"), 2u);
  EXPECT_EQ(control_.logged("/auth/token"), 2u);
  EXPECT_NE(file_bytes(dir_.path() / kSessionFileName), first_file);  // saved again, fresh nonce

  // The call that meets the 401 fails and is not repeated by itself; the next one checks the
  // session anew, which makes the third request.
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
    // Signing out with a copy leaves the device's own secrets as they were, so it still believes
    // it is signed in and learns the truth from the service.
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
  // "@quillnest.test" is 15 bytes long, which leaves 239 for the local part of an address of 254
  // bytes. The first case below adds one letter to reach 255.
  const std::string local(254 - std::string("@quillnest.test").size(), 'a');
  // Blanks inside an address are refused, also the no-break space (U+00A0) and the ideographic
  // space (U+3000).
  const std::pair<std::string, const char*> addresses[] = {
      {local + "a@quillnest.test", "请输入有效邮箱"},  // 255 bytes
      {"a b@quillnest.test", "请输入有效邮箱"},
      {"a\u00a0b@quillnest.test", "请输入有效邮箱"},
      {"a\u3000b@quillnest.test", "请输入有效邮箱"},
      {"no-at-sign.test", "请输入有效邮箱"},
  };
  for (const auto& [email, sentence] : addresses) {
    EXPECT_EQ(d->call("cloud_send_code", {{"email", email}}).text(), sentence) << email;
  }
  // A code must be exactly six ASCII digits. Unlike an address it is not trimmed, so the leading
  // space is refused, and so are full-width digits.
  for (const std::string code : {" 123456", "12345", "12345a", "\uff11\uff12\uff13\uff14\uff15\uff16", "1234567"}) {
    EXPECT_EQ(d->call("cloud_login", {{"email", "a@quillnest.test"}, {"code", code}}).text(), "请输入 6 位验证码") << code;
  }
  // None of the ten refused inputs above led to a request.
  EXPECT_EQ(control_.log().size(), 0u);
  // Trimmed, and 254 bytes is still an address.
  EXPECT_EQ(d->call("cloud_send_code", {{"email", "  " + local + "@quillnest.test\t"}}).text(), "null");
  // The code is found under the address without blanks, so the trimmed form is what was sent.
  EXPECT_EQ(control_.otp(local + "@quillnest.test").size(), 6u);
}

TEST_F(Service, SignInSwitchesAccountsOnlyWithSyncOff) {
  auto d = device(dir_.path());
  const std::string first = fresh_email();
  const json status = sign_in(*d, first);
  EXPECT_EQ(status["state"], "已登录，等待启用同步");
  EXPECT_EQ(status["email"], first);
  auto key = d->call("cloud_enable");
  ASSERT_FALSE(key.is_error()) << key.text();
  // 43 characters is also the length that the format error for a typed key asks for.
  EXPECT_EQ(json::parse(key.text()).get<std::string>().size(), 43u);
  // Sync on: a correct code is refused before any request.
  EXPECT_EQ(d->call("cloud_send_code", {{"email", first}}).text(), "null");
  EXPECT_EQ(d->call("cloud_login", {{"email", first}, {"code", control_.otp(first)}}).text(), "请先关闭同步再切换账号");
  ASSERT_EQ(d->call("cloud_disable", {{"logout", false}}).text(), "null");
  // The same account keeps its key; another one drops it and the device list.
  sign_in(*d, first);
  EXPECT_EQ(d->call("cloud_recovery_key").text(), key.text());
  // Counted after the same account signed in again, so the one extra event below belongs to the
  // change of account.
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
  // The patch removes the address from an otherwise genuine reply, so the code itself is correct
  // and only the missing email can stop the sign-in.
  control_.add_fault({{"path", "/neondb/auth/sign-in/email-otp"},
                      {"patch", json::array({{{"op", "remove"}, {"path", "/user/email"}}})},
                      {"count", 1}});
  EXPECT_EQ(d->call("cloud_login", {{"email", second}, {"code", control_.otp(second)}}).text(), "邮箱无效");
  EXPECT_EQ(json::parse(d->call("cloud_status").text())["email"], first);
  ASSERT_TRUE(rpc(*d, "head"));  // refreshes the token and saves the session
  // Reads the file with the device's own wrapping key, to show that the saved session, and not
  // just the status in memory, still names the first account.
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
  // A key of blanks counts as none typed, so the account's first device makes a new one.
  auto made = first->call("cloud_enable", {{"recoveryKey", "   "}});
  ASSERT_FALSE(made.is_error()) << made.text();
  const std::string key = json::parse(made.text());
  EXPECT_EQ(first->call("cloud_enable").text(), "null");  // stored now: not answered again

  auto second = device(dir_.path());
  sign_in(*second, email);
  // Changing one letter keeps the length at 43, so this key passes the format check and fails only
  // against the account's data. The case with 42 characters fails on the format.
  std::string wrong = key;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  const std::pair<json, std::string> cases[] = {
      {nullptr, "该账号已有加密数据，请输入首次设备的恢复密钥"},
      {wrong, "恢复密钥不匹配或内容已损坏"},
      {key.substr(0, 42), "恢复密钥格式不正确，应为 43 个字符"},
  };
  for (const auto& [typed, sentence] : cases) {
    json args = json::object();
    // The null case leaves the argument out altogether, as a user who typed nothing would.
    if (!typed.is_null()) args["recoveryKey"] = typed;
    EXPECT_EQ(second->call("cloud_enable", args).text(), sentence) << typed;
  }
  EXPECT_EQ(second->call("cloud_enable", {{"recoveryKey", " " + key + " "}}).text(), "null");
  auto status = json::parse(second->call("cloud_status").text());
  EXPECT_TRUE(status["enabled"]);
  EXPECT_TRUE(status["keyReady"]);
  // Sync values are kept per environment and account, joined as "environment:owner". The lambda
  // holds the runtime's lock only while it reads the owner.
  const std::string scope = testing::service_config().environment + ":" +
                            [&] { auto r = second->cloud()->runtime.lock(); return (*r)->secrets.owner; }();
  EXPECT_EQ(second->sync_value("active_owner"), scope);
  ASSERT_TRUE(second->sync_value("cursor:" + scope));

  // Off and on again: the stored key and the stored cursor are kept.
  second->set_sync_value("cursor:" + scope, "77");
  ASSERT_EQ(second->call("cloud_disable", {{"logout", false}}).text(), "null");
  EXPECT_EQ(second->sync_value("active_owner"), "");
  EXPECT_EQ(second->call("cloud_enable").text(), "null");
  EXPECT_EQ(second->sync_value("cursor:" + scope), "77");
}

TEST_F(Service, ANewKeySurvivesAFailedHeadAndIsAnsweredByTheEnableThatCompletes) {
  auto d = device(dir_.path());
  sign_in(*d, fresh_email());
  // Only the first head request fails, so the first enable stops after the key was made and the
  // second can complete.
  control_.add_fault({{"path", kRpc}, {"action", "head"}, {"status", 500}, {"count", 1}});
  EXPECT_EQ(d->call("cloud_enable").text(), "云端请求失败（HTTP 500），请检查登录状态或稍后重试");
  // The key was stored although enable failed, and the next enable must answer this same key
  // instead of making another.
  auto stored = d->call("cloud_recovery_key");
  ASSERT_FALSE(stored.is_error()) << stored.text();
  EXPECT_EQ(d->call("cloud_enable").text(), stored.text());
  // The key has been answered once by a completed enable, so it is not given out again.
  EXPECT_EQ(d->call("cloud_enable").text(), "null");
}

TEST_F(Service, ASecondSetUpReadsTheSessionBack) {
  std::string device_id;
  std::string key;
  std::optional<Key32> keyring;
  const std::string email = fresh_email();
  {
    // The first device ends with this block, and its lock before it, so the second one starts in
    // the directory with no other device using it.
    auto d = device(dir_.path());
    sign_in(*d, email);
    key = json::parse(d->call("cloud_enable").text());
    auto runtime = d->cloud()->runtime.lock();
    device_id = (*runtime)->secrets.device;
    keyring = d->system.wrapping_key;
  }
  auto again = std::make_unique<Device>(dir_.path(), clock_, testing::service_config());
  // Has to be in place before start, so that the session written by the first device can be
  // opened.
  again->system.wrapping_key = keyring;  // the same user's keyring
  ASSERT_TRUE(again->start());
  auto runtime = again->cloud()->runtime.lock();
  EXPECT_EQ((*runtime)->secrets.device, device_id);
  EXPECT_EQ((*runtime)->secrets.email, email);
  EXPECT_TRUE((*runtime)->secrets.enabled);
  EXPECT_EQ((*runtime)->secrets.key, key);
}

TEST_F(Service, DisableWithLogoutSignsOutAndForgetsTheAccount) {
  auto d = device(dir_.path());
  sign_in(*d, fresh_email());
  ASSERT_FALSE(d->call("cloud_enable").is_error());
  // With logout set, the command also signs out at the service and drops the email and the key.
  // The checks below go through each of these.
  ASSERT_EQ(d->call("cloud_disable", {{"logout", true}}).text(), "null");
  auto status = json::parse(d->call("cloud_status").text());
  EXPECT_EQ(status["state"], "未登录");
  EXPECT_TRUE(status["email"].is_null());
  EXPECT_FALSE(status["enabled"]);
  EXPECT_EQ(d->call("cloud_recovery_key").text(), "尚未创建恢复密钥");
  // Without an account the missing sign-in is reported, while the history download below already
  // stops at sync being off.
  EXPECT_EQ(d->call("cloud_enable").text(), "请先登录");
  EXPECT_EQ(d->call("cloud_download_history").text(), "请先开启云同步");
  // SetUp emptied the log, so a sign-out found here was sent by this test.
  EXPECT_GE(control_.logged("/sign-out"), 1u);
}

}  // namespace
}  // namespace cloud
