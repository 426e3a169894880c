// The pairing commands and the grant requests on a scripted transport: installation of a
// received authorisation and its refusals (fixture states built with real crypto), the key
// hand-over, the page's signed requests, the API token of the snapshot, the activity counter,
// and grant requests with the end of a grant.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "clipboard_core/base64.hpp"
#include "clipboard_core/digest.hpp"
#include "clipboard_core/hex.hpp"
#include "cloud/engine.hpp"
#include "cloud/pairing/commands.hpp"
#include "cloud/pairing/service.hpp"
#include "cloud/pairing/signing.hpp"
#include "cloud/session_file.hpp"
#include "cloud/vault_check.hpp"
#include "cloud_fixture.hpp"
#include "fake_transport.hpp"
#include "quill_nest_app/cloud.hpp"
#include "quill_nest/build_constants.hpp"
#include "vectors.hpp"

namespace cloud {
namespace {

using nlohmann::json;
using testing::Device;
using testing::FakeEngineClock;
using testing::FakeTransport;
using testing::SentRequest;
using testing::TempDir;

const char* const kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const char* const kOtherKey = "HyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4";
const char* const kDeviceId = "7d0c2a4e-8f6b-4c1d-9a3e-2b5f6c7d8e9f";
const char* const kPairId = "cGFpci1zZXNzaW9uLWlkLTAwMDAwMDAwMDAwMDAwMDA";
const char* const kPairToken = "dG9rZW4tb2YtdGhlLXBhaXJpbmctc2Vzc2lvbi0wMDA";
const char* const kEnvironment = "quillnest-dev-project-0001:br-dev-main-001:v1";
constexpr std::int64_t kDay = 86'400'000;

Config test_config() {
  Config config;
  config.rest_host = "rest.test";
  config.auth_host = "auth.test";
  config.environment = kEnvironment;
  return config;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const json& pv() { return test::vectors().at("pairing"); }
std::string vector_secret() { return pv().at("secret").get<std::string>(); }
std::string vector_point() { return pv().at("point").get<std::string>(); }

class PairingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    pairing::forget_anonymous_token();
    transport_->answer([this](const SentRequest& r) { return answer(r); });
  }

  clipboard_core::Result<HttpReply> answer(const SentRequest& r) {
    std::lock_guard lock(mutex_);
    if (r.url.ends_with("/token/anonymous")) return testing::json_reply(200, json{{"token", anonymous_}}.dump());
    if (r.url.ends_with("/neondb/auth/token")) {
      if (on_token) on_token();
      return testing::json_reply(
          200, json{{"token", testing::jwt(token_owner_, clock_->epoch_ms() / 1000 + token_life_)}}.dump());
    }
    if (r.url.ends_with("clipboard_pairing_v2")) {
      if (on_pairing) on_pairing();
      const json body = json::parse(r.body);
      if (body["p_path"] == "/grant/data") return grant_reply;
      return testing::json_reply(pairing_status_, state_.dump());
    }
    if (r.url.ends_with("clipboard_sync_v3")) return testing::json_reply(200, json{{"check", vault_}}.dump());
    return testing::json_reply(404, "{}");
  }

  std::unique_ptr<Device> device(const std::optional<Secrets>& session) {
    auto made = std::make_unique<Device>(dir_->path(), clock_, test_config());
    made->engine->make_client = [this](const ClientSettings&) -> clipboard_core::Result<std::shared_ptr<Transport>> {
      return std::shared_ptr<Transport>(transport_);
    };
    if (session) {
      EXPECT_TRUE(
          write_session_file(dir_->path() / kSessionFileName, *session, made->system.platform().sync_wrapping_key));
    }
    EXPECT_TRUE(made->start());
    EXPECT_TRUE(clock_->await_waiting(1));
    return made;
  }

  static Secrets signed_out() {
    Secrets s;
    s.device = kDeviceId;
    s.environment = kEnvironment;
    return s;
  }
  static Secrets account(std::optional<std::string> key, bool enabled = false) {
    Secrets s = signed_out();
    s.cookie = "a.session_token=c";
    s.owner = "owner-A";
    s.email = "a@b.test";
    s.key = std::move(key);
    s.enabled = enabled;
    return s;
  }
  static Secrets granted(std::int64_t expires_at, std::uint8_t version = 2) {
    Secrets s = signed_out();
    s.owner = "owner-A";
    s.email = "临时授权连接";
    s.key = kKey;
    s.enabled = true;
    s.temporary = TemporaryGrant{kPairId, kPairToken, WipedString(vector_secret().c_str()), expires_at, version};
    return s;
  }

  // A consumed pairing state as the service answers it, with the vault check of `owner`.
  json consumed(const std::string& kind, const std::string& owner = "owner-A") {
    auto vault = seal_vault_check(kKey, kEnvironment, owner);
    EXPECT_TRUE(vault);
    json state = {
        {"version", 2},
        {"environment", kEnvironment},
        {"id", kPairId},
        {"state", "consumed"},
        {"expiresAt", clock_->epoch_ms() + 300'000},
        {"revision", 7},
        {"desktop",
         {{"deviceId", kDeviceId},
          {"ownerId", nullptr},
          {"signingKey", vector_point()},
          {"tokenHash", clipboard_core::to_hex(clipboard_core::sha256(std::string_view(kPairToken)))}}},
        {"decision",
         {{"kind", kind},
          {"source", "phone"},
          {"target", "desktop"},
          {"ownerId", owner},
          {"sourceDeviceId", "p"},
          {"targetDeviceId", kDeviceId},
          {"targetOwnerId", nullptr}}},
        {"vault", json::parse(*vault)},
    };
    if (kind == "temporary") state["receipt"] = {{"expiresAt", clock_->epoch_ms() + kDay}};
    return state;
  }

  void serve(json state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }

  json install_args(std::string secret = vector_secret(), std::string key = kKey) {
    return {{"id", kPairId}, {"key", key}, {"token", kPairToken}, {"signingSecret", secret}};
  }

  std::size_t state_reads() const {
    std::size_t n = 0;
    for (const auto& r : transport_->sent()) {
      if (r.url.ends_with("clipboard_pairing_v2")) n += json::parse(r.body)["p_path"] == "/pair/state" ? 1 : 0;
    }
    return n;
  }

  std::optional<Secrets> runtime_secrets(Device& d) {
    auto runtime = d.cloud()->runtime.lock();
    if (!runtime) return std::nullopt;
    return (*runtime)->secrets;
  }

  // A new data directory; the earlier ones stay until the test ends, for devices still running.
  void fresh_dir() {
    old_dirs_.push_back(std::move(dir_));
    dir_ = std::make_unique<TempDir>();
  }

  std::vector<std::unique_ptr<TempDir>> old_dirs_;
  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  std::shared_ptr<FakeEngineClock> clock_ = std::make_shared<FakeEngineClock>();
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::mutex mutex_;
  json state_;
  long pairing_status_ = 200;
  json vault_;
  std::string anonymous_ = "anon-1";
  std::string token_owner_ = "owner-A";
  std::int64_t token_life_ = 3600;
  HttpReply grant_reply = testing::json_reply(200, R"({"cursor":"0"})");
  std::function<void()> on_token;
  std::function<void()> on_pairing;
};

TEST_F(PairingCommands, ATemporaryAuthorisationInstallsAGrantOnASignedOutDesktop) {
  auto d = device(signed_out());
  serve(consumed("temporary"));
  const auto answer = d->call("cloud_pair_install", install_args());
  ASSERT_EQ(answer.text(), "null");
  auto s = runtime_secrets(*d);
  ASSERT_TRUE(s && s->temporary);
  EXPECT_EQ(s->temporary->id, kPairId);
  EXPECT_EQ(s->temporary->token, kPairToken);
  EXPECT_EQ(s->temporary->signing_secret, vector_secret().c_str());
  EXPECT_EQ(s->temporary->expires_at, clock_->epoch_ms() + kDay);
  EXPECT_EQ(s->temporary->transport_version, 2);
  EXPECT_EQ(s->owner, "owner-A");
  EXPECT_EQ(s->email, "临时授权连接");
  EXPECT_EQ(s->key, kKey);
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(d->sync_value("active_owner"), std::string(kEnvironment) + ":owner-A:temporary:" + kPairId);
  const json status = json::parse(d->call("cloud_status").text());
  EXPECT_EQ(status["email"], "临时授权连接");
  EXPECT_EQ(status["temporaryExpiresAt"], clock_->epoch_ms() + kDay);
  EXPECT_FALSE(status["keyReady"]);
  EXPECT_GE(d->app.count("connected_devices_changed"), 1u);
  auto saved = read_session_file(dir_->path() / kSessionFileName, d->system.platform().sync_wrapping_key);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, *s);

  // The state was fetched by a signed request of the desktop's side, under the anonymous token.
  const auto sent = transport_->sent();
  const auto state_request = std::find_if(sent.begin(), sent.end(),
                                          [](const SentRequest& r) { return r.url.ends_with("clipboard_pairing_v2"); });
  ASSERT_NE(state_request, sent.end());
  const json body = json::parse(state_request->body);
  EXPECT_EQ(body["p_path"], "/pair/state");
  EXPECT_TRUE(body["p_key"].is_null());
  EXPECT_EQ(body["p_raw"], std::string(R"({"id":")") + kPairId + R"(","side":"desktop"})");
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"p_key", "p_mac", "p_nonce", "p_path", "p_raw", "p_time"}));
  auto key = pairing::request_key(vector_secret());
  ASSERT_TRUE(key);
  EXPECT_EQ(body["p_mac"],
            pairing::request_mac(
                *key, pairing::canonical_text(quill_nest::build::kRequestLabel, kEnvironment, "/pair/state",
                                              body["p_time"].get<std::int64_t>(), body["p_nonce"].get<std::string>(),
                                              body["p_raw"].get<std::string>())));
  EXPECT_EQ(body["p_time"], clock_->epoch_ms());
  const auto bearer = std::find_if(state_request->headers.begin(), state_request->headers.end(),
                                   [](const auto& h) { return h.first == "Authorization"; });
  ASSERT_NE(bearer, state_request->headers.end());
  EXPECT_EQ(bearer->second, "Bearer anon-1");
}

TEST_F(PairingCommands, APermanentKeyDecisionGivesTheLoggedInAccountItsKey) {
  auto d = device(account(std::nullopt));
  serve(consumed("permanent-key"));
  ASSERT_EQ(d->call("cloud_pair_install", install_args()).text(), "null");
  auto s = runtime_secrets(*d);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->temporary);
  EXPECT_EQ(s->key, kKey);
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->cookie, "a.session_token=c");
  EXPECT_EQ(d->sync_value("active_owner"), std::string(kEnvironment) + ":owner-A");
  const json status = json::parse(d->call("cloud_status").text());
  EXPECT_TRUE(status["keyReady"]);
  EXPECT_TRUE(status["enabled"]);
}

TEST_F(PairingCommands, InstallRefusalsChangeNothing) {
  const std::int64_t now = clock_->epoch_ms();
  struct Case {
    const char* name;
    Secrets session;
    std::function<void(json&)> change;
    std::string error;
    std::string secret = vector_secret();
    std::string key = kKey;
  };
  const std::string other_point = pv().at("scalars")[0].at("point").get<std::string>();
  const auto unchanged = [](json&) {};
  std::vector<Case> cases = {
      {"wrong point", signed_out(), [&](json& s) { s["desktop"]["signingKey"] = other_point; }, "授权凭证不匹配"},
      {"pending", signed_out(), [](json& s) { s["state"] = "pending"; }, "扫码授权尚未完成"},
      {"target phone", signed_out(), [](json& s) { s["decision"]["target"] = "phone"; }, "扫码授权尚未完成"},
      {"other device", signed_out(), [](json& s) { s["desktop"]["deviceId"] = "00000000-0000-4000-8000-000000000000"; },
       "扫码授权尚未完成"},
      {"version 1", signed_out(), [](json& s) { s["version"] = 1; }, "扫码授权尚未完成"},
      {"version as text", signed_out(), [](json& s) { s["version"] = "2"; }, "扫码授权尚未完成"},
      {"other id", signed_out(), [](json& s) { s["id"] = "b3RoZXItc2Vzc2lvbi1pZC0wMDAwMDAwMDAwMDAwMDA"; },
       "扫码授权尚未完成"},
      {"other environment", signed_out(), [](json& s) { s["environment"] = "other:br:v1"; }, "扫码授权尚未完成"},
      {"no owner", signed_out(), [](json& s) { s["decision"]["ownerId"] = nullptr; }, "授权账号缺失"},
      {"key that does not open the vault", signed_out(), unchanged, "恢复密钥不匹配或内容已损坏", vector_secret(),
       kOtherKey},
      {"vault of another text", signed_out(),
       [](json& s) {
         auto other =
             seal_vault_check(VaultLabels{"Another vault text 000001", "vault-check"}, kKey, kEnvironment, "owner-A");
         s["vault"] = json::parse(*other);
       },
       "接收到的密钥校验失败"},
      {"receipt missing", signed_out(), [](json& s) { s.erase("receipt"); }, "授权时限缺失"},
      {"receipt not an integer", signed_out(), [](json& s) { s["receipt"]["expiresAt"] = 1.5; }, "授权时限缺失"},
      {"receipt 1 ms ago", signed_out(), [&](json& s) { s["receipt"]["expiresAt"] = now - 1; }, "授权凭证无效"},
      {"receipt now", signed_out(), [&](json& s) { s["receipt"]["expiresAt"] = now; }, "授权凭证无效"},
      {"receipt 24 h 5 min 1 ms ahead", signed_out(),
       [&](json& s) { s["receipt"]["expiresAt"] = now + kDay + 300'001; }, "授权凭证无效"},
      {"receipt 48 h ahead", signed_out(), [&](json& s) { s["receipt"]["expiresAt"] = now + 2 * kDay; },
       "授权凭证无效"},
      {"token hash mismatch", signed_out(), [](json& s) { s["desktop"]["tokenHash"] = std::string(64, 'a'); },
       "授权凭证无效"},
      {"permanent key of another account", account(std::nullopt),
       [](json& s) {
         s["decision"]["kind"] = "permanent-key";
         s["decision"]["ownerId"] = "owner-B";
         s["vault"] = json::parse(*seal_vault_check(kKey, kEnvironment, "owner-B"));
       },
       "扫码认证账号已变化"},
      {"unknown kind", signed_out(), [](json& s) { s["decision"]["kind"] = "noop"; }, "扫码认证账号已变化"},
      {"temporary over an account with its key", account(kKey), unchanged,
       "此电脑已登录并保存恢复密钥，请先退出账号再接受临时授权"},
      {"zero scalar", signed_out(), unchanged, "设备授权凭证无效", pv().at("invalidScalars")[0].get<std::string>()},
      {"scalar n", signed_out(), unchanged, "设备授权凭证无效", pv().at("invalidScalars")[1].get<std::string>()},
      {"scalar 2^256 - 1", signed_out(), unchanged, "设备授权凭证无效",
       pv().at("invalidScalars")[2].get<std::string>()},
      {"31-byte secret", signed_out(), unchanged, "设备授权凭证无效",
       clipboard_core::base64url_encode(std::vector<std::uint8_t>(31, 1))},
      {"33-byte secret", signed_out(), unchanged, "设备授权凭证无效",
       clipboard_core::base64url_encode(std::vector<std::uint8_t>(33, 1))},
      {"padded secret", signed_out(), unchanged, clipboard_core::base64url_decode(vector_secret() + "=").message(),
       vector_secret() + "="},
      {"secret with set trailing bits", signed_out(), unchanged,
       clipboard_core::base64url_decode(vector_secret().substr(0, 42) + "9").message(),
       vector_secret().substr(0, 42) + "9"},
  };
  for (const auto& c : cases) {
    fresh_dir();
    pairing::forget_anonymous_token();
    auto d = device(c.session);
    json state = consumed("temporary");
    c.change(state);
    serve(state);
    const std::string before_file = file_bytes(dir_->path() / kSessionFileName);
    const auto before_owner = d->sync_value("active_owner");
    const auto before = runtime_secrets(*d);
    const auto answer = d->call("cloud_pair_install", install_args(c.secret, c.key));
    EXPECT_TRUE(answer.is_error()) << c.name;
    EXPECT_EQ(answer.text(), c.error) << c.name;
    EXPECT_EQ(runtime_secrets(*d), before) << c.name;
    EXPECT_EQ(file_bytes(dir_->path() / kSessionFileName), before_file) << c.name;
    EXPECT_EQ(d->sync_value("active_owner"), before_owner) << c.name;
  }
}

TEST_F(PairingCommands, TheScalarsNextToTheLimitsAreAccepted) {
  for (const json& s : pv().at("scalars")) {
    fresh_dir();
    auto d = device(signed_out());
    json state = consumed("temporary");
    state["desktop"]["signingKey"] = s.at("point");
    serve(state);
    EXPECT_EQ(d->call("cloud_pair_install", install_args(s.at("secret").get<std::string>())).text(), "null")
        << s.at("name");
  }
}

TEST_F(PairingCommands, AFailingSaveOrStoreWriteRollsTheSessionBack) {
  struct Case {
    const char* name;
    std::function<void(Device&)> break_it;
    bool store_readable;
  };
  const Case cases[] = {
      {"the keyring refuses the save",
       [](Device& d) {
         std::lock_guard lock(d.system.mutex);
         d.system.keyring_status = -25293;
       },
       true},
      // The save goes through and the store write after it fails: the file is put back as it was.
      {"the data mutex is poisoned",
       [](Device& d) {
         try {
           auto inner = d.state->inner->lock();
           throw std::runtime_error("a holder unwinds");
         } catch (const std::runtime_error&) {
         }
       },
       false},
  };
  for (const auto& c : cases) {
    fresh_dir();
    auto d = device(account(std::nullopt));
    serve(consumed("permanent-key"));
    const std::string before_file = file_bytes(dir_->path() / kSessionFileName);
    const auto before = runtime_secrets(*d);
    c.break_it(*d);
    const auto answer = d->call("cloud_pair_install", install_args());
    EXPECT_TRUE(answer.is_error()) << c.name;
    EXPECT_EQ(runtime_secrets(*d), before) << c.name;
    EXPECT_EQ(file_bytes(dir_->path() / kSessionFileName), before_file) << c.name;
    if (c.store_readable) {
      EXPECT_EQ(d->sync_value("active_owner"), "") << c.name;
    }
  }
}

TEST_F(PairingCommands, AConsumedStateOfTheSameSessionIsUsedWithoutARequest) {
  auto d = device(signed_out());
  {
    auto pairing = d->cloud()->pairing.lock();
    (*pairing)->last_pairing_state = consumed("temporary");
  }
  serve(json{{"error", "PAIR_UNAVAILABLE"}});
  ASSERT_EQ(d->call("cloud_pair_install", install_args()).text(), "null");
  EXPECT_EQ(state_reads(), 0u);

  // A cached state of another session: the service is asked.
  fresh_dir();
  auto e = device(signed_out());
  {
    auto pairing = e->cloud()->pairing.lock();
    json other = consumed("temporary");
    other["id"] = "b3RoZXItc2Vzc2lvbi1pZC0wMDAwMDAwMDAwMDAwMDA";
    (*pairing)->last_pairing_state = other;
  }
  EXPECT_EQ(e->call("cloud_pair_install", install_args()).text(), "二维码已过期，请刷新");
  EXPECT_EQ(state_reads(), 1u);
}

TEST_F(PairingCommands, TheKeyIsHandedOverOnlyAfterItsVaultCheck) {
  vault_ = json::parse(*seal_vault_check(kKey, kEnvironment, "owner-A"));
  {
    auto d = device(account(kKey));
    EXPECT_EQ(d->call("cloud_pair_key").text(), json(kKey).dump());
  }
  struct Case {
    const char* name;
    Secrets session;
    json vault;
    std::string error;
  };
  const Case cases[] = {
      {"signed out", signed_out(), vault_, "请先登录云同步"},
      {"without a key", account(std::nullopt), vault_, "请先完成密钥认证"},
      {"under a grant", granted(clock_->epoch_ms() + kDay), vault_, "临时授权设备不能继续授权其他设备"},
      {"check of another text", account(kKey),
       json::parse(
           *seal_vault_check(VaultLabels{"Another vault text 000001", "vault-check"}, kKey, kEnvironment, "owner-A")),
       "恢复密钥校验失败"},
      {"check of another key", account(kKey), json::parse(*seal_vault_check(kOtherKey, kEnvironment, "owner-A")),
       "恢复密钥不匹配或内容已损坏"},
  };
  for (const auto& c : cases) {
    fresh_dir();
    vault_ = c.vault;
    auto d = device(c.session);
    EXPECT_EQ(d->call("cloud_pair_key").text(), c.error) << c.name;
  }
}

TEST_F(PairingCommands, ContextOfSignedOutAndGrantDesktops) {
  {
    auto d = device(signed_out());
    EXPECT_EQ(d->call("cloud_pair_context").text(), std::string(R"({"deviceId":")") + kDeviceId +
                                                        R"(","environment":")" + kEnvironment +
                                                        R"(","hasKey":false,"ownerId":null})");
  }
  fresh_dir();
  {
    auto d = device(account(kKey));
    const json context = json::parse(d->call("cloud_pair_context").text());
    EXPECT_TRUE(context["hasKey"]);
    EXPECT_EQ(context["ownerId"], "owner-A");
  }
  fresh_dir();
  auto d = device(granted(clock_->epoch_ms() + kDay));
  EXPECT_EQ(d->call("cloud_pair_context").text(), "临时授权设备不能继续授权其他设备");
}

json page_request(const std::string& path, std::string raw, json key = nullptr) {
  return {{"path", path},
          {"raw", std::move(raw)},
          {"time", 1},
          {"nonce", std::string(43, 'A')},
          {"signature", std::string(43, 'B')},
          {"requestKey", key}};
}

TEST_F(PairingCommands, PageRequestsAreCheckedThenSentAsSigned) {
  auto d = device(signed_out());
  serve(json{{"id", kPairId}, {"state", "pending"}});
  EXPECT_EQ(d->call("cloud_pair_request", page_request("/pair/join", "{}")).text(), "无效的扫码请求");
  EXPECT_EQ(d->call("cloud_pair_request", page_request("/grant/data", "{}")).text(), "无效的扫码请求");
  EXPECT_EQ(d->call("cloud_pair_request", page_request("/pair/state", std::string(32'769, ' '))).text(),
            "无效的扫码请求");
  EXPECT_TRUE(transport_->sent().empty());
  const auto exact = d->call("cloud_pair_request", page_request("/pair/state", std::string(32'768, ' ')));
  EXPECT_FALSE(exact.is_error()) << exact.text();

  // The request key travels on "/pair/create" only.
  const std::string key(43, 'K');
  ASSERT_FALSE(d->call("cloud_pair_request", page_request("/pair/create", "{}", key)).is_error());
  ASSERT_FALSE(d->call("cloud_pair_request", page_request("/pair/state", "{}", key)).is_error());
  const auto sent = transport_->sent();
  std::vector<json> bodies;
  for (const auto& r : sent) {
    if (r.url.ends_with("clipboard_pairing_v2")) bodies.push_back(json::parse(r.body));
  }
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1]["p_key"], key);
  EXPECT_TRUE(bodies[2]["p_key"].is_null());
  EXPECT_EQ(bodies[2]["p_mac"], std::string(43, 'B'));
  EXPECT_EQ(bodies[2]["p_raw"], "{}");
  EXPECT_EQ(bodies[2]["p_time"], 1);

  // A consumed reply is kept for the installation.
  serve(json{{"id", kPairId}, {"state", "consumed"}});
  ASSERT_FALSE(d->call("cloud_pair_request", page_request("/pair/state", "{}")).is_error());
  auto pairing = d->cloud()->pairing.lock();
  ASSERT_TRUE((*pairing)->last_pairing_state);
  EXPECT_EQ((*(*pairing)->last_pairing_state)["state"], "consumed");
}

TEST_F(PairingCommands, AnAccountChangeBeforeOrAfterTheRequestFailsIt) {
  auto d = device(account(kKey));
  serve(json{{"id", kPairId}, {"state", "pending"}});
  auto change = [&] {
    auto pairing = d->cloud()->pairing.lock();
    (*pairing)->owner = "owner-B";
  };
  on_token = change;
  EXPECT_EQ(d->call("cloud_pair_request", page_request("/pair/state", "{}")).text(), "账号状态已变化，请重新扫码");
  on_token = nullptr;
  {
    auto pairing = d->cloud()->pairing.lock();
    (*pairing)->owner = "owner-A";
  }
  on_pairing = change;
  EXPECT_EQ(d->call("cloud_pair_request", page_request("/pair/state", "{}")).text(), "账号已变化，请重新扫码");
}

TEST_F(PairingCommands, TheApiTokenIsCheckedAndCachedByItsExpiry) {
  auto d = device(account(kKey));
  serve(json{{"id", kPairId}, {"state", "pending"}});
  token_life_ = 31;
  ASSERT_FALSE(d->call("cloud_pair_request", page_request("/pair/state", "{}")).is_error());
  ASSERT_FALSE(d->call("cloud_pair_request", page_request("/pair/state", "{}")).is_error());
  EXPECT_EQ(transport_->count("/neondb/auth/token"), 1u);  // cached for one second
  clock_->advance(Millis(1'000));
  ASSERT_FALSE(d->call("cloud_pair_request", page_request("/pair/state", "{}")).is_error());
  EXPECT_EQ(transport_->count("/neondb/auth/token"), 2u);

  clock_->advance(Millis(1'000));
  token_life_ = 30;
  EXPECT_EQ(d->call("cloud_pair_request", page_request("/pair/state", "{}")).text(), "登录已过期，请重新连接");
  token_life_ = 3600;
  token_owner_ = "owner-B";
  EXPECT_EQ(d->call("cloud_pair_request", page_request("/pair/state", "{}")).text(), "账号已变化，请重新连接");
  const auto sent = transport_->sent();
  const auto& fetch = *std::find_if(sent.begin(), sent.end(),
                                    [](const SentRequest& r) { return r.url.ends_with("/neondb/auth/token"); });
  EXPECT_EQ(fetch.headers, (std::vector<std::pair<std::string, std::string>>{{"Cookie", "a.session_token=c"},
                                                                             {"Origin", "https://auth.test"}}));
}

TEST_F(PairingCommands, TheActivityCounterNeverGoesBelowZero) {
  auto d = device(signed_out());
  EXPECT_EQ(d->call("cloud_pair_activity", {{"active", false}}).text(), "null");
  EXPECT_EQ(d->cloud()->pairing_activity.load(), 0u);
  // Each thread raises before it lowers and then lowers once more than it raised.
  std::vector<std::thread> threads;
  std::atomic<bool> wrapped{false};
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        pairing::cloud_pair_activity(d->app, true);
        pairing::cloud_pair_activity(d->app, false);
        if (d->cloud()->pairing_activity.load() > 64) wrapped = true;
      }
      pairing::cloud_pair_activity(d->app, false);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(wrapped.load());
  EXPECT_EQ(d->cloud()->pairing_activity.load(), 0u);

  // A page that reloads or whose web process ends leaves no pause behind.
  for (int i = 0; i < 3; ++i) pairing::cloud_pair_activity(d->app, true);
  ::cloud::page_reset(d->app);
  EXPECT_EQ(d->cloud()->pairing_activity.load(), 0u);
}

// ---- grant requests ----

TEST_F(PairingCommands, AGrantRequestIsSignedForGrantDataWithTheAnonymousBearer) {
  auto d = device(granted(clock_->epoch_ms() + kDay));
  ASSERT_TRUE(clock_->step(Millis(600)));  // the first turn's heartbeat went out already
  auto runtime = d->cloud()->runtime.lock();
  Runtime& rt = **runtime;
  WipingJson data = WipingJson::object();
  data["after"] = 5;
  auto reply = rt.temporary_rpc("sync", "pull", data);
  ASSERT_TRUE(reply) << reply.message();
  const auto sent = transport_->sent();
  const json body = json::parse(sent.back().body);
  EXPECT_EQ(body["p_path"], "/grant/data");
  EXPECT_TRUE(body["p_key"].is_null());
  EXPECT_EQ(body["p_raw"], std::string(R"({"action":"pull","channel":"sync","data":{"after":5},"id":")") + kPairId +
                               R"(","token":")" + kPairToken + R"("})");
  auto key = pairing::request_key(vector_secret());
  EXPECT_EQ(body["p_mac"],
            pairing::request_mac(
                *key, pairing::canonical_text(quill_nest::build::kRequestLabel, kEnvironment, "/grant/data",
                                              body["p_time"].get<std::int64_t>(), body["p_nonce"].get<std::string>(),
                                              body["p_raw"].get<std::string>())));
  EXPECT_EQ(sent.back().headers.front().second, "Bearer anon-1");
}

TEST_F(PairingCommands, A401EmptiesTheAnonymousSlotSoTheNextRequestFetchesAToken) {
  auto d = device(granted(clock_->epoch_ms() + kDay));
  auto runtime = d->cloud()->runtime.lock();
  Runtime& rt = **runtime;
  ASSERT_TRUE(rt.temporary_rpc("sync", "head", WipingJson::object()));
  const std::size_t fetched = transport_->count("/token/anonymous");
  ASSERT_TRUE(rt.temporary_rpc("sync", "head", WipingJson::object()));
  EXPECT_EQ(transport_->count("/token/anonymous"), fetched);
  grant_reply = testing::json_reply(401, R"({"error":"INVALID_TOKEN"})");
  EXPECT_EQ(rt.temporary_rpc("sync", "head", WipingJson::object()).message(), "扫码请求未完成，请重试或刷新二维码");
  grant_reply = testing::json_reply(200, "{}");
  anonymous_ = "anon-2";
  ASSERT_TRUE(rt.temporary_rpc("sync", "head", WipingJson::object()));
  EXPECT_EQ(transport_->count("/token/anonymous"), fetched + 1);
  EXPECT_EQ(transport_->sent().back().headers.front().second, "Bearer anon-2");
}

TEST_F(PairingCommands, AGrantTheServiceNoLongerHonoursEndsOnTheNextTurn) {
  // Far from its end time the service ended it (revoked); near it, the service's clock is ahead.
  struct Case {
    const char* name;
    std::int64_t left;
    const char* request_text;
    const char* state;
  };
  const Case cases[] = {
      {"a day before its end", kDay, "临时授权已结束，请重新扫码", "临时授权已结束，请重新扫码"},
      {"a minute before its end", 60'000, "24 小时临时授权已到期，请重新扫码", "临时授权已到期，请重新扫码"},
  };
  for (const auto& c : cases) {
    auto d = device(granted(clock_->epoch_ms() + c.left));
    ASSERT_TRUE(clock_->step(Millis(600)));
    grant_reply = testing::json_reply(410, R"({"error":"GRANT_EXPIRED_OR_REVOKED"})");
    {
      auto runtime = d->cloud()->runtime.lock();
      auto reply = (*runtime)->temporary_rpc("sync", "head", WipingJson::object());
      ASSERT_FALSE(reply) << c.name;
      EXPECT_TRUE(pairing::is_expired_temporary(reply.error())) << c.name;
      EXPECT_EQ(reply.message(), "临时授权已到期或撤销，请重新扫码") << c.name;
      EXPECT_EQ((*runtime)->secrets.temporary->expires_at, 0) << c.name;
      EXPECT_EQ((*runtime)->temporary_rpc("sync", "head", WipingJson::object()).message(), c.request_text) << c.name;
    }
    // The woken turn must have ended (the loop waits again) before the clock moves on.
    const std::uint64_t waits = clock_->waits_begun();
    d->cloud()->wake->send();
    ASSERT_TRUE(clock_->await_waiting(waits + 1)) << c.name;
    ASSERT_TRUE(clock_->step(Millis(600)));
    const json status = json::parse(d->call("cloud_status").text());
    EXPECT_EQ(status["state"], c.state) << c.name;
    EXPECT_EQ(d->sync_value("active_owner"), "") << c.name;
    auto saved = read_session_file(dir_->path() / kSessionFileName, d->system.platform().sync_wrapping_key);
    ASSERT_TRUE(saved) << c.name;
    EXPECT_FALSE(saved->temporary) << c.name;
    EXPECT_FALSE(saved->key) << c.name;
    EXPECT_TRUE(saved->owner.empty()) << c.name;
    grant_reply = testing::json_reply(200, R"({"cursor":"0"})");
  }
}

TEST_F(PairingCommands, AGrantWithoutTransportVersionLoadsRefusesRequestsAndStillEnds) {
  auto d = device(granted(clock_->epoch_ms() + kDay, 0));
  {
    auto runtime = d->cloud()->runtime.lock();
    EXPECT_EQ((*runtime)->temporary_rpc("sync", "head", WipingJson::object()).message(),
              "扫码协议已更新，请退出临时连接后重新扫码");
  }
  EXPECT_EQ(transport_->count("clipboard_pairing_v2"), 0u);
  clock_->advance(Millis(kDay));
  // The woken turn must have ended (the loop waits again) before the clock moves on.
  const std::uint64_t waits = clock_->waits_begun();
  d->cloud()->wake->send();
  ASSERT_TRUE(clock_->await_waiting(waits + 1));
  ASSERT_TRUE(clock_->step(Millis(600)));
  EXPECT_EQ(json::parse(d->call("cloud_status").text())["state"], "临时授权已到期，请重新扫码");
}

}  // namespace
}  // namespace cloud
