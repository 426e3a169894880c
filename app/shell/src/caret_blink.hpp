// The page's text caret stops blinking after the desktop's blink timeout without input, as
// GTK's own text fields do: the web view follows the desktop's blink but not its timeout, and
// every blink is a frame drawn. Key presses, clicks and the window gaining focus start it again.
// While the desktop has animations switched off (the page's reduced motion), or does not blink
// at all, the caret stays steady throughout. Main thread only.
//
// A steady caret is a blink whose phase never ends: the web view redraws a caret whose blinking
// is switched off at every display refresh for as long as it is shown. Switching blinking off
// briefly first lets the caret settle in its visible phase before the long phase takes over.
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
  enum class Caret { desktop, settling, steady };

  static gboolean on_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_timeout(gpointer self);
  static gboolean on_settled(gpointer self);
  static void on_animations(GObject*, GParamSpec*, gpointer self);
  void steady();
  void as_desktop();

  GtkSettings* settings_;
  GtkWidget* window_;
  GtkWidget* view_;
  guint timer_ = 0;   // the blink timeout
  guint settle_ = 0;  // the visible phase settling
  Caret caret_ = Caret::desktop;
  bool desktop_blinks_ = true;  // as the desktop said when the caret was made steady
};

}  // namespace shell
