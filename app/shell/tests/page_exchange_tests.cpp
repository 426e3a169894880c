// The host's buffers of one page message after its reply has gone to the page: the secrets the
// message or the answer carried are gone from every one of them.
#include <gtest/gtest.h>

#include <future>

#include "fake_application.hpp"
#include "quill_nest_app/blocking_pool.hpp"
#include "shell/page_exchange.hpp"

namespace shell::bridge {
namespace {

using nlohmann::json;
using quill_nest_app::Answer;
using quill_nest_app::Call;

constexpr std::string_view kKey = "QNRK-7Q2M-4XKD-9PWA-HC3V-LT8E";
constexpr std::string_view kToken = "grant-token-5e0c9a1b7f2d4e6a";
constexpr std::string_view kSigningSecret = "c2lnbmluZy1zZWNyZXQtb2YtdGhlLWdyYW50";

bool zeroed(std::string_view buffer) { return buffer.find_first_not_of('\0') == std::string_view::npos; }

class PageExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bodies that read the secrets from their arguments and answer one, as the cloud's do.
    dispatcher.set_handler("cloud_pair_install", [](Call& call) {
      const auto key = call.arg<std::string>("key");
      call.arg<std::string>("token");
      call.arg<std::string>("signingSecret");
      if (!call.ok()) return call.refusal();
      return key == kKey ? Answer::null() : Answer::error("授权凭证无效");
    });
    dispatcher.set_handler("cloud_recovery_key", [](Call&) { return Answer::value(std::string(kKey)); });
  }

  // Runs the message as the host does and answers the reply text the page received.
  std::string run(PageExchange& exchange) {
    auto sent = std::make_shared<std::promise<std::string>>();
    std::future<std::string> page = sent->get_future();
    const Invocation& invocation = *exchange.invocation();
    EXPECT_TRUE(dispatcher.dispatch(invocation.command, invocation.args, [&exchange, sent](Answer answer) {
      // The web view copies the text into the page; the host's copy is wiped after that.
      std::string page_copy = exchange.reply(answer);
      exchange.wipe();
      sent->set_value(std::move(page_copy));
    }));
    return page.get();
  }

  quill_nest_app::fakes::FakeApplication app;
  quill_nest_app::BlockingPool pool;
  quill_nest_app::Dispatcher dispatcher{app, pool};
};

TEST_F(PageExchangeTest, TheBuffersHoldNoSecretOnceTheReplyIsSent) {
  const struct {
    const char* name;
    json message;
    json reply;
  } cases[] = {
      {"cloud_pair_install",
       {{"cmd", "cloud_pair_install"},
        {"args", {{"id", "e3b0c442"}, {"key", kKey}, {"token", kToken}, {"signingSecret", kSigningSecret}}}},
       {{"ok", true}, {"value", nullptr}}},
      {"cloud_recovery_key",
       {{"cmd", "cloud_recovery_key"}, {"args", json::object()}},
       {{"ok", true}, {"value", kKey}}},
  };
  for (const auto& c : cases) {
    PageExchange exchange(c.message.dump());
    ASSERT_TRUE(exchange.invocation().ok()) << c.name;
    EXPECT_EQ(json::parse(run(exchange)), c.reply) << c.name;
    for (std::string_view buffer : exchange.buffers()) {
      EXPECT_FALSE(buffer.empty()) << c.name;
      EXPECT_TRUE(zeroed(buffer)) << c.name << ": " << buffer;
    }
  }
}

}  // namespace
}  // namespace shell::bridge
