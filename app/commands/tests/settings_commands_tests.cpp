// Settings, start at login and the panel through the dispatcher, against the in-memory shell
// and platform and a real store.
#include <gtest/gtest.h>

#include <algorithm>

#include "command_test_support.hpp"
#include "commands/rules.hpp"
#include "quill_nest_app/events.hpp"
#include "quill_nest_app/startup.hpp"

namespace {

using clipboard_core::Settings;
using commands_test::Backend;
using quill_nest_app::Inner;

// Compared in full wherever take_shortcut has made the requested shortcut unavailable, so a change
// of wording shows up in two tests.
constexpr std::string_view kTaken = "这个快捷键已被占用，原设置已保留，请选择其他组合";

// Serialises with write_json and parses the text again, so the command receives the same JSON form
// that get_settings is expected to answer, under the key "settings" that the dispatcher looks for.
nlohmann::json args_of(const Settings& settings) {
  return nlohmann::json{{"settings", nlohmann::json::parse(clipboard_core::write_json(settings))}};
}

Settings with_shortcut(std::string shortcut) {
  Settings s = Settings::defaults();
  s.shortcut = std::move(shortcut);
  return s;
}

// Matches a whole entry, so "register Super+Alt+V" is not found inside "unregister Super+Alt+V".
bool logged(const Backend& b, const std::string& entry) {
  auto log = b.app.log();
  return std::find(log.begin(), log.end(), entry) != log.end();
}

// A save touches three places: the stored row, the settings in memory and the active shortcut.
// Each has its own reader here, taken under the Inner lock, because a failed save could change one
// place and leave the others.
class SettingsCommands : public ::testing::Test {
 protected:
  // Dereferences the store's answer, so it needs a readable settings table; the test that drops
  // the table checks in_memory() and active() afterwards instead.
  Settings stored() {
    return b.locked([](Inner& inner) { return *inner.store.settings(); });
  }
  Settings in_memory() {
    return b.locked([](Inner& inner) { return inner.settings; });
  }
  std::string active() {
    return b.locked([](Inner& inner) { return inner.active_shortcut; });
  }
  // As start-up leaves it: `saved` stored, `active_shortcut` registered (unless it is the marker).
  void start_with(const Settings& saved, const std::string& active_shortcut) {
    b.locked([&](Inner& inner) {
      ASSERT_TRUE(inner.store.save_settings(saved).ok());
      inner.settings = saved;
      b.state->set_active_shortcut(inner, active_shortcut);
    });
    // This registration also lands in the shell's log, so a test that counts entries must take its
    // starting count after start_with.
    if (quill_nest_app::is_accepted_shortcut(active_shortcut)) {
      ASSERT_TRUE(quill_nest_app::register_shortcut(b.app, active_shortcut).ok());
    }
  }

  Backend b;
};

TEST_F(SettingsCommands, RefusedSettingsChangeNothing) {
  Settings wrong_days = with_shortcut("Super+Alt+V");
  // 60 is refused although 7 and 90 are saved by other tests, so the accepted retention values are
  // a fixed choice and not a range.
  wrong_days.retention_days = 60;
  // Both fields are wrong and the expected answer is the shortcut's, which pins the order of the
  // two checks.
  Settings both_wrong = with_shortcut("Ctrl+Alt+V");
  both_wrong.retention_days = 60;
  Settings bad_app = Settings::defaults();
  bad_app.excluded_apps = {"org.example/app"};
  const std::vector<std::pair<Settings, std::string_view>> cases = {
      {wrong_days, commands::kInvalidRetention},
      {both_wrong, commands::kUnsupportedShortcut},
      {bad_app, commands::kInvalidExcludedApps},
  };
  // start_with is not called here, so the log is empty beforehand and an empty log afterwards
  // means that no refused call registered anything.
  for (const auto& [settings, answer] : cases) {
    auto refused = b.call("update_settings", args_of(settings));
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.text(), answer);
  }
  EXPECT_EQ(stored(), Settings::defaults());
  EXPECT_EQ(in_memory(), Settings::defaults());
  EXPECT_TRUE(b.app.log().empty());
  EXPECT_EQ(b.app.count(quill_nest_app::events::kSettingsChanged), 0u);
}

TEST_F(SettingsCommands, SavesSwitchesTheShortcutAndTellsThePage) {
  start_with(Settings::defaults(), "Super+Shift+V");
  Settings next = with_shortcut("Alt+Shift+V");
  next.retention_days = 90;
  // The names differ only in case, and stored() must equal next, so saving may neither merge nor
  // reorder them.
  next.excluded_apps = {"Firefox", "firefox"};
  next.auto_receive_clipboard = true;
  EXPECT_EQ(b.value("update_settings", args_of(next)), nullptr);
  EXPECT_EQ(stored(), next);
  EXPECT_EQ(in_memory(), next);
  EXPECT_EQ(active(), "Alt+Shift+V");
  // The state holds the active shortcut a second time outside Inner; both copies have to move
  // together.
  EXPECT_EQ(b.state->shortcut_copy->get(), "Alt+Shift+V");
  // Comparing the whole set proves two things at once: the new shortcut is registered and the old
  // one has been released.
  EXPECT_EQ(b.app.registered_shortcuts(), (std::set<std::string>{"Alt+Shift+V"}));
  EXPECT_EQ(b.app.count(quill_nest_app::events::kSettingsChanged), 1u);
  EXPECT_EQ(b.value("get_settings"), nlohmann::json::parse(clipboard_core::write_json(next)));
}

TEST_F(SettingsCommands, SameShortcutRegistersAndUnregistersNothing) {
  start_with(Settings::defaults(), "Super+Shift+V");
  const auto before = b.app.log().size();
  Settings next = Settings::defaults();
  next.retention_days = 7;
  EXPECT_EQ(b.value("update_settings", args_of(next)), nullptr);
  EXPECT_EQ(b.app.log().size(), before);
  EXPECT_EQ(stored().retention_days, 7u);
}

TEST_F(SettingsCommands, TakenNewShortcutFailsAndChangesNothing) {
  start_with(Settings::defaults(), "Super+Shift+V");
  b.app.take_shortcut("Super+Alt+V");
  Settings next = with_shortcut("Super+Alt+V");
  // A second changed field shows that a taken shortcut rejects the whole save, not just the
  // shortcut.
  next.retention_days = 365;
  auto refused = b.call("update_settings", args_of(next));
  EXPECT_EQ(refused.text(), kTaken);
  EXPECT_EQ(stored(), Settings::defaults());
  EXPECT_EQ(in_memory(), Settings::defaults());
  EXPECT_EQ(active(), "Super+Shift+V");
  EXPECT_EQ(b.app.registered_shortcuts(), (std::set<std::string>{"Super+Shift+V"}));
  // The set above would look the same if the old shortcut had been released and registered again;
  // the log shows that it was held throughout.
  EXPECT_FALSE(logged(b, "unregister Super+Shift+V"));
  EXPECT_EQ(b.app.count(quill_nest_app::events::kSettingsChanged), 0u);
}

// The saved shortcut was taken at start-up and the fallback is active: saving the other fields
// still works and keeps the fallback; a different taken shortcut still fails.
TEST_F(SettingsCommands, StoredShortcutStillTakenKeepsTheFallbackAndSaves) {
  const Settings saved = with_shortcut("Super+Alt+V");
  start_with(saved, "Super+Shift+V");
  // The first of these is the shortcut already stored, the second would be a new choice. That
  // difference alone decides whether the save keeps the fallback or is refused.
  b.app.take_shortcut("Super+Alt+V");
  b.app.take_shortcut("Alt+Shift+V");

  Settings next = saved;
  next.retention_days = 90;
  EXPECT_EQ(b.value("update_settings", args_of(next)), nullptr);
  EXPECT_EQ(stored(), next);
  EXPECT_EQ(active(), "Super+Shift+V");
  EXPECT_EQ(b.app.registered_shortcuts(), (std::set<std::string>{"Super+Shift+V"}));
  EXPECT_FALSE(logged(b, "unregister Super+Shift+V"));

  Settings other = next;
  other.shortcut = "Alt+Shift+V";
  EXPECT_EQ(b.call("update_settings", args_of(other)).text(), kTaken);
  EXPECT_EQ(stored(), next);
}

// With the failure marker as the active shortcut, a successful registration clears last_error
// while capture is "recording". In the capture state "error" the message has to stay, even though
// the shortcut now works.
TEST_F(SettingsCommands, ShortcutAfterAFailedStartRegistersAndClearsTheLastError) {
  struct Case {
    std::string capture_state;
    bool error_kept;
  };
  for (const Case& c : {Case{"recording", false}, Case{"error", true}}) {
    SCOPED_TRACE(c.capture_state);
    // Each case needs its own backend, because the first save replaces the marker with a real
    // shortcut.
    Backend fresh;
    fresh.locked([&](Inner& inner) {
      fresh.state->set_active_shortcut(inner, std::string(quill_nest_app::kShortcutFailedMarker));
      inner.capture_state = c.capture_state;
      inner.last_error = "快捷键注册失败";
    });
    EXPECT_EQ(fresh.value("update_settings", args_of(with_shortcut("Super+Alt+V"))), nullptr);
    fresh.locked([&](Inner& inner) {
      EXPECT_EQ(inner.active_shortcut, "Super+Alt+V");
      EXPECT_EQ(inner.last_error.has_value(), c.error_kept);
    });
    // The marker does not name a registered shortcut, so it must not be handed to unregister;
    // rfind from position 0 tests just the start of the entry.
    for (const std::string& entry : fresh.app.log())
      EXPECT_EQ(entry.rfind("unregister", 0), std::string::npos) << entry;
  }
}

TEST_F(SettingsCommands, PausingAndResumingMoveTheBaselineOnlyWhenPausedChanges) {
  start_with(Settings::defaults(), "Super+Shift+V");
  // 7 differs from every sequence number set below, so a baseline that moved is told apart from
  // one that did not.
  b.locked([](Inner& inner) { inner.last_sequence = 7; });
  Settings paused = Settings::defaults();
  paused.paused = true;

  b.platform.set_sequence(500);
  EXPECT_EQ(b.value("update_settings", args_of(paused)), nullptr);
  EXPECT_EQ(b.locked([](Inner& inner) { return inner.last_sequence; }), 500u);

  // The platform is at 600 but paused stays true, so the baseline remains at 500; saving another
  // field must not move it.
  b.platform.set_sequence(600);
  paused.retention_days = 7;  // still paused
  EXPECT_EQ(b.value("update_settings", args_of(paused)), nullptr);
  EXPECT_EQ(b.locked([](Inner& inner) { return inner.last_sequence; }), 500u);

  // Switching paused off counts as a change too: the baseline goes from 500 straight to 700.
  b.platform.set_sequence(700);
  paused.paused = false;
  EXPECT_EQ(b.value("update_settings", args_of(paused)), nullptr);
  EXPECT_EQ(b.locked([](Inner& inner) { return inner.last_sequence; }), 700u);
}

TEST_F(SettingsCommands, FailedEmitAnswersRefreshFailedButTheSettingsStay) {
  start_with(Settings::defaults(), "Super+Shift+V");
  // The event is sent after the save and the shortcut switch, so this error does not mean that the
  // settings were refused, and nothing is rolled back.
  b.app.fail_emit(true);
  Settings next = with_shortcut("Super+Shift+Space");
  auto answer = b.call("update_settings", args_of(next));
  EXPECT_EQ(answer.text(), quill_nest_app::kRefreshFailed);
  EXPECT_EQ(stored(), next);
  EXPECT_EQ(active(), "Super+Shift+Space");
}

TEST_F(SettingsCommands, FailuresInsideTheBodyLeaveEverythingAsItWas) {
  start_with(Settings::defaults(), "Super+Shift+V");
  const Settings next = with_shortcut("Super+Alt+V");

  b.platform.fail_refresh("系统操作失败：no display");
  EXPECT_EQ(b.call("update_settings", args_of(next)).text(), "系统操作失败：no display");
  // Clears the first failure, so that the next error can come only from the store.
  b.platform.fail_refresh(std::nullopt);
  EXPECT_EQ(b.app.registered_shortcuts(), (std::set<std::string>{"Super+Shift+V"}));

  // A store that cannot save: the new shortcut is registered, then given back.
  b.locked([](Inner& inner) { ASSERT_TRUE(inner.store.connection().exec_batch("DROP TABLE settings").ok()); });
  EXPECT_EQ(b.call("update_settings", args_of(next)).text(), "设置未保存，原设置已保留");
  EXPECT_TRUE(logged(b, "register Super+Alt+V"));
  EXPECT_TRUE(logged(b, "unregister Super+Alt+V"));
  EXPECT_EQ(b.app.registered_shortcuts(), (std::set<std::string>{"Super+Shift+V"}));
  // Memory still holds the defaults, so it must not take the new settings before the store has
  // accepted them.
  EXPECT_EQ(in_memory(), Settings::defaults());
  EXPECT_EQ(active(), "Super+Shift+V");
}

TEST_F(SettingsCommands, PoisonedLocksAnswerTheirSentences) {
  // The exception unwinds through the live guard, which poisons the lock: later attempts to take
  // it get an error, and the command turns that into its sentence.
  try {
    auto held = b.state->settings_lock->lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(b.call("update_settings", args_of(Settings::defaults())).text(), quill_nest_app::kSettingsLockUnavailable);

  // A second backend keeps its settings lock intact, so the call gets as far as the poisoned Inner
  // lock and answers with the other sentence.
  Backend other;
  try {
    auto held = other.state->inner->lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(other.call("update_settings", args_of(Settings::defaults())).text(),
            quill_nest_app::kStatusLockUnavailable);
  EXPECT_EQ(other.call("get_settings").text(), quill_nest_app::kStatusLockUnavailable);
}

TEST_F(SettingsCommands, MissingSettingsArgumentIsRefusedByTheDispatcher) {
  auto refused = b.call("update_settings", nlohmann::json::object());
  EXPECT_EQ(refused.text(),
            quill_nest_app::shell_errors::invalid_argument("update_settings", "settings", "missing key"));
}

// set_autostart answers the state read back from the platform, not the value that was asked for,
// so its result can differ from the request without an error.
TEST(Autostart, AnswersTheStateReadBackAndThePlatformsSentences) {
  Backend b;
  EXPECT_EQ(b.value("get_autostart"), false);
  EXPECT_EQ(b.value("set_autostart", {{"enabled", true}}), true);
  EXPECT_EQ(b.value("get_autostart"), true);
  EXPECT_EQ(b.value("set_autostart", {{"enabled", false}}), false);

  // The platform accepts the change but stays off, so asking for true answers false.
  b.platform.set_autostart_result(/*stays_off=*/true);
  EXPECT_EQ(b.value("set_autostart", {{"enabled", true}}), false);

  b.platform.set_autostart_result(false, "请在系统的开机启动设置中允许 Quill Nest");
  EXPECT_EQ(b.call("set_autostart", {{"enabled", true}}).text(), "请在系统的开机启动设置中允许 Quill Nest");
  // Here reading the state fails. set_autostart reports it as well as get_autostart, because it
  // reads back after setting.
  b.platform.set_autostart_result(false, std::nullopt, "系统操作失败：read");
  EXPECT_EQ(b.call("set_autostart", {{"enabled", true}}).text(), "系统操作失败：read");
  EXPECT_EQ(b.call("get_autostart").text(), "系统操作失败：read");
  EXPECT_TRUE(b.call("set_autostart", nlohmann::json::object()).is_error());
}

// The panel is shown first, so the invisible window at the end is the work of the command and not
// its starting state.
TEST(HidePanel, HidesThroughTheShell) {
  Backend b;
  ASSERT_TRUE(b.app.show_panel().ok());
  EXPECT_EQ(b.value("hide_panel"), nullptr);
  EXPECT_FALSE(b.app.panel()->visible());
  EXPECT_EQ(b.app.count(quill_nest_app::events::kPanelHidden), 1u);
}

}  // namespace
