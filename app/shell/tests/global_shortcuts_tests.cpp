// gtest before Xlib: X.h defines None.
#include <gtest/gtest.h>
// clang-format off
#include <X11/X.h>
#include <X11/keysym.h>
// clang-format on

#include <set>
#include <tuple>

#include "shell/global_shortcuts.hpp"

namespace shell {
namespace {

// Both lock masks use bits that no chord here uses (Shift, Mod1 and Mod4), so a lock that is on
// can't be mistaken for part of a shortcut.
constexpr unsigned kNumLock = Mod2Mask;
constexpr unsigned kScrollLock = Mod5Mask;
// The two codes must differ, or the another_key case below would press the shortcut's own key.
constexpr unsigned kKeyV = 55;
constexpr unsigned kKeySpace = 65;

// An X server with one other client that may hold some grabs.
class FakeGrabber : public KeyGrabber {
 public:
  // A keysym outside these two has no key on this keyboard, which the empty optional expresses.
  std::optional<unsigned> keycode(unsigned long keysym) override {
    if (keysym == XK_v) return kKeyV;
    if (keysym == XK_space) return kKeySpace;
    return std::nullopt;
  }
  unsigned num_lock_mask() override { return kNumLock; }
  unsigned scroll_lock_mask() override { return kScrollLock; }
  // A refused pair is not recorded, so grabs holds only what was granted. Granting the same pair
  // twice succeeds but leaves one entry, so the size counts distinct pairs.
  bool grab(unsigned keycode, unsigned modifiers) override {
    if (taken.count({keycode, modifiers})) return false;
    grabs.insert({keycode, modifiers});
    return true;
  }
  // Releasing a pair that was not held changes nothing, so tests see leftover grabs but not
  // surplus releases.
  void ungrab(unsigned keycode, unsigned modifiers) override { grabs.erase({keycode, modifiers}); }

  std::set<std::pair<unsigned, unsigned>> grabs;
  // Pairs held by the other client. A test fills this before registering, since grab looks here
  // first.
  std::set<std::pair<unsigned, unsigned>> taken;
};

TEST(ParseShortcut, AcceptsExactlyTheFourCombinations) {
  EXPECT_EQ(parse_shortcut("Super+Shift+V"), (KeyChord{XK_v, Mod4Mask | ShiftMask}));
  EXPECT_EQ(parse_shortcut("Super+Alt+V"), (KeyChord{XK_v, Mod4Mask | Mod1Mask}));
  EXPECT_EQ(parse_shortcut("Alt+Shift+V"), (KeyChord{XK_v, Mod1Mask | ShiftMask}));
  EXPECT_EQ(parse_shortcut("Super+Shift+Space"), (KeyChord{XK_space, Mod4Mask | ShiftMask}));
  // Matching is exact: letter case, modifier order and a trailing space each make the text
  // unacceptable.
  for (const char* other : {"super+shift+v", "Ctrl+Shift+V", "Shift+Super+V", "Super+Shift+V ", ""}) {
    EXPECT_FALSE(parse_shortcut(other)) << other;
  }
}

TEST(LockCombinations, CoversEverySubsetOnce) {
  // Three distinct lock bits give 2 x 2 x 2 = 8 subsets, the empty one included.
  EXPECT_EQ(lock_combinations(kNumLock, LockMask, kScrollLock).size(), 8u);
  // An unbound ScrollLock adds nothing; NumLock bound to the same mask as ScrollLock counts once.
  EXPECT_EQ(lock_combinations(kNumLock, LockMask, 0),
            (std::vector<unsigned>{0, kNumLock, LockMask, kNumLock | LockMask}));
  EXPECT_EQ(lock_combinations(kNumLock, LockMask, kNumLock).size(), 4u);
}

TEST(GlobalShortcuts, GrabsTheChordWithEveryLockCombination) {
  FakeGrabber grabber;
  GlobalShortcuts shortcuts(grabber);
  ASSERT_TRUE(shortcuts.register_shortcut("Super+Shift+V", [] {}).ok());
  EXPECT_EQ(grabber.grabs.size(), 8u);
  EXPECT_TRUE(grabber.grabs.count({kKeyV, Mod4Mask | ShiftMask | kNumLock | LockMask | kScrollLock}));
  ASSERT_TRUE(shortcuts.unregister_shortcut("Super+Shift+V").ok());
  EXPECT_TRUE(grabber.grabs.empty());
}

TEST(GlobalShortcuts, AGrabHeldByAnotherClientMakesTheShortcutTakenAndGivesBackTheRest) {
  FakeGrabber grabber;
  // The other client holds only the CapsLock variant: the shortcut is still refused whole.
  grabber.taken.insert({kKeyV, Mod4Mask | ShiftMask | LockMask});
  GlobalShortcuts shortcuts(grabber);
  auto registered = shortcuts.register_shortcut("Super+Shift+V", [] {});
  EXPECT_FALSE(registered.ok());
  EXPECT_FALSE(registered.message().empty());
  // The fake refuses one of the eight variants and would grant the other seven, so an empty set
  // means that whatever was granted has been released.
  EXPECT_TRUE(grabber.grabs.empty());
  EXPECT_FALSE(shortcuts.is_registered("Super+Shift+V"));
  // Another combination is free.
  EXPECT_TRUE(shortcuts.register_shortcut("Super+Alt+V", [] {}).ok());
}

TEST(GlobalShortcuts, RefusesTextsOutsideTheAcceptedSet) {
  FakeGrabber grabber;
  GlobalShortcuts shortcuts(grabber);
  EXPECT_FALSE(shortcuts.register_shortcut("Ctrl+Alt+V", [] {}).ok());
  EXPECT_TRUE(grabber.grabs.empty());
}

struct KeyCase {
  // Becomes part of the gtest test name, so it must be unique within the suite and use only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::tuple<bool, unsigned, unsigned>> events;  // press, keycode, state
  int presses;
};

class ShortcutKeys : public ::testing::TestWithParam<KeyCase> {};

// Each case gets a new GlobalShortcuts, so a key left down at the end of one case, as in
// with_num_lock_and_caps_lock_on, can't affect the next.
TEST_P(ShortcutKeys, CallsTheHandlerOncePerPress) {
  FakeGrabber grabber;
  GlobalShortcuts shortcuts(grabber);
  int presses = 0;
  ASSERT_TRUE(shortcuts.register_shortcut("Super+Shift+V", [&] { ++presses; }).ok());
  for (auto [press, keycode, state] : GetParam().events) shortcuts.key_event(press, keycode, state);
  EXPECT_EQ(presses, GetParam().presses);
}

constexpr unsigned kChord = Mod4Mask | ShiftMask;

// A press counts again only after a release, so three presses and one release give 1. The release
// must count even with state 0: if it were matched against the chord's modifiers, the key would
// still seem held and the second press would pass for auto-repeat, giving 1 instead of 2.
INSTANTIATE_TEST_SUITE_P(
    Events, ShortcutKeys,
    ::testing::Values(
        KeyCase{"press_and_release", {{true, kKeyV, kChord}, {false, kKeyV, kChord}}, 1},
        KeyCase{"release_alone_does_nothing", {{false, kKeyV, kChord}}, 0},
        KeyCase{"auto_repeat_is_ignored",
                {{true, kKeyV, kChord}, {true, kKeyV, kChord}, {true, kKeyV, kChord}, {false, kKeyV, kChord}},
                1},
        KeyCase{"two_separate_presses",
                {{true, kKeyV, kChord}, {false, kKeyV, kChord}, {true, kKeyV, kChord}, {false, kKeyV, kChord}},
                2},
        KeyCase{"with_num_lock_and_caps_lock_on", {{true, kKeyV, kChord | kNumLock | LockMask}}, 1},
        KeyCase{"other_modifiers_do_not_match", {{true, kKeyV, Mod4Mask | Mod1Mask}}, 0},
        KeyCase{
            "modifiers_released_before_the_key", {{true, kKeyV, kChord}, {false, kKeyV, 0}, {true, kKeyV, kChord}}, 2},
        KeyCase{"another_key", {{true, kKeySpace, kChord}}, 0}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(GlobalShortcuts, TwoShortcutsOnOneKeyAreToldApartByTheirModifiers) {
  FakeGrabber grabber;
  GlobalShortcuts shortcuts(grabber);
  std::vector<std::string> pressed;
  ASSERT_TRUE(shortcuts.register_shortcut("Super+Shift+V", [&] { pressed.push_back("Super+Shift+V"); }).ok());
  ASSERT_TRUE(shortcuts.register_shortcut("Alt+Shift+V", [&] { pressed.push_back("Alt+Shift+V"); }).ok());
  shortcuts.key_event(true, kKeyV, Mod1Mask | ShiftMask);
  // Without this release the next press of the same key would arrive while it is still down, like
  // auto-repeat.
  shortcuts.key_event(false, kKeyV, Mod1Mask | ShiftMask);
  shortcuts.key_event(true, kKeyV, kChord);
  // The order is that of the key events, the reverse of the registrations.
  EXPECT_EQ(pressed, (std::vector<std::string>{"Alt+Shift+V", "Super+Shift+V"}));
}

TEST(GlobalShortcuts, AHandlerMayUnregisterItsOwnShortcut) {
  FakeGrabber grabber;
  GlobalShortcuts shortcuts(grabber);
  ASSERT_TRUE(
      shortcuts.register_shortcut("Super+Shift+V", [&] { (void)shortcuts.unregister_shortcut("Super+Shift+V"); }).ok());
  // The handler removes its registration while key_event is still running, so key_event must not
  // rely on that entry afterwards, yet it still reports the press as handled.
  EXPECT_TRUE(shortcuts.key_event(true, kKeyV, kChord));
  EXPECT_FALSE(shortcuts.is_registered("Super+Shift+V"));
  EXPECT_TRUE(grabber.grabs.empty());
}

}  // namespace
}  // namespace shell
