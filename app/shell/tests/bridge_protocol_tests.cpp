#include <gtest/gtest.h>

#include "clipboard_core/strict_json.hpp"
#include "shell/bridge_protocol.hpp"

namespace shell::bridge {
namespace {

using nlohmann::json;
using quill_nest_app::Answer;

json parsed(const std::string& text) { return json::parse(text); }

TEST(ReadInvocation, TakesTheCommandAndItsArgumentObject) {
  auto invocation = read_invocation(R"({"cmd":"get_item","args":{"id":"a"}})");
  ASSERT_TRUE(invocation.ok());
  EXPECT_EQ(invocation->command, "get_item");
  EXPECT_EQ(invocation->args, (json{{"id", "a"}}));
  auto bare = read_invocation(R"({"cmd":"list_groups"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->args, json::object());
}

TEST(ReadInvocation, RefusesEverythingElse) {
  for (const char* text : {"", "[]", "\"get_item\"", R"({"args":{}})", R"({"cmd":7})", R"({"cmd":"x","args":[1]})",
                           R"({"cmd":"x","args":"{}"})", R"({"cmd":"a","cmd":"b"})", "{\"cmd\":\"x\""}) {
    EXPECT_FALSE(read_invocation(text).ok()) << text;
  }
}

// The message and its argument object are two of the 64 levels a page message may nest.
TEST(ReadInvocation, RefusesArgumentsNestedDeeperThan64Levels) {
  auto message = [](std::size_t depth) {
    return R"({"cmd":"save_settings","args":{"v":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  EXPECT_TRUE(read_invocation(message(62)).ok());
  for (std::size_t depth : {63, 100'000}) {
    auto invocation = read_invocation(message(depth));
    ASSERT_FALSE(invocation.ok()) << depth;
    EXPECT_EQ(invocation.message(), "JSON nested deeper than 64 levels") << depth;
  }
}

TEST(ShellCommands, OnlyTheSixGrantedOnesAreAllowed) {
  EXPECT_EQ(granted_shell_command("plugin:event|listen"), ShellCommand::listen);
  EXPECT_EQ(granted_shell_command("plugin:event|unlisten"), ShellCommand::unlisten);
  EXPECT_EQ(granted_shell_command("plugin:window|start_dragging"), ShellCommand::start_dragging);
  EXPECT_EQ(granted_shell_command("plugin:event|emit"), ShellCommand::emit);
  EXPECT_EQ(granted_shell_command("plugin:event|emit_to"), ShellCommand::emit_to);
  EXPECT_EQ(granted_shell_command("plugin:window|minimize"), ShellCommand::minimize);
  for (const char* refused : {"plugin:window|close", "plugin:window|set_position", "plugin:shell|open",
                              "plugin:event|Listen", "plugin:fs|read_file"}) {
    EXPECT_TRUE(is_shell_command(refused)) << refused;
    EXPECT_FALSE(granted_shell_command(refused)) << refused;
  }
  EXPECT_FALSE(is_shell_command("query_history"));
}

TEST(AppOrigin, IsExactlyAppLocalhost) {
  for (const char* inside :
       {"app://localhost", "app://localhost/", "app://localhost/index.html?x#y", "app://localhost#a"}) {
    EXPECT_TRUE(is_app_origin(inside)) << inside;
  }
  for (const char* outside : {"app://localhost.evil/", "app://localhost:8080/", "app://other/", "http://localhost/",
                              "https://example.com/", "about:blank", "", "app://localhost@evil/"}) {
    EXPECT_FALSE(is_app_origin(outside)) << outside;
  }
}

// The development server's origin counts only in development mode, and only with its own port.
TEST(PageOrigin, TakesTheDevelopmentServerOnlyInDevelopment) {
  struct Case {
    const char* uri;
    bool release;
    bool development;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"app://localhost/index.html", true, true},
           {"http://127.0.0.1:1420/", false, true},
           {"http://127.0.0.1:1420/src/main.tsx?t=1", false, true},
           {"http://127.0.0.1:1420", false, true},
           {"http://127.0.0.1:14200/", false, false},
           {"http://127.0.0.1:1421/", false, false},
           {"http://127.0.0.1/", false, false},
           {"http://localhost:1420/", false, false},
           {"https://127.0.0.1:1420/", false, false},
           {"http://127.0.0.1:1420@evil/", false, false},
       }) {
    EXPECT_EQ(is_page_origin(c.uri, false), c.release) << c.uri;
    EXPECT_EQ(is_page_origin(c.uri, true), c.development) << c.uri;
  }
  EXPECT_EQ(entry_url(false), "app://localhost/index.html");
  EXPECT_EQ(entry_url(true), "http://127.0.0.1:1420/");
}

TEST(ReplyText, CarriesValuesBytesAndSentences) {
  EXPECT_EQ(parsed(reply_text(Answer::json_text(R"({"total":3})"))), (json{{"ok", true}, {"value", {{"total", 3}}}}));
  EXPECT_EQ(parsed(reply_text(Answer::null())), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(parsed(reply_text(Answer::bytes({0x89, 'P', 'N', 'G'}))), (json{{"ok", true}, {"bytes", "iVBORw=="}}));
  EXPECT_EQ(parsed(reply_text(Answer::error("记录已不存在"))), (json{{"ok", false}, {"error", "记录已不存在"}}));
}

TEST(EventNames, AreTheTokensThePageMayListenTo) {
  EXPECT_TRUE(is_valid_event_name("history_changed"));
  EXPECT_TRUE(is_valid_event_name("a-b/c:d_9"));
  for (const char* bad : {"", "a b", "a\"b", "a.b", "历史"}) EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

TEST(EventListeners, DeliverToEverySubscriberOfTheEventInOrder) {
  EventListeners listeners;
  const std::uint64_t first = listeners.listen("history_changed", 11);
  const std::uint64_t other = listeners.listen("groups_changed", 12);
  const std::uint64_t second = listeners.listen("history_changed", 13);
  EXPECT_NE(first, second);

  auto calls = listeners.deliveries("history_changed", nullptr);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(parsed(calls[0]), json::array({11, {{"event", "history_changed"}, {"id", first}, {"payload", nullptr}}}));
  EXPECT_EQ(parsed(calls[1])[0], 13);

  listeners.unlisten("groups_changed", first);  // the wrong event: nothing changes
  EXPECT_EQ(listeners.deliveries("history_changed", nullptr).size(), 2u);
  listeners.unlisten("history_changed", first);
  EXPECT_EQ(listeners.deliveries("history_changed", nullptr).size(), 1u);
  EXPECT_EQ(parsed(listeners.deliveries("groups_changed", nullptr)[0])[1]["id"], other);
  listeners.clear();
  EXPECT_TRUE(listeners.deliveries("groups_changed", nullptr).empty());
}

TEST(EventListeners, WritePayloadsAsJsonNotAsScript) {
  EventListeners listeners;
  listeners.listen("ocr_changed", 1);
  // A title that would end a script string and run code if it were spliced into script text.
  const json payload = {{"id", "x"}, {"title", "\"); alert(1); (\"\u2028</script>"}, {"recognizedAt", 5}};
  auto calls = listeners.deliveries("ocr_changed", payload);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(parsed(calls[0])[1]["payload"], payload);
}

}  // namespace
}  // namespace shell::bridge
