/*
 * Watches gtk-enable-animations and overrides gtk-overlay-scrolling while animations are off.
 * fixed_ remembers that the override is in force, so it is set and withdrawn once per change.
 */
#include "still_scrollbars.hpp"

namespace shell {

StillScrollbars::StillScrollbars(GtkSettings* settings) : settings_(GTK_SETTINGS(g_object_ref(settings))) {
  g_signal_connect(settings_, "notify::gtk-enable-animations", G_CALLBACK(&StillScrollbars::on_animations), this);
  // The signal reports changes alone, so the value at the start is read here.
  follow();
}

StillScrollbars::~StillScrollbars() {
  // The settings object can outlive this one, and its handler holds a bare pointer to it.
  g_signal_handlers_disconnect_by_data(settings_, this);
  if (fixed_) gtk_settings_reset_property(settings_, "gtk-overlay-scrolling");
  g_object_unref(settings_);
}

void StillScrollbars::on_animations(GObject*, GParamSpec*, gpointer self) {
  static_cast<StillScrollbars*>(self)->follow();
}

void StillScrollbars::follow() {
  gboolean animations = TRUE;
  g_object_get(settings_, "gtk-enable-animations", &animations, nullptr);
  if (!animations && !fixed_) {
    fixed_ = true;
    g_object_set(settings_, "gtk-overlay-scrolling", FALSE, nullptr);
  } else if (animations && fixed_) {
    // Back to the desktop's own value (and its later changes), not a copy of it.
    fixed_ = false;
    gtk_settings_reset_property(settings_, "gtk-overlay-scrolling");
  }
}

}  // namespace shell
