/*
 * Switches gtk-cursor-blink off once the blink timeout passes without input, and resets it on the
 * next activity. Signals and the timer all lead to activity() or stop(), which share `timer_` (0
 * when none is pending) and `stopped_` (true while the override is in place).
 */
#include "caret_blink.hpp"

namespace shell {

CaretBlink::CaretBlink(GtkWidget* window, GtkWidget* view)
    : settings_(GTK_SETTINGS(g_object_ref(gtk_widget_get_settings(window)))),
      window_(GTK_WIDGET(g_object_ref(window))),
      view_(GTK_WIDGET(g_object_ref(view))) {
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&CaretBlink::on_event), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&CaretBlink::on_event), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&CaretBlink::on_event), this);
  g_signal_connect(settings_, "notify::gtk-enable-animations", G_CALLBACK(&CaretBlink::on_animations), this);
  activity();
}

CaretBlink::~CaretBlink() {
  // The handlers and the timer hold a bare `this`, so they go before the references are dropped.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(settings_, this);
  if (timer_ != 0) g_source_remove(timer_);
  if (stopped_) gtk_settings_reset_property(settings_, "gtk-cursor-blink");
  g_object_unref(view_);
  g_object_unref(window_);
  g_object_unref(settings_);
}

void CaretBlink::activity() {
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
  gboolean animations = TRUE;
  g_object_get(settings_, "gtk-enable-animations", &animations, nullptr);
  if (!animations) return stop();
  // Back to the desktop's own value (and its later changes), not a copy of it.
  if (stopped_) gtk_settings_reset_property(settings_, "gtk-cursor-blink");
  stopped_ = false;
  gboolean blinks = FALSE;
  gint timeout = 0;
  // Must follow the reset: with the override still in place this would read stop()'s FALSE and
  // start no timer.
  g_object_get(settings_, "gtk-cursor-blink", &blinks, "gtk-cursor-blink-timeout", &timeout, nullptr);
  // With a timeout of 10, input at 0 s and 4 s stops the blinking at about 14 s, as each call
  // replaces the timer.
  if (blinks && timeout > 0) timer_ = g_timeout_add_seconds(static_cast<guint>(timeout), &CaretBlink::on_timeout, this);
}

gboolean CaretBlink::on_event(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<CaretBlink*>(self)->activity();
  // FALSE lets the event carry on to the widget's other handlers.
  return FALSE;
}

void CaretBlink::on_animations(GObject*, GParamSpec*, gpointer self) { static_cast<CaretBlink*>(self)->activity(); }

gboolean CaretBlink::on_timeout(gpointer self) {
  auto* blink = static_cast<CaretBlink*>(self);
  // Returning G_SOURCE_REMOVE destroys this source, so its id is cleared to keep activity() from
  // removing it again.
  blink->timer_ = 0;
  blink->stop();
  return G_SOURCE_REMOVE;
}

void CaretBlink::stop() {
  if (stopped_) return;
  stopped_ = true;
  g_object_set(settings_, "gtk-cursor-blink", FALSE, nullptr);
}

}  // namespace shell
