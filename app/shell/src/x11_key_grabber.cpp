/*
 * Translates keysyms to keycodes and modifier masks, places and removes key grabs on the root
 * window, and tests which window has the X input focus. Requests that may fail run inside a GDK
 * error trap, since an untrapped X error would by default end the program.
 */
#include "x11_key_grabber.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace shell {

X11KeyGrabber::X11KeyGrabber(GdkDisplay* display) : display_(display) {
  // A held key then repeats as presses without releases in between, which the service drops.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(gdk_x11_display_get_xdisplay(display_), True, &supported);
}

std::optional<unsigned> X11KeyGrabber::keycode(unsigned long keysym) {
  const KeyCode code = XKeysymToKeycode(gdk_x11_display_get_xdisplay(display_), keysym);
  // Xlib returns 0 for a keysym that no key produces.
  if (code == 0) return std::nullopt;
  return code;
}

// Lock keys have no fixed modifier bit, so the server's mapping is searched. It holds eight rows
// of max_keypermod keycodes, and the row number is the bit: a key found in row 4 gives 1 << 4 =
// 16. The result is 0 if the key is absent or bound to no modifier.
unsigned X11KeyGrabber::modifier_mask_of(unsigned long keysym) {
  Display* xdisplay = gdk_x11_display_get_xdisplay(display_);
  const KeyCode code = XKeysymToKeycode(xdisplay, keysym);
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(xdisplay);
  if (map == nullptr) return 0;
  unsigned mask = 0;
  for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[modifier * map->max_keypermod + k] == code) {
        mask = 1u << modifier;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

unsigned X11KeyGrabber::num_lock_mask() { return modifier_mask_of(XK_Num_Lock); }

unsigned X11KeyGrabber::scroll_lock_mask() { return modifier_mask_of(XK_Scroll_Lock); }

bool X11KeyGrabber::grab(unsigned keycode, unsigned modifiers) {
  Display* xdisplay = gdk_x11_display_get_xdisplay(display_);
  gdk_x11_display_error_trap_push(display_);
  XGrabKey(xdisplay, static_cast<int>(keycode), modifiers, DefaultRootWindow(xdisplay), False, GrabModeAsync,
           GrabModeAsync);
  // Errors arrive asynchronously. Without this round trip a refusal could come after the trap is
  // popped, and the grab would be taken for a success.
  XSync(xdisplay, False);
  // BadAccess: another client holds this combination.
  return gdk_x11_display_error_trap_pop(display_) == 0;
}

void X11KeyGrabber::ungrab(unsigned keycode, unsigned modifiers) {
  Display* xdisplay = gdk_x11_display_get_xdisplay(display_);
  gdk_x11_display_error_trap_push(display_);
  XUngrabKey(xdisplay, static_cast<int>(keycode), modifiers, DefaultRootWindow(xdisplay));
  // Forces a possible error to arrive while the trap is still in place.
  XSync(xdisplay, False);
  gdk_x11_display_error_trap_pop_ignored(display_);
}

bool x11_has_input_focus(GdkWindow* window) {
  window = window != nullptr ? gdk_window_get_toplevel(window) : nullptr;
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return false;
  Display* xdisplay = gdk_x11_display_get_xdisplay(gdk_window_get_display(window));
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(xdisplay, &focus, &revert);
  // GDK gives the focus to an input-only child of the toplevel: walk up from the focus.
  const ::Window target = gdk_x11_window_get_xid(window);
  // The focused window may belong to another client and vanish during the walk, which would raise
  // BadWindow.
  gdk_x11_display_error_trap_push(gdk_window_get_display(window));
  // The values 0 (None) and PointerRoot (1) are not windows, so they end the walk at once. The
  // depth limit bounds the number of round trips.
  for (int depth = 0; focus > PointerRoot && depth < 16; ++depth) {
    if (focus == target) break;
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(xdisplay, focus, &root, &parent, &children, &count) == 0) {
      focus = 0;
      break;
    }
    if (children != nullptr) XFree(children);
    // A parent equal to the root means the top was reached without meeting the target; 0 ends the
    // loop and makes the final comparison false.
    focus = parent == root ? 0 : parent;
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(window));
  return focus == target;
}

}  // namespace shell
