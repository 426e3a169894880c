// The page's scroll bars under reduced motion, on the real GTK settings of the private desktop
// session (scripts/desktop-session.sh): fixed bars while animations are off, the desktop's own
// overlay bars whenever they are on and once the watch ends.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "still_scrollbars.hpp"

namespace {

bool overlay() {
  gboolean value = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-overlay-scrolling", &value, nullptr);
  return value != FALSE;
}

void set_animations(bool on) {
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", on ? TRUE : FALSE, nullptr);
}

class StillScrollbarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr))
      GTEST_SKIP() << "needs an X display: run it under scripts/desktop-session.sh";
    gtk_settings_reset_property(gtk_settings_get_default(), "gtk-enable-animations");
    gtk_settings_reset_property(gtk_settings_get_default(), "gtk-overlay-scrolling");
  }
  void TearDown() override { gtk_settings_reset_property(gtk_settings_get_default(), "gtk-enable-animations"); }
};

TEST_F(StillScrollbarsTest, FixedWhileAnimationsAreOffAndTheDesktopsOwnOtherwise) {
  ASSERT_TRUE(overlay()) << "the session's scroll bars are not overlay bars";
  {
    shell::StillScrollbars bars(gtk_settings_get_default());
    EXPECT_TRUE(overlay()) << "animations on, yet the overlay bars were switched off";
    set_animations(false);
    EXPECT_FALSE(overlay()) << "animations off, the bars still fade";
    set_animations(true);
    EXPECT_TRUE(overlay()) << "animations back on, the desktop's overlay bars did not come back";
    set_animations(false);
  }
  EXPECT_TRUE(overlay()) << "the desktop's value is back once the watch ends";
}

TEST_F(StillScrollbarsTest, ADesktopWithAnimationsOffHasFixedBarsFromTheStart) {
  set_animations(false);
  shell::StillScrollbars bars(gtk_settings_get_default());
  EXPECT_FALSE(overlay());
}

}  // namespace
