// The start-up's shortcut outcomes with the shell's own shortcut service under it: which
// shortcut ends up active and what the status says, for grabs that other clients hold.
#include <gtest/gtest.h>

#include <set>

#include "core_test_support.hpp"
#include "fake_application.hpp"
#include "quill_nest_app/startup.hpp"
#include "shell/global_shortcuts.hpp"

namespace shell {
namespace {

// One key code per key; another client may hold a chord (all its lock combinations at once,
// or just one of them).
class HeldGrabber : public KeyGrabber {
 public:
  // Uses the low byte of the keysym as the key code: "v" is 0x76 and the space key 0x20. The test
  // fills `held` by the same rule, so both sides agree.
  std::optional<unsigned> keycode(unsigned long keysym) override { return static_cast<unsigned>(keysym & 0xff); }
  unsigned num_lock_mask() override { return 1u << 4; }
  unsigned scroll_lock_mask() override { return 0; }
  bool grab(unsigned keycode, unsigned modifiers) override {
    // Clears the Caps Lock bit (0x02) and the Num Lock bit (0x10) before the lookup. A grab with
    // modifiers 0x53 is thus looked up as 0x41, and one entry in `held` blocks a chord in all its
    // lock variants.
    return held.count({keycode, modifiers & 0xff & ~0x12u}) == 0;
  }
  void ungrab(unsigned, unsigned) override {}
  std::set<std::pair<unsigned, unsigned>> held;  // chords without lock bits
};

class ServiceApplication : public quill_nest_app::fakes::FakeApplication {
 public:
  // Keeps using the grabber it is given, so the grabber has to outlive this object; the test
  // declares it first.
  explicit ServiceApplication(KeyGrabber& grabber) : shortcuts_(grabber) {}
  clipboard_core::Status register_shortcut(const std::string& shortcut, std::function<void()> on_press) override {
    return shortcuts_.register_shortcut(shortcut, std::move(on_press));
  }
  clipboard_core::Status unregister_shortcut(const std::string& shortcut) override {
    return shortcuts_.unregister_shortcut(shortcut);
  }
  GlobalShortcuts shortcuts_;
};

// `held` lists the chords other clients own. `active` is the shortcut in use afterwards or the
// failure text shown in its place, and an empty `last_error` means that no error is expected.
struct OutcomeCase {
  const char* name;
  std::string saved;
  std::vector<std::string> held;
  std::string active;
  std::optional<std::string> last_error;
};

class ShortcutOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(ShortcutOutcome, IsRecordedInTheState) {
  const OutcomeCase& c = GetParam();
  HeldGrabber grabber;
  for (const std::string& held : c.held) {
    auto chord = parse_shortcut(held);
    ASSERT_TRUE(chord);
    grabber.held.insert({static_cast<unsigned>(chord->keysym & 0xff), chord->modifiers});
  }
  ServiceApplication app(grabber);
  core_test::TempDir dir;
  clipboard_core::ManualClock clock(1'700'000'000'000);
  auto state = core_test::make_state(dir.path(), clock);
  {
    // The block releases the lock before setup_shell works on the same state.
    auto inner = state->inner->lock();
    (*inner)->settings.shortcut = c.saved;
  }
  app.manage(state);
  ASSERT_TRUE(quill_nest_app::setup_shell(app, *state, {}).ok());
  auto inner = state->inner->lock();
  EXPECT_EQ((*inner)->active_shortcut, c.active);
  EXPECT_EQ((*inner)->last_error, c.last_error);
  EXPECT_EQ((*inner)->settings.shortcut, c.saved) << "the stored settings keep the saved shortcut";
  // In the failure cases `active` holds a message instead of a shortcut, and nothing may be
  // registered under it.
  EXPECT_EQ(app.shortcuts_.is_registered(c.active), c.active != "快捷键注册失败");
}

// The saved shortcut is tried first, then Super+Shift+V as a stand-by, and if both are held the
// failure text appears. When the saved one is the default itself, there is nothing to fall back
// to. The last case shows that a held default does no harm while the saved shortcut is free.
INSTANTIATE_TEST_SUITE_P(
    Grabs, ShortcutOutcome,
    ::testing::Values(OutcomeCase{"saved_free", "Super+Alt+V", {}, "Super+Alt+V", std::nullopt},
                      OutcomeCase{"saved_taken_default_free",
                                  "Super+Alt+V",
                                  {"Super+Alt+V"},
                                  "Super+Shift+V",
                                  "Super+Alt+V 已被占用，暂时使用 Super+Shift+V"},
                      OutcomeCase{"saved_and_default_taken",
                                  "Alt+Shift+V",
                                  {"Alt+Shift+V", "Super+Shift+V"},
                                  "快捷键注册失败",
                                  "Alt+Shift+V 已被占用，请从托盘打开面板并修改快捷键"},
                      OutcomeCase{"default_saved_and_taken",
                                  "Super+Shift+V",
                                  {"Super+Shift+V"},
                                  "快捷键注册失败",
                                  "Super+Shift+V 已被占用，请从托盘打开面板并修改快捷键"},
                      OutcomeCase{
                          "space_free", "Super+Shift+Space", {"Super+Shift+V"}, "Super+Shift+Space", std::nullopt}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace shell
