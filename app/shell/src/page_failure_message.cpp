/*
 * Builds a GTK window on the first show() and keeps it until close(), with window_ telling whether
 * one exists. The button, Escape and the close request all end in close(), and only the button
 * goes on to run the reload callback. The signal handlers hold this object as a raw pointer, so
 * the destructor closes the window too.
 */
#include "page_failure_message.hpp"

#include <string>

#include "shell/app_context.hpp"
// Xlib's macros would rename the types above.
#include <gdk/gdkx.h>

namespace shell {

PageFailureMessage::~PageFailureMessage() { close(); }

void PageFailureMessage::show(guint32 time) {
  if (window_ == nullptr) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, std::string(kProductName).c_str());
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_container_set_border_width(GTK_CONTAINER(box), 20);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_icon_name("dialog-warning", GTK_ICON_SIZE_DIALOG), FALSE, FALSE,
                       0);
    GtkWidget* label = gtk_label_new(std::string(kPageFailedText).c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 24);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), row, TRUE, TRUE, 0);
    GtkWidget* button = gtk_button_new_with_label(std::string(kReloadLabel).c_str());
    gtk_widget_set_halign(button, GTK_ALIGN_END);
    // GTK accepts a widget as the window's default only if it is marked this way first.
    gtk_widget_set_can_default(button, TRUE);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    gtk_window_set_default(window, button);
    gtk_window_set_focus(window, button);

    g_signal_connect(button, "clicked", G_CALLBACK(&PageFailureMessage::on_reload), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&PageFailureMessage::on_key), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&PageFailureMessage::on_delete), this);
    gtk_widget_show_all(window_);
  }
  // Window managers compare this time with the user's last action before they grant focus.
  // GDK_CURRENT_TIME is 0, and a user time of 0 asks for no focus at all, so it is not written.
  if (GdkWindow* gdk = gtk_widget_get_window(window_);
      gdk != nullptr && GDK_IS_X11_WINDOW(gdk) && time != GDK_CURRENT_TIME) {
    gdk_x11_window_set_user_time(gdk, time);
  }
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
}

void PageFailureMessage::close() {
  if (window_ == nullptr) return;
  GtkWidget* window = window_;
  // Cleared before the destroy, so a nested close() returns at once and the next show() builds a
  // new window.
  window_ = nullptr;
  gtk_widget_destroy(window);
}

void PageFailureMessage::on_reload(GtkButton*, gpointer self) {
  auto* message = static_cast<PageFailureMessage*>(self);
  // Closing comes first, so a reload that calls show() again gets a new window.
  message->close();
  if (message->reload_) message->reload_();
}

gboolean PageFailureMessage::on_key(GtkWidget*, GdkEventKey* event, gpointer self) {
  // Other keys go on to GTK, which is how Return reaches the default button.
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  static_cast<PageFailureMessage*>(self)->close();
  return TRUE;
}

gboolean PageFailureMessage::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<PageFailureMessage*>(self)->close();
  // TRUE stops GTK's own destroy, since close() has already done it.
  return TRUE;
}

}  // namespace shell
