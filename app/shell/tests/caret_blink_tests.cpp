// The caret's blink on a real GTK window under the private desktop session
// (scripts/desktop-session.sh): it goes steady after the desktop's timeout and the desktop's own
// blink comes back with each kind of input; with animations switched off it is steady whatever
// the input. Steady is a blink whose phase never ends, reached through a short spell with
// blinking off; it never rests with blinking off, which the web view redraws at every refresh.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <climits>
#include <functional>
#include <string>

#include "caret_blink.hpp"

namespace {

struct Blink {
  bool on;
  int time;
};

Blink blink() {
  gboolean on = FALSE;
  gint time = 0;
  g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &on, "gtk-cursor-blink-time", &time, nullptr);
  return {on != FALSE, time};
}

// The desktop's own blink, as the session gives it.
bool as_desktop() {
  const Blink now = blink();
  return now.on && now.time != INT_MAX;
}
bool steady() {
  const Blink now = blink();
  return now.on && now.time == INT_MAX;
}

// Runs the main loop until `done` holds or 5 s have passed; answers `done()`.
bool run_until(const std::function<bool()>& done) {
  bool expired = false;
  const guint guard = g_timeout_add_seconds(
      5,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(guard);
  return done();
}

struct Input {
  const char* name;
  GdkEventType type;
  bool on_view;
};

class CaretBlinkTest : public ::testing::TestWithParam<Input> {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr))
      GTEST_SKIP() << "needs an X display: run it under scripts/desktop-session.sh";
    // A one-second timeout keeps the wait short; the desktop's blink itself stays on.
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-timeout", 1, nullptr);
    gtk_settings_reset_property(gtk_settings_get_default(), "gtk-cursor-blink");
    gtk_settings_reset_property(gtk_settings_get_default(), "gtk-cursor-blink-time");
    gtk_settings_reset_property(gtk_settings_get_default(), "gtk-enable-animations");
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view_ = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window_), view_);
    gtk_widget_show_all(window_);
  }
  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    gtk_settings_reset_property(gtk_settings_get_default(), "gtk-enable-animations");
  }

  static void set_animations(bool on) {
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", on ? TRUE : FALSE, nullptr);
  }

  void send(const Input& input) {
    GdkEvent* event = gdk_event_new(input.type);
    GtkWidget* target = input.on_view ? view_ : window_;
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(target)));
    if (input.type == GDK_FOCUS_CHANGE) event->focus_change.in = TRUE;
    if (input.type == GDK_KEY_PRESS) event->key.keyval = GDK_KEY_Shift_L;
    if (input.type == GDK_BUTTON_PRESS) event->button.button = 1;
    gtk_widget_event(target, event);
    gdk_event_free(event);
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
};

TEST_P(CaretBlinkTest, GoesSteadyAfterTheTimeoutAndInputBringsTheBlinkBack) {
  ASSERT_TRUE(as_desktop());
  {
    shell::CaretBlink caret(window_, view_);
    EXPECT_TRUE(as_desktop()) << "blinking goes on until the timeout";
    ASSERT_TRUE(run_until([] { return !blink().on; })) << "still blinking after the timeout";
    ASSERT_TRUE(run_until(steady)) << "the caret rests with blinking off";
    send(GetParam());
    EXPECT_TRUE(as_desktop()) << GetParam().name << " left the caret still";
    // A fresh timeout runs from the input.
    EXPECT_TRUE(run_until(steady));
  }
  EXPECT_TRUE(as_desktop()) << "the desktop's values are back once the watch ends";
}

TEST_P(CaretBlinkTest, IsSteadyWhileAnimationsAreOffAndFollowsTheDesktopWhenTheyComeBack) {
  ASSERT_TRUE(as_desktop());
  set_animations(false);
  {
    shell::CaretBlink caret(window_, view_);
    EXPECT_FALSE(as_desktop()) << "the caret blinked with animations off";
    ASSERT_TRUE(run_until(steady));
    send(GetParam());
    EXPECT_TRUE(steady()) << GetParam().name << " started the blink with animations off";
    set_animations(true);
    EXPECT_TRUE(as_desktop()) << "animations back on, the desktop's blink did not come back";
    EXPECT_TRUE(run_until(steady)) << "the timeout no longer runs";
    send(GetParam());
    set_animations(false);
    EXPECT_FALSE(as_desktop()) << "animations switched off while blinking left it blinking";
    EXPECT_TRUE(run_until(steady));
  }
  EXPECT_TRUE(as_desktop()) << "the desktop's values are back once the watch ends";
}

INSTANTIATE_TEST_SUITE_P(Inputs, CaretBlinkTest,
                         ::testing::Values(Input{"key_press", GDK_KEY_PRESS, false},
                                           Input{"click_on_the_page", GDK_BUTTON_PRESS, true},
                                           Input{"window_focused", GDK_FOCUS_CHANGE, false}),
                         [](const ::testing::TestParamInfo<Input>& info) { return std::string(info.param.name); });

}  // namespace
