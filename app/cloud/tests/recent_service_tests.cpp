// Part reads of the recent window through the real asynchronous client against the development
// service over HTTPS (scripts/with-cloud-service.sh): reply limits and statuses, a certificate
// from another CA, and a newer head interrupting a slow part.
#include <gtest/gtest.h>

#include "clipboard_core/random.hpp"
#include "cloud/async_client.hpp"
#include "cloud/engine.hpp"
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

// Matched by the fault rules and counted in the log checks; part reads and head probes both post
// here, so a rule needs its "action" member to pick one of them.
const char* const kRpc = "/neondb/rest/v1/rpc/clipboard_sync_v3";

class RecentService : public ::testing::Test {
 protected:
  // Fault rules live in the service, not in this object, so they are cleared before each test as
  // well as after it.
  void SetUp() override {
    control_.clear_faults();
    control_.clear_log();
  }
  void TearDown() override { control_.clear_faults(); }

  // A device signed in through the commands; `real_time` runs its engine on the system clock.
  std::unique_ptr<Device> signed_in(bool real_time = false) {
    auto d = std::make_unique<Device>(dir_.path(), clock_, testing::service_config());
    if (real_time) d->engine->config.clock = system_engine_clock();
    auto started = d->start();
    EXPECT_TRUE(started) << (started ? "" : started.message());
    // A new address per call gives a new account, so no cursor or event of an earlier test shows
    // up in this one.
    const std::string email = "t-" + clipboard_core::new_uuid_v4() + "@quillnest.test";
    EXPECT_EQ(d->call("cloud_send_code", {{"email", email}}).text(), "null");
    auto answer = d->call("cloud_login", {{"email", email}, {"code", control_.otp(email)}});
    EXPECT_FALSE(answer.is_error()) << answer.text();
    return d;
  }
  // Holds the runtime lock for the whole read, so a caller must not hold it already. The id is
  // random and names no stored event: the reply under test comes from a fault rule.
  static clipboard_core::Result<RecentPart> read_part(Device& d) {
    auto runtime = d.cloud()->runtime.lock();
    return (*runtime)->recent_part(*d.cloud(), clipboard_core::new_uuid_v4(), 0);
  }
  // A rule serves one request, so a test can queue a different reply for its next read.
  void fault(json rule) {
    rule["path"] = kRpc;
    rule["count"] = 1;
    control_.add_fault(rule);
  }

  ControlApi control_;
  std::shared_ptr<FakeEngineClock> clock_ = std::make_shared<FakeEngineClock>();
  TempDir dir_;
};

TEST_F(RecentService, PartRepliesAreReadWithTheirLimitAndStatus) {
  auto d = signed_in();
  // A JSON reply of exactly 1 MiB: {"data":"aaa…"}.
  const std::string exact = R"({"data":")" + std::string(kReplyLimit - 11, 'a') + "\"}";
  // The frame around the letters is 9 characters in front and 2 behind, hence the 11 taken off the
  // limit.
  ASSERT_EQ(exact.size(), kReplyLimit);
  // The second body only adds a space, which JSON allows after a value, so its size is the one
  // reason to refuse it.
  const struct {
    const char* name;
    json rule;
    std::optional<std::string> error;
  } cases[] = {
      {"exactly 1 MiB", {{"status", 200}, {"body", exact}, {"contentType", "application/json"}}, std::nullopt},
      {"1,048,577 bytes",
       {{"status", 200}, {"body", exact + " "}, {"contentType", "application/json"}},
       "云端响应超过限制"},
      {"HTTP 503", {{"status", 503}, {"body", R"({"message":"busy"})"}}, "云端读取失败（HTTP 503）"},
      {"a redirect is not followed",
       {{"status", 302}, {"headers", {{"location", "https://example.test/"}}}},
       "云端读取失败（HTTP 302）"},
  };
  for (const auto& c : cases) {
    json rule = c.rule;
    // Keeps a head probe from using up the rule meant for the part.
    rule["action"] = "part";
    fault(rule);
    auto part = read_part(*d);
    if (c.error) {
      ASSERT_FALSE(part) << c.name;
      EXPECT_EQ(part.message(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(part) << c.name << ": " << part.message();
      ASSERT_TRUE(part->reply) << c.name;
      EXPECT_EQ(text_member(*part->reply, "data")->size(), kReplyLimit - 11) << c.name;
    }
  }
  EXPECT_EQ(control_.logged("/auth/token"), 1u);  // one token for every read
}

TEST_F(RecentService, A401ToAPartReadDropsTheTokenAndTheNextReadFetchesOne) {
  auto d = signed_in();
  fault({{"action", "part"}, {"status", 401}, {"body", R"({"message":"JWT expired"})"}});
  auto part = read_part(*d);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.message(), "云端读取失败（HTTP 401）");
  // Counted after the failed read, so the session requests of the sign-in are not part of the
  // difference checked below.
  const std::size_t sessions = control_.logged("/get-session");
  fault({{"action", "part"}, {"status", 200}, {"body", R"({"data":"x"})"}, {"contentType", "application/json"}});
  ASSERT_TRUE(read_part(*d));
  EXPECT_EQ(control_.logged("/get-session"), sessions + 1);
}

TEST_F(RecentService, ACertificateNotFromTheConfiguredCaFailsTheRead) {
  auto d = signed_in();
  ClientSettings settings;  // the system's bundle, which does not know the test CA
  settings.connect_timeout = Millis(5'000);
  auto other = make_async_client(settings);
  ASSERT_TRUE(other);
  {
    // The inner block releases this lock before read_part takes the same one.
    auto runtime = d->cloud()->runtime.lock();
    (*runtime)->async_client = *other;
  }
  control_.clear_log();
  // If the request got through, this rule would make the read succeed, so a failure has to come
  // from the connection.
  fault({{"action", "part"}, {"status", 200}, {"body", R"({"data":"x"})"}, {"contentType", "application/json"}});
  auto part = read_part(*d);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.message(), kServiceUnreachable);
  EXPECT_EQ(control_.logged(kRpc), 0u);  // nothing reached the service
}

TEST_F(RecentService, ANewerHeadInterruptsASlowPart) {
  // The service waits out its delay in real time, so the engine has to measure its probe intervals
  // on the system clock too.
  auto d = signed_in(true);
  fault({{"action", "part"}, {"delayMs", 10'000}});
  // The service's head moves above the window's head (0 for this fresh account).
  control_.add_fault({{"path", kRpc},
                      {"action", "head"},
                      {"patch", json::array({{{"op", "replace"}, {"path", "/cursor"}, {"value", "5"}}})}});
  auto part = read_part(*d);
  // An interrupted read is a success without a reply, which lets the caller tell it from a
  // failure.
  ASSERT_TRUE(part) << part.message();
  EXPECT_FALSE(part->reply);
  EXPECT_GE(control_.logged(kRpc), 1u);
}

}  // namespace
}  // namespace cloud
