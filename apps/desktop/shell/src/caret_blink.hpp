// The page's text caret stops blinking after the desktop's blink timeout without input, as
// GTK's own text fields do: the web view follows gtk-cursor-blink but not its timeout, and
// every blink is a frame drawn. Key presses, clicks and the window gaining focus start it again.
// While the desktop has animations switched off (the page's reduced motion) the caret stays
// steady throughout, as every other endless animation does. Main thread only.
#pragma once

#include <gtk/gtk.h>

namespace shell {

class CaretBlink {
 public:
  // Watches `window`'s key presses and focus and `view`'s clicks.
  CaretBlink(GtkWidget* window, GtkWidget* view);
  ~CaretBlink();
  CaretBlink(const CaretBlink&) = delete;
  CaretBlink& operator=(const CaretBlink&) = delete;

  // Input: blinking as the desktop says, for another timeout.
  void activity();

 private:
  static gboolean on_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_timeout(gpointer self);
  static void on_animations(GObject*, GParamSpec*, gpointer self);
  void stop();

  GtkSettings* settings_;
  GtkWidget* window_;
  GtkWidget* view_;
  guint timer_ = 0;
  bool stopped_ = false;  // blinking switched off here, the desktop's choice to come back
};

}  // namespace shell
