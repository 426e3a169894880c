// While the desktop has animations switched off (the page's reduced motion), the page's scroll
// bars are fixed ones instead of overlay bars: the web view fades overlay bars in and out,
// redrawing at the display's rate for seconds after every show and scroll, whatever the
// preference. Main thread only.
#pragma once

#include <gtk/gtk.h>

namespace shell {

class StillScrollbars {
 public:
  explicit StillScrollbars(GtkSettings* settings);
  ~StillScrollbars();
  StillScrollbars(const StillScrollbars&) = delete;
  StillScrollbars& operator=(const StillScrollbars&) = delete;

 private:
  static void on_animations(GObject*, GParamSpec*, gpointer self);
  void follow();

  GtkSettings* settings_;
  bool fixed_ = false;  // overlay bars switched off here, the desktop's choice to come back
};

}  // namespace shell
