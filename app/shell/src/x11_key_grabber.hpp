// The global shortcut service's X side: passive grabs on the root window of GDK's own
// connection, with refused grabs caught by an X error trap. Main thread only.
#pragma once

#include <gdk/gdk.h>

#include "shell/global_shortcuts.hpp"

namespace shell {

class X11KeyGrabber : public KeyGrabber {
 public:
  explicit X11KeyGrabber(GdkDisplay* display);

  std::optional<unsigned> keycode(unsigned long keysym) override;
  unsigned num_lock_mask() override;
  unsigned scroll_lock_mask() override;
  bool grab(unsigned keycode, unsigned modifiers) override;
  void ungrab(unsigned keycode, unsigned modifiers) override;

 private:
  unsigned modifier_mask_of(unsigned long keysym);

  GdkDisplay* display_;
};

// Whether the X input focus is on `window` itself. Unlike the toolkit's focus flag it stays
// set while a grab (the shortcut's own key press) holds the keyboard.
bool x11_has_input_focus(GdkWindow* window);

}  // namespace shell
