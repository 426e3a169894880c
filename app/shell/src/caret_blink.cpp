#include "caret_blink.hpp"

#include <climits>

namespace shell {

namespace {

// Beyond one blink phase, the margin for the page's process to hear of the change.
constexpr guint kSettleMarginMs = 200;

}  // namespace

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
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(settings_, this);
  if (timer_ != 0) g_source_remove(timer_);
  as_desktop();
  g_object_unref(view_);
  g_object_unref(window_);
  g_object_unref(settings_);
}

void CaretBlink::activity() {
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
  gboolean animations = TRUE;
  g_object_get(settings_, "gtk-enable-animations", &animations, nullptr);
  if (!animations) return steady();
  // A desktop that does not blink keeps the steady caret made for it.
  if (caret_ != Caret::desktop && !desktop_blinks_) return;
  as_desktop();
  gboolean blinks = FALSE;
  gint timeout = 0;
  g_object_get(settings_, "gtk-cursor-blink", &blinks, "gtk-cursor-blink-timeout", &timeout, nullptr);
  if (!blinks) return steady();
  if (timeout > 0) timer_ = g_timeout_add_seconds(static_cast<guint>(timeout), &CaretBlink::on_timeout, this);
}

gboolean CaretBlink::on_event(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<CaretBlink*>(self)->activity();
  return FALSE;
}

void CaretBlink::on_animations(GObject*, GParamSpec*, gpointer self) { static_cast<CaretBlink*>(self)->activity(); }

gboolean CaretBlink::on_timeout(gpointer self) {
  auto* blink = static_cast<CaretBlink*>(self);
  blink->timer_ = 0;
  blink->steady();
  return G_SOURCE_REMOVE;
}

void CaretBlink::steady() {
  if (caret_ != Caret::desktop) return;
  gboolean blinks = FALSE;
  gint blink_time = 0;
  g_object_get(settings_, "gtk-cursor-blink", &blinks, "gtk-cursor-blink-time", &blink_time, nullptr);
  desktop_blinks_ = blinks != FALSE;
  // With blinking off the caret is shown at once and held there; the blink that is under way
  // ends within one phase.
  caret_ = Caret::settling;
  g_object_set(settings_, "gtk-cursor-blink", FALSE, nullptr);
  const guint phase = blinks && blink_time > 0 ? static_cast<guint>(blink_time) / 2 : 0;
  settle_ = g_timeout_add(phase + kSettleMarginMs, &CaretBlink::on_settled, this);
}

gboolean CaretBlink::on_settled(gpointer self) {
  auto* blink = static_cast<CaretBlink*>(self);
  blink->settle_ = 0;
  blink->caret_ = Caret::steady;
  g_object_set(blink->settings_, "gtk-cursor-blink-time", INT_MAX, "gtk-cursor-blink", TRUE, nullptr);
  return G_SOURCE_REMOVE;
}

void CaretBlink::as_desktop() {
  if (settle_ != 0) g_source_remove(settle_);
  settle_ = 0;
  if (caret_ == Caret::desktop) return;
  caret_ = Caret::desktop;
  // Back to the desktop's own values (and their later changes), not copies of them.
  gtk_settings_reset_property(settings_, "gtk-cursor-blink-time");
  gtk_settings_reset_property(settings_, "gtk-cursor-blink");
}

}  // namespace shell
