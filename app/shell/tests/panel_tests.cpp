/*
 * Drives the panel's logic through fakes for its window, the screen and the application, so no
 * display or real waiting is involved. A test sets the fakes' state, calls the panel as an event
 * handler would, then checks the window's log and position, the announced events and the shared
 * application state. The panel's delayed work lands in a queue of timers that runs only when a
 * test calls for it, which makes each delay a step the test places itself. Since the fakes send no
 * notifications, a test that changes focus, position or minimised state must also call the
 * matching panel method. A second fixture rebuilds the panel with callbacks that put its page to
 * rest and wake it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>

#include "core_test_support.hpp"
#include "fake_application.hpp"
#include "quill_nest_app/events.hpp"
#include "shell/panel.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;
using quill_nest_app::PasteTarget;
using quill_nest_app::fakes::FakeApplication;

// A window that a window manager places exactly where it is asked to, unless told to nudge it.
class FakePanelWindow : public PanelWindow {
 public:
  std::string label() const override { return "main"; }
  Result<bool> is_visible() override { return visible; }
  Result<bool> is_minimized() override { return minimized; }
  Result<bool> is_focused() override { return focused; }
  // The log takes only calls that change the window, in call order, so a test can compare whole
  // sequences; the queries leave no trace in it.
  Status show() override {
    log.push_back("show");
    visible = true;
    return {};
  }
  // Hiding drops the focus as well, while showing does not grant it: focus comes from set_focus or
  // from a test writing the field.
  Status hide() override {
    log.push_back("hide");
    visible = false;
    focused = false;
    return {};
  }
  Status unminimize() override {
    log.push_back("unminimize");
    minimized = false;
    return {};
  }
  Status set_focus() override {
    log.push_back("focus");
    focused = true;
    return {};
  }
  Result<Point> outer_position() override { return position; }
  Result<Size> outer_size() override { return size; }
  Result<Size> inner_size() override { return size; }
  Status set_position(Point p) override {
    log.push_back("move " + std::to_string(p.x) + "," + std::to_string(p.y));
    position = p;
    return {};
  }
  Status set_inner_size(Size s) override {
    log.push_back("size " + std::to_string(s.width) + "x" + std::to_string(s.height));
    size = s;
    // The shift is 7 px up and left on each resize, after the new size is stored, so a position
    // set before the resize no longer holds.
    if (nudge_on_resize) position = {position.x - 7, position.y - 7};
    return {};
  }
  Result<std::optional<Monitor>> current_monitor() override { return monitor; }

  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool nudge_on_resize = false;
  Point position{100, 100};
  Size size{420, 460};
  // Empty by default, so a test that resets the whole window has to assign a monitor again or the
  // panel may find none to be placed on.
  std::optional<Monitor> monitor;
  std::vector<std::string> log;
};

class FakeScreen : public Screen {
 public:
  Result<Point> pointer_position() override {
    // An empty pointer becomes a failed result, which sends the panel to its other ways of
    // choosing a monitor.
    if (!pointer) return clipboard_core::fail("no pointer");
    return *pointer;
  }
  std::optional<Monitor> monitor_at(Point p) override {
    for (const Monitor& m : monitors) {
      if (m.contains(p)) return m;
    }
    return std::nullopt;
  }
  Result<std::optional<Monitor>> primary_monitor() override { return primary; }

  std::optional<Point> pointer = Point{10, 10};
  std::vector<Monitor> monitors;
  std::optional<Monitor> primary;
};

// Hands the panel the same window object the test holds, under the label "main" alone; another
// label gets null.
class PanelApplication : public FakeApplication {
 public:
  explicit PanelApplication(std::shared_ptr<FakePanelWindow> window) : window_(std::move(window)) {}
  std::shared_ptr<quill_nest_app::Window> window(std::string_view label) override {
    return label == "main" ? window_ : nullptr;
  }

 private:
  std::shared_ptr<FakePanelWindow> window_;
};

// Two monitors side by side: the right one starts at x = 1920, where the left one ends, and has
// scale 2, so sizes and margins double there.
const Monitor kLeft{{0, 0}, {1920, 1050}, 1};
const Monitor kRight{{1920, 0}, {2560, 1410}, 2};

// The members are public because the case tables' lambdas, which stand outside the class, change
// them through a reference to the fixture.
class PanelTest : public ::testing::Test {
 public:
  PanelTest() {
    screen_.monitors = {kLeft, kRight};
    screen_.primary = kLeft;
    window_->monitor = kLeft;
    state_ = core_test::make_state(dir_.path(), clock_);
    app_.manage(state_);
    PanelPlatform platform;
    // The callbacks read the fixture's fields when called, not when built, so a test can change
    // the target or the foreground flag halfway through.
    platform.current_target = [this] { return target_; };
    platform.owns_foreground = [this] { return foreground_; };
    platform.current_sequence = [] { return 4242u; };
    platform.run_later = [this](std::chrono::milliseconds delay, std::function<void()> task) {
      // Both the hide after a lost focus and the fallback for a page that never draws come through
      // here, so this check holds each of them to 2 s.
      EXPECT_EQ(delay, 2000ms);
      timers_.push_back(std::move(task));
    };
    platform.show_page_failure = [this] { ++failure_messages_; };
    panel_ = std::make_unique<Panel>(app_, screen_, platform);
  }

  // Runs the timers that are due, as the main loop would after 2 s.
  void elapse() {
    // The queue is emptied before the tasks run, so a task that schedules another leaves it for
    // the next call instead of having it run in this one.
    auto due = std::move(timers_);
    timers_.clear();
    for (auto& task : due) task();
  }
  std::uint64_t generation() const { return state_->hide_generation->load(); }

  core_test::TempDir dir_;
  clipboard_core::ManualClock clock_{1'700'000'000'000};
  std::shared_ptr<FakePanelWindow> window_ = std::make_shared<FakePanelWindow>();
  // Built from window_, which therefore has to be declared above it.
  PanelApplication app_{window_};
  FakeScreen screen_;
  std::shared_ptr<quill_nest_app::AppState> state_;
  std::optional<PasteTarget> target_;
  bool foreground_ = false;
  int failure_messages_ = 0;
  std::deque<std::function<void()>> timers_;
  // Declared last and so destroyed first, while the application, screen and timers it was given or
  // that its callbacks reach still exist.
  std::unique_ptr<Panel> panel_;
};

TEST_F(PanelTest, ShowsInTheCornerOfThePointersMonitorThenFocusesAndAnnounces) {
  screen_.pointer = Point{2000, 500};
  ASSERT_TRUE(panel_->show_without_target().ok());
  // The pointer at x = 2000 lies on the right monitor. At scale 2 the 420x460 panel becomes
  // 840x920 and the 16 px margin 32, giving x = 1920 + 2560 - 32 - 840 = 3608 and y = 1410 - 32 -
  // 920 = 458. Placement is finished before the window is shown, and focus comes last.
  EXPECT_EQ(window_->log, (std::vector<std::string>{"unminimize", "move 3608,458", "size 840x920", "show", "focus"}));
  EXPECT_EQ(window_->position, (Point{1920 + 2560 - 32 - 840, 1410 - 32 - 920}));
  EXPECT_EQ(app_.count(quill_nest_app::events::kPanelShown), 1u);
  EXPECT_EQ(generation(), 1u);
}

// While the page loads, a show waits for its first frame, or for the fallback timer.
TEST_F(PanelTest, AShowWaitsForThePagesFirstFrameOrTheFallback) {
  struct Case {
    const char* name;
    std::function<void(Panel&, PanelTest&)> meanwhile;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"the page draws", [](Panel& p, PanelTest&) { p.page_drawn(); }, true},
      {"the page never reports", [](Panel&, PanelTest& t) { t.elapse(); }, true},
      {"hidden before the page drew",
       [](Panel& p, PanelTest&) {
         // The hide must withdraw the waiting show; otherwise the page's first frame would map a
         // panel the user has already dismissed.
         ASSERT_TRUE(p.hide_panel().ok());
         p.page_drawn();
       },
       false},
      {"drawn, then the fallback fires too",
       [](Panel& p, PanelTest& t) {
         // The first frame already showed the panel, so the late fallback must not announce it a
         // second time.
         p.page_drawn();
         t.elapse();
       },
       true},
      {"a second show while waiting",
       [](Panel& p, PanelTest& t) {
         // Two shows wait on one page, yet the count below allows a single announcement.
         ASSERT_TRUE(p.show_without_target().ok());
         t.elapse();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *window_ = FakePanelWindow();
    // The reset above assigns into the existing window rather than replacing the pointer, because
    // the application holds that same object.
    window_->monitor = kLeft;
    // An earlier case can leave its fallback unrun, as "the page draws" does; left in the queue,
    // it would fire in this case.
    timers_.clear();
    // The event count keeps growing over the cases, so each case compares against the count at its
    // own start.
    const std::size_t announced = app_.count(quill_nest_app::events::kPanelShown);
    panel_->page_loading();
    ASSERT_TRUE(panel_->show_without_target().ok());
    EXPECT_FALSE(window_->visible) << "mapped before the page drew";
    EXPECT_EQ(app_.count(quill_nest_app::events::kPanelShown), announced);
    c.meanwhile(*panel_, *this);
    EXPECT_EQ(window_->visible, c.shown);
    EXPECT_EQ(app_.count(quill_nest_app::events::kPanelShown), announced + (c.shown ? 1u : 0u));
    // From then on the loaded page shows at once.
    window_->visible = false;
    // This holds even in the case where only the fallback fired: after it, the panel no longer
    // waits for a first frame.
    ASSERT_TRUE(panel_->show_without_target().ok());
    EXPECT_TRUE(window_->visible);
  }
}

// A page that is not loaded again by itself never maps a panel: the message stands in for it
// until the next load, whether the show came before the failure or after it.
TEST_F(PanelTest, AFailedPageShowsTheMessageInsteadOfThePanelUntilItLoadsAgain) {
  struct Case {
    const char* name;
    bool show_first;
  };
  for (const Case& c : {Case{"a show after the failure", false}, Case{"a show waiting when the page fails", true}}) {
    SCOPED_TRACE(c.name);
    *window_ = FakePanelWindow();
    window_->monitor = kLeft;
    timers_.clear();
    failure_messages_ = 0;
    const std::size_t announced = app_.count(quill_nest_app::events::kPanelShown);
    panel_->page_loading();
    if (c.show_first) {
      ASSERT_TRUE(panel_->show_without_target().ok());
    }
    panel_->page_failed();
    if (!c.show_first) {
      ASSERT_TRUE(panel_->show_without_target().ok());
    }
    // Exactly one message in either order: a show that was waiting and a show made after the
    // failure each lead to one, never to two.
    EXPECT_EQ(failure_messages_, 1);
    elapse();  // a waiting show's fallback no longer maps the window
    EXPECT_FALSE(window_->visible);
    EXPECT_EQ(app_.count(quill_nest_app::events::kPanelShown), announced);
    EXPECT_EQ(failure_messages_, 1);

    // The user's reload: the panel shows once the new page has drawn.
    panel_->page_loading();
    ASSERT_TRUE(panel_->show_without_target().ok());
    EXPECT_FALSE(window_->visible);
    panel_->page_drawn();
    EXPECT_TRUE(window_->visible);
    EXPECT_EQ(failure_messages_, 1);
  }
}

// The order is pointer, primary, current. On the left monitor the corner is x = 1920 - 16 - 420 =
// 1484 and y = 1050 - 16 - 460 = 574.
TEST_F(PanelTest, PicksThePrimaryMonitorThenTheCurrentOneWhenThePointerIsNowhere) {
  screen_.pointer.reset();
  ASSERT_TRUE(panel_->show_without_target().ok());
  EXPECT_EQ(window_->position, (Point{1484, 574}));

  screen_.primary.reset();
  window_->monitor = kRight;
  ASSERT_TRUE(panel_->show_without_target().ok());
  EXPECT_EQ(window_->position, (Point{3608, 458}));

  window_->monitor.reset();
  window_->log.clear();
  ASSERT_TRUE(panel_->show_without_target().ok());
  // With no monitor at all the panel is still shown and focused, but neither moved nor resized.
  EXPECT_EQ(window_->log, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST_F(PanelTest, AWindowManagerThatMovesAResizedWindowIsCorrected) {
  window_->nudge_on_resize = true;
  window_->size = {100, 100};
  ASSERT_TRUE(panel_->show_without_target().ok());
  // The resize pushes the window from 1484,574 to 1477,567, so the panel has to move it a second
  // time, and does so before showing it.
  EXPECT_EQ(window_->log, (std::vector<std::string>{"unminimize", "move 1484,574", "size 420x460", "move 1484,574",
                                                    "show", "focus"}));
}

TEST_F(PanelTest, ShowingRecordsAUsableFrontApplicationAsThePasteTarget) {
  target_ = PasteTarget{321, 1'700'000'000.5};
  ASSERT_TRUE(panel_->show_panel().ok());
  target_ = PasteTarget{0, 0};  // unknown: the previous target stays
  ASSERT_TRUE(panel_->show_panel().ok());
  // No target at all is treated like the unknown one: the target recorded by the first show
  // survives both.
  target_.reset();
  ASSERT_TRUE(panel_->show_panel().ok());
  auto inner = state_->inner->lock();
  ASSERT_TRUE(inner);
  EXPECT_EQ((*inner)->paste_target, (PasteTarget{321, 1'700'000'000.5}));
}

TEST_F(PanelTest, HidingCancelsAPendingHideAndForgetsThePointer) {
  ASSERT_TRUE(panel_->show_without_target().ok());
  state_->pointer_inside->store(true);
  ASSERT_TRUE(panel_->hide_panel().ok());
  EXPECT_FALSE(window_->visible);
  EXPECT_FALSE(state_->pointer_inside->load());
  // The show raised the generation to 1 and the hide to 2.
  EXPECT_EQ(generation(), 2u);
  EXPECT_EQ(app_.count(quill_nest_app::events::kPanelHidden), 1u);
}

TEST_F(PanelTest, LosingTheFocusHidesThePanelAfterTheDelay) {
  ASSERT_TRUE(panel_->show_without_target().ok());
  window_->focused = false;
  // The panel covers 1484,574 to 1904,1034, so this point is well outside it and does not hold the
  // hide back.
  screen_.pointer = Point{5, 5};
  panel_->focus_lost();
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_TRUE(window_->visible);
  elapse();
  EXPECT_FALSE(window_->visible);
}

struct KeepCase {
  // Doubles as the suffix of the generated test's name, where GoogleTest accepts only letters,
  // digits and underscores.
  const char* name;
  std::function<void(PanelTest&)> between;  // what happens during the 2 s
};

class AutoHideKeeps : public PanelTest, public ::testing::WithParamInterface<KeepCase> {};

// The hide is already scheduled when the case's change happens, so these conditions have to take
// effect during the delay or when the timer fires.
TEST_P(AutoHideKeeps, ThePanelVisible) {
  ASSERT_TRUE(panel_->show_without_target().ok());
  window_->focused = false;
  screen_.pointer = Point{5, 5};
  panel_->focus_lost();
  GetParam().between(*this);
  elapse();
  EXPECT_TRUE(window_->visible);
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, AutoHideKeeps,
    ::testing::Values(KeepCase{"pointer_over_the_window",
                               [](PanelTest& t) {
                                 // Inside the panel's rectangle on the left monitor, which starts
                                 // at 1484,574 and is 420x460. The flag for the pointer being
                                 // inside stays false, so the position alone must keep the panel.
                                 t.screen_.pointer = Point{1500, 600};
                               }},
                      KeepCase{"pinned", [](PanelTest& t) { t.state_->pinned->store(true); }},
                      KeepCase{"pointer_inside_flag", [](PanelTest& t) { t.state_->pointer_inside->store(true); }},
                      KeepCase{"focus_came_back", [](PanelTest& t) { t.window_->focused = true; }},
                      KeepCase{"focus_gained_event", [](PanelTest& t) { t.panel_->focus_gained(); }},
                      KeepCase{"this_application_in_front", [](PanelTest& t) { t.foreground_ = true; }},
                      KeepCase{"shown_again_within_the_delay",
                               [](PanelTest& t) {
                                 t.window_->focused = false;
                                 (void)t.panel_->show_without_target();
                                 // Showing gives the focus back; clearing it again makes sure the
                                 // old hide is dropped because of the new show and not because the
                                 // window has focus.
                                 t.window_->focused = false;
                               }}),
    [](const ::testing::TestParamInfo<KeepCase>& info) { return std::string(info.param.name); });

TEST_F(PanelTest, NothingIsScheduledWhilePinnedOrWithThePointerInside) {
  state_->pinned->store(true);
  panel_->schedule_auto_hide();
  state_->pinned->store(false);
  state_->pointer_inside->store(true);
  panel_->schedule_auto_hide();
  EXPECT_TRUE(timers_.empty());
  // A refused request leaves the generation alone as well as the timers.
  EXPECT_EQ(generation(), 0u);
}

// A hide refused because the pointer is inside is not remembered, so the pointer's departure has
// to ask for one again.
TEST_F(PanelTest, ThePointerLeavingLaterSchedulesAFreshHide) {
  ASSERT_TRUE(panel_->show_without_target().ok());
  window_->focused = false;
  state_->pointer_inside->store(true);
  panel_->focus_lost();  // pointer rests on the panel: nothing scheduled
  EXPECT_TRUE(timers_.empty());
  state_->pointer_inside->store(false);
  screen_.pointer = Point{5, 5};
  panel_->schedule_auto_hide();  // set_panel_pointer_inside(false)
  elapse();
  EXPECT_FALSE(window_->visible);
}

TEST_F(PanelTest, APinnedPanelMovedByTheUserGoesBackToTheCorner) {
  ASSERT_TRUE(panel_->show_without_target().ok());
  state_->pinned->store(true);
  // Stands for a move that has already happened; moved() is the notification after it.
  window_->position = {200, 300};
  panel_->moved();
  EXPECT_EQ(window_->position, (Point{1484, 574}));
  EXPECT_EQ(app_.count(quill_nest_app::events::kPanelGeometryChanged), 1u);
}

TEST_F(PanelTest, AnUnpinnedPanelStaysWhereItIsDraggedUntilTheScaleChanges) {
  ASSERT_TRUE(panel_->show_without_target().ok());
  // At 420x460 the window would reach x = 2220 and y = 1360, past the 1920x1050 area, and is still
  // left alone.
  window_->position = {1800, 900};  // partly off the work area
  panel_->moved();
  EXPECT_EQ(window_->position, (Point{1800, 900}));
  // The same values as the left monitor, so the return to the corner follows from the scale
  // notification and not from a difference in the monitor.
  window_->monitor = Monitor{{0, 0}, {1920, 1050}, 1};
  panel_->scale_changed();
  EXPECT_EQ(window_->position, (Point{1484, 574}));
}

TEST_F(PanelTest, MinimisingCountsAsHiding) {
  ASSERT_TRUE(panel_->show_without_target().ok());
  state_->pointer_inside->store(true);
  // The window still counts as visible, so resized() has to look at the minimised state to notice
  // that the panel is gone. It then does the bookkeeping of a hide and reports the geometry change
  // too.
  window_->minimized = true;
  panel_->resized();
  EXPECT_EQ(app_.count(quill_nest_app::events::kPanelHidden), 1u);
  EXPECT_EQ(app_.count(quill_nest_app::events::kPanelGeometryChanged), 1u);
  EXPECT_FALSE(state_->pointer_inside->load());
  EXPECT_EQ(generation(), 2u);
}

TEST_F(PanelTest, ACloseRequestHidesThePanel) {
  ASSERT_TRUE(panel_->show_without_target().ok());
  panel_->close_requested();
  EXPECT_FALSE(window_->visible);
}

TEST_F(PanelTest, ADoubleClickOnTheIconTogglesThePanel) {
  const auto t0 = ClickMemory::Clock::time_point{} + 10s;
  // A single release does nothing; the second one 300 ms later completes the double click.
  panel_->tray_left_release(t0);
  EXPECT_FALSE(window_->visible);
  panel_->tray_left_release(t0 + 300ms);
  EXPECT_TRUE(window_->visible);
  // This comes 1.7 s after the previous release, too late to pair with it, so it begins a new
  // double click that the release 100 ms later completes.
  panel_->tray_left_release(t0 + 2s);
  panel_->tray_left_release(t0 + 2s + 100ms);
  EXPECT_FALSE(window_->visible);
  // A minimised panel is shown, not hidden.
  window_->visible = true;
  window_->minimized = true;
  panel_->tray_left_release(t0 + 5s);
  panel_->tray_left_release(t0 + 5s + 100ms);
  EXPECT_TRUE(window_->visible);
  EXPECT_FALSE(window_->minimized);
}

TEST_F(PanelTest, ThePauseItemSavesTheToggleAndMovesTheBaseline) {
  panel_->menu_item("pause");
  {
    auto inner = state_->inner->lock();
    ASSERT_TRUE(inner);
    EXPECT_TRUE((*inner)->settings.paused);
    // The baseline becomes the current sequence reported by the platform callback, 4242 in this
    // fixture.
    EXPECT_EQ((*inner)->last_sequence, 4242u);
    auto stored = (*inner)->store.settings();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->paused);
  }
  panel_->menu_item("pause");
  auto inner = state_->inner->lock();
  EXPECT_FALSE((*inner)->settings.paused);
  EXPECT_EQ(app_.count(quill_nest_app::events::kSettingsChanged), 2u);
}

TEST_F(PanelTest, APoisonedDataMutexLeavesThePauseItemOnlyAnnouncing) {
  try {
    auto inner = state_->inner->lock();
    // The guard is released while the exception unwinds, and that is what poisons the mutex for
    // the next holder.
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  panel_->menu_item("pause");
  EXPECT_EQ(app_.count(quill_nest_app::events::kSettingsChanged), 1u);
}

TEST_F(PanelTest, TheQuitItemEndsTheProgramWithStatusZero) {
  // An unknown item is ignored and does not end the program.
  panel_->menu_item("unknown");
  EXPECT_FALSE(app_.exit_status());
  panel_->menu_item("quit");
  EXPECT_EQ(app_.exit_status(), 0);
}

// A panel hidden for the rest delay puts its drawn page to rest; the next show wakes it and
// waits for its first frame.
class PanelRestTest : public PanelTest {
 public:
  PanelRestTest() {
    PanelPlatform platform;
    // Accepts every delay, since the 60 s rest and the 2 s timers share one queue here; elapse()
    // runs them together whatever their delay.
    platform.run_later = [this](std::chrono::milliseconds, std::function<void()> task) {
      timers_.push_back(std::move(task));
    };
    platform.page_rest_delay = 60s;
    platform.rest_page = [this] { ++rests_; };
    platform.wake_page = [this] {
      ++wakes_;
      // Called from inside a show, this puts the panel back into its loading state, so that same
      // show waits for page_drawn() instead of mapping at once.
      panel_->page_loading();
    };
    panel_ = std::make_unique<Panel>(app_, screen_, platform);
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the test is marked
  // failed but carries on.
  void show() { ASSERT_TRUE(panel_->show_without_target().ok()); }
  void hide() { ASSERT_TRUE(panel_->hide_panel().ok()); }

  int rests_ = 0;
  int wakes_ = 0;
};

TEST_F(PanelRestTest, OnlyADrawnPageHiddenForTheWholeDelayRests) {
  struct Case {
    const char* name;
    std::function<void(PanelRestTest&)> steps;
    int rests;
  };
  const std::vector<Case> cases = {
      {"hidden for the delay", [](PanelRestTest& t) { t.hide(); }, 1},
      {"shown again before the delay",
       [](PanelRestTest& t) {
         t.hide();
         t.show();
       },
       0},
      {"hidden, shown and hidden again",
       [](PanelRestTest& t) {
         t.hide();
         t.show();
         // Both hides have queued a rest, and elapse() runs both. The show in between must have
         // made the first one void, so one rest is counted.
         t.hide();
       },
       1},
      {"hidden while the page loads",
       [](PanelRestTest& t) {
         // A page still loading has not been drawn, so there is nothing to put to rest even though
         // the hide lasts the whole delay.
         t.panel_->page_loading();
         t.hide();
       },
       0},
      {"hidden with a failed page",
       [](PanelRestTest& t) {
         t.panel_->page_failed();
         t.hide();
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings each case to the same start, a drawn page in a shown panel, whatever state the
    // previous case left.
    panel_->page_loading();
    panel_->page_drawn();
    show();
    // Drops timers queued during the set-up, so only those the case's own steps create can run.
    timers_.clear();
    rests_ = 0;
    c.steps(*this);
    elapse();
    EXPECT_EQ(rests_, c.rests);
    EXPECT_EQ(panel_->page_resting(), c.rests > 0);
    // Whatever rested wakes on the next show.
    show();
    panel_->page_drawn();
    EXPECT_FALSE(panel_->page_resting());
  }
}

TEST_F(PanelRestTest, TheShowAfterARestWaitsForTheWokenPageBeforeItMaps) {
  show();
  hide();
  elapse();
  ASSERT_TRUE(panel_->page_resting());
  const std::size_t announced = app_.count(quill_nest_app::events::kPanelShown);
  show();
  EXPECT_EQ(wakes_, 1);
  EXPECT_FALSE(window_->visible) << "mapped before the woken page drew";
  panel_->page_drawn();
  EXPECT_TRUE(window_->visible);
  EXPECT_EQ(app_.count(quill_nest_app::events::kPanelShown), announced + 1);
  // Drawn again, the page shows at once.
  hide();
  // No timer ran between this hide and show, so the page never rested: there is no second wake and
  // no wait for a frame.
  show();
  EXPECT_EQ(wakes_, 1);
  EXPECT_TRUE(window_->visible);
}

}  // namespace
}  // namespace shell
