// The command channel: exact names, the three kinds, argument reading and its refusals, the
// generic sentences and the cloud commands without a cloud component.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "core_test_support.hpp"
#include "fake_application.hpp"
#include "quill_nest_app/dispatcher.hpp"

namespace {

using namespace quill_nest_app;
using fakes::FakeApplication;
using nlohmann::json;

// The state is built in SetUp but the application does not know it until register_state(), so a
// test can dispatch as if start-up had not got that far. Members are destroyed in reverse order:
// the dispatcher goes before the pool and the application it refers to, and the directory goes
// last, after the objects that use the store inside it.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { state = core_test::make_state(dir.path(), clock); }
  void register_state() { app.manage(state); }

  // Dispatches and notes whether the answer came before dispatch returned, on this thread.
  struct Immediate {
    bool handled = false;
    bool answered_inline = false;
    std::optional<Answer> answer;
  };
  // The callback writes to a local by reference, so use this only for commands expected to answer
  // before dispatch returns; tasks go through dispatcher.call, which hands back the answer.
  // Without an answer, answered_inline stays false and answer stays empty, so check them before
  // dereferencing.
  Immediate dispatch_inline(std::string_view name, const json& args) {
    Immediate out;
    const auto caller = std::this_thread::get_id();
    out.handled = dispatcher.dispatch(name, args, [&](Answer answer) {
      out.answered_inline = std::this_thread::get_id() == caller;
      out.answer = std::move(answer);
    });
    return out;
  }

  core_test::TempDir dir;
  clipboard_core::ManualClock clock{1'700'000'000'000};
  std::shared_ptr<AppState> state;
  FakeApplication app;
  BlockingPool pool;
  Dispatcher dispatcher{app, pool};
};

// The set drops duplicates and the counters do not: 48 distinct names against 4 + 2 + 42 = 48 rows
// shows that no name is listed twice. A new command has to change both the total and the count of
// its kind.
TEST_F(DispatcherTest, TheTableHolds48CommandsOfThreeKinds) {
  std::set<std::string_view> names;
  int immediate = 0, sync = 0, tasks = 0;
  for (const CommandSpec& spec : command_table()) {
    names.insert(spec.name);
    immediate += spec.kind == CommandKind::immediate;
    sync += spec.kind == CommandKind::sync_handler;
    tasks += spec.kind == CommandKind::task;
  }
  EXPECT_EQ(names.size(), 48u);
  EXPECT_EQ(immediate, 4);
  EXPECT_EQ(sync, 2);
  EXPECT_EQ(tasks, 42);
  // Every name is handled: the answer is never the shell's unknown-command error.
  register_state();
  // The empty object lacks arguments that many commands need, so refusals are expected here; the
  // single answer that fails the test is the unknown-command text.
  for (std::string_view name : names) {
    Answer answer = dispatcher.call(name, json::object());
    EXPECT_NE(answer.text(), shell_errors::unknown_command(name)) << name;
  }
}

// The near misses differ from a real name by case, by a space at either end, by a missing or an
// extra ending, or are empty. dispatch reports each by returning false with the callback unused,
// and call turns that same outcome into the unknown-command text.
TEST_F(DispatcherTest, OnlyAnExactNameIsHandled) {
  register_state();
  for (const char* name : {"Query_history", "query_History", "QUERY_HISTORY", "query_history ", " query_history",
                           "query", "query_historyx", ""}) {
    bool called = false;
    EXPECT_FALSE(dispatcher.dispatch(name, json::object(), [&](Answer) { called = true; })) << name;
    EXPECT_FALSE(called) << "nothing answers an unknown command: " << name;
    EXPECT_EQ(dispatcher.call(name).text(), shell_errors::unknown_command(name));
  }
}

// These six are the 4 immediate commands and the 2 sync handlers counted in the table test. A null
// answer in a case means that the loop checks only where the answer was given, and the text is
// compared after it.
TEST_F(DispatcherTest, TheSixLightCommandsAnswerOnTheDeliveringThread) {
  register_state();
  struct Case {
    const char* name;
    json args;
    const char* answer;
  } cases[] = {
      {"get_panel_pinned", json::object(), "false"},
      {"get_shortcut_options", json::object(), R"(["Super+Shift+V","Super+Alt+V","Alt+Shift+V","Super+Shift+Space"])"},
      {"set_panel_pointer_inside", {{"inside", true}}, "null"},
      {"set_panel_pinned", {{"enabled", false}}, "false"},
      {"cloud_pair_activity", {{"active", true}}, "null"},
      {"cloud_sync_now", json::object(), nullptr},
  };
  for (const Case& c : cases) {
    auto result = dispatch_inline(c.name, c.args);
    ASSERT_TRUE(result.handled) << c.name;
    ASSERT_TRUE(result.answered_inline) << c.name << " must be answered before dispatch returns";
    if (c.answer != nullptr) {
      EXPECT_EQ(result.answer->text(), c.answer) << c.name;
    }
  }
  EXPECT_EQ(dispatch_inline("cloud_sync_now", json::object()).answer->text(), kCloudNotStarted);
  EXPECT_EQ(pool.thread_count(), 0u) << "no task was queued";
}

// register_state() is left out on purpose: the list of shortcuts has to be answered without the
// state that other commands are refused for.
TEST_F(DispatcherTest, GetShortcutOptionsNeedsNoState) {
  auto result = dispatch_inline("get_shortcut_options", json::object());
  EXPECT_FALSE(result.answer->is_error());
}

// A wrong type, a null and a missing key are each refused with a text that names both the key and
// the command. Arguments that are no object at all, here an array, count as a missing key.
TEST_F(DispatcherTest, ArgumentRefusalsNameTheKeyAndLeaveTheFlag) {
  register_state();
  struct Case {
    json args;
    const char* reason_part;
  } cases[] = {
      {json::object(), "missing key"}, {{{"inside", "yes"}}, "inside"}, {{{"inside", nullptr}}, "inside"},
      {{{"inside", 1}}, "inside"},     {json::array(), "missing key"},
  };
  for (const Case& c : cases) {
    // Set again for each case, so that a refusal which stored false as a default for the
    // unreadable argument would show up below.
    state->pointer_inside->store(true);
    auto result = dispatch_inline("set_panel_pointer_inside", c.args);
    ASSERT_TRUE(result.answer->is_error()) << c.args.dump();
    const std::string& text = result.answer->text();
    EXPECT_NE(text.find("\"inside\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"set_panel_pointer_inside\""), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason_part), std::string::npos) << text;
    EXPECT_TRUE(state->pointer_inside->load()) << "the flag is unchanged after " << c.args.dump();
  }
}

// The empty arguments would be refused as well, for the lack of "inside", so getting the
// missing-state text shows which check comes first.
TEST_F(DispatcherTest, MissingStateIsRefusedBeforeTheArguments) {
  // The state is the first input; an invocation during start-up names the command.
  auto result = dispatch_inline("set_panel_pointer_inside", json::object());
  EXPECT_EQ(result.answer->text(), shell_errors::missing_state("set_panel_pointer_inside"));
  EXPECT_EQ(dispatcher.call("get_runtime_status").text(), shell_errors::missing_state("get_runtime_status"));
}

// Entering moves hide_generation to 1 and schedules nothing. Leaving keeps it at 1 and asks the
// application for a hide, hence exactly one schedule_auto_hide in the log after both calls.
TEST_F(DispatcherTest, PointerInsideCancelsOrSchedulesTheAutoHide) {
  register_state();
  dispatch_inline("set_panel_pointer_inside", {{"inside", true}});
  EXPECT_TRUE(state->pointer_inside->load());
  EXPECT_EQ(state->hide_generation->load(), 1u);
  dispatch_inline("set_panel_pointer_inside", {{"inside", false}});
  EXPECT_FALSE(state->pointer_inside->load());
  EXPECT_EQ(state->hide_generation->load(), 1u);
  auto log = app.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "schedule_auto_hide"), 1);
}

TEST_F(DispatcherTest, PinningShowsThePanelAndAFailedShowRestoresTheFlag) {
  register_state();
  EXPECT_EQ(dispatch_inline("set_panel_pinned", {{"enabled", true}}).answer->text(), "true");
  EXPECT_TRUE(app.panel()->visible());
  EXPECT_EQ(dispatcher.call("get_panel_pinned").text(), "true");

  dispatch_inline("set_panel_pinned", {{"enabled", false}});
  app.fail_show(true);
  // Read after the unpinning above, so the difference of 1 belongs to the failed pin alone. The
  // failure undoes the pinned flag but not the counter.
  const auto generation = state->hide_generation->load();
  EXPECT_EQ(dispatch_inline("set_panel_pinned", {{"enabled", true}}).answer->text(), kPinFailed);
  EXPECT_FALSE(state->pinned->load());
  EXPECT_EQ(state->hide_generation->load(), generation + 1) << "the counter stays incremented";
}

// A task without a body answers not_available with its own name, until set_handler puts a body in
// place. Names are matched exactly there too, so "List_devices" is turned down and the function
// reports false.
TEST_F(DispatcherTest, TasksAnswerFromThePoolAndBodiesAreReplaceable) {
  register_state();
  EXPECT_EQ(dispatcher.call("query_history", {{"query", json::object()}}).text(), not_available("query_history"));

  std::promise<std::thread::id> ran_on;
  ASSERT_TRUE(dispatcher.set_handler("list_devices", [&](Call& call) {
    // A promise can be set once, so this body may run only once; a second list_devices call in
    // this test would make set_value throw.
    ran_on.set_value(std::this_thread::get_id());
    // A missing state is recorded in the call instead of being thrown, so ok() has to be asked
    // before s is dereferenced.
    const AppState* s = call.state();
    if (!call.ok()) return call.refusal();
    return Answer::value(s->device_name);
  }));
  EXPECT_FALSE(dispatcher.set_handler("List_devices", [](Call&) { return Answer::null(); }));
  EXPECT_EQ(dispatcher.call("list_devices").text(), "\"测试电脑\"");
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
}

// The order of the calls at the end matters. get_item throws outside the mutex, and the query
// after it still gets 1. delete_item throws while with_inner holds the mutex, which poisons it for
// good, so it comes after every call that needs the data to be readable.
TEST_F(DispatcherTest, AFailedBlockingPartPoisonsOnlyWhenItHeldTheMutex) {
  register_state();
  // A body that fails outside the mutex leaves it usable.
  dispatcher.set_handler("get_item", [](Call& call) -> Answer {
    call.state();
    return blocking([]() -> Answer { throw std::runtime_error("outside"); });
  });
  dispatcher.set_handler("query_history", [](Call& call) -> Answer {
    const AppState* s = call.state();
    if (!call.ok()) return call.refusal();
    return blocking([&] { return with_inner(*s, [](Inner&) { return Answer::value(1); }); });
  });
  dispatcher.set_handler("delete_item", [](Call& call) -> Answer {
    const AppState* s = call.state();
    return blocking([&] { return with_inner(*s, [](Inner&) -> Answer { throw std::runtime_error("inside"); }); });
  });
  // A cloud body that fails ends as an interrupted cloud task.
  dispatcher.set_handler("cloud_status", [](Call&) -> Answer { throw std::runtime_error("cloud"); });

  EXPECT_EQ(dispatcher.call("get_item").text(), kTaskFailed);
  EXPECT_EQ(dispatcher.call("query_history").text(), "1");
  // The body throws directly, without blocking(), and a cloud command then gets its own sentence
  // instead of the kTaskFailed that get_item ends with.
  EXPECT_EQ(dispatcher.call("cloud_status").text(), kCloudTaskFailed);

  EXPECT_EQ(dispatcher.call("delete_item").text(), kTaskFailed);
  // The same body that answered 1 before is now refused, because with_inner can no longer get the
  // data. The status command meets the same poisoned mutex but has its own sentence for it.
  EXPECT_EQ(dispatcher.call("query_history").text(), kDataLockUnavailable);
  EXPECT_EQ(dispatcher.call("get_runtime_status").text(), kStatusLockUnavailable);
  EXPECT_EQ(dispatcher.call("get_shortcut_options").kind(), Answer::Kind::json) << "the light commands go on";
}

// The commands fall into three groups by the sentence they give when no cloud component is there.
// The arguments in the table are well formed, so that the answer comes from the missing component
// and not from a refusal. cloud_enable is listed twice because its recoveryKey may be absent or
// null.
TEST_F(DispatcherTest, CloudCommandsAnswerTheirMissingComponentSentences) {
  register_state();
  struct Case {
    const char* name;
    json args;
    std::string_view answer;
  } cases[] = {
      {"cloud_status", json::object(), kCloudNotStartedRetry},
      {"cloud_send_code", {{"email", "a@example.com"}}, kCloudNotStartedRetry},
      {"cloud_login", {{"email", "a@example.com"}, {"code", "123456"}}, kCloudNotStartedRetry},
      {"cloud_enable", json::object(), kCloudNotStartedRetry},
      {"cloud_enable", {{"recoveryKey", nullptr}}, kCloudNotStartedRetry},
      {"cloud_disable", {{"logout", true}}, kCloudNotStartedRetry},
      {"cloud_recovery_key", json::object(), kCloudNotStartedRetry},
      {"cloud_copy_recovery_key", json::object(), kCloudNotStarted},
      {"cloud_download_history", json::object(), kCloudNotStarted},
      {"cloud_devices", json::object(), kCloudNotStarted},
      {"cloud_sync_now", json::object(), kCloudNotStarted},
      {"cloud_pair_key", json::object(), kCloudTaskFailed},
      {"cloud_pair_context", json::object(), kCloudTaskFailed},
      {"cloud_pair_request",
       {{"path", "/pair/start"}, {"raw", "{}"}, {"time", 1}, {"nonce", "n"}, {"signature", "s"}},
       kCloudTaskFailed},
      {"cloud_pair_install", {{"id", "i"}, {"key", "k"}, {"token", "t"}, {"signingSecret", "s"}}, kCloudTaskFailed},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatcher.call(c.name, c.args).text(), c.answer) << c.name;

  // Their arguments are still read first, and checked.
  EXPECT_EQ(dispatcher.call("cloud_send_code", {{"email", "no address"}}).text(), "请输入有效邮箱");
  // Five digits are of the right type but too short, so the answer is the command's own sentence
  // and not the argument refusal that the missing code gets below.
  EXPECT_EQ(dispatcher.call("cloud_login", {{"email", "a@example.com"}, {"code", "12345"}}).text(),
            "请输入 6 位验证码");
  std::string refused = dispatcher.call("cloud_login", {{"email", "a@example.com"}}).text();
  // rfind with position 0 finds the text only at the very start, so this is a prefix test; the
  // reason that follows it is left open.
  EXPECT_EQ(refused.rfind("Invalid argument \"code\" of command \"cloud_login\"", 0), 0u) << refused;
  // Being optional does not loosen the type: null passes above, while the number 5 is refused.
  refused = dispatcher.call("cloud_enable", {{"recoveryKey", 5}}).text();
  EXPECT_NE(refused.find("\"recoveryKey\""), std::string::npos) << refused;
  // nonce and signature are missing here as well, yet the refusal has to name time, which comes
  // before them; 1.5 is refused because it is not a whole number.
  refused = dispatcher.call("cloud_pair_request", {{"path", "/p"}, {"raw", "{}"}, {"time", 1.5}}).text();
  EXPECT_NE(refused.find("\"time\""), std::string::npos) << refused;
  EXPECT_NE(dispatcher.call("cloud_pair_activity").text().find("\"active\""), std::string::npos);
}

// The state comes straight from make_state and has not been through start-up, so the capture state
// is still "starting" and there is no error to report.
TEST_F(DispatcherTest, RuntimeStatusReadsTheState) {
  register_state();
  json status = json::parse(dispatcher.call("get_runtime_status").text());
  EXPECT_EQ(status["captureState"], "starting");
  EXPECT_EQ(status["platform"], "Linux");
  EXPECT_EQ(status["storageProtection"], "SQLCipher 4 · Secret Service");
  EXPECT_EQ(status["device"], "测试电脑");
  EXPECT_TRUE(status["lastError"].is_null());
}

}  // namespace
