// The global shortcut service: each accepted shortcut is a passive key grab on the root window,
// taken once for every combination of the lock modifiers (NumLock, CapsLock, ScrollLock) so the
// key works whatever lock is on. A grab another client holds makes the whole shortcut "taken";
// key auto-repeat and releases never reach the handler.
//
// Main thread only: the grabber talks to the X server, and key events arrive from its loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard_core/result.hpp"

namespace shell {

// A shortcut as the X server sees it: a key symbol and the modifiers that must be down
// (Super = Mod4, Alt = Mod1).
struct KeyChord {
  unsigned long keysym = 0;
  unsigned modifiers = 0;
  bool operator==(const KeyChord&) const = default;
};

// "Super+Shift+V", "Super+Alt+V", "Alt+Shift+V" or "Super+Shift+Space"; none for other texts.
std::optional<KeyChord> parse_shortcut(std::string_view text);

// Every combination of the given lock masks (zero masks are left out), the empty one first.
std::vector<unsigned> lock_combinations(unsigned num_lock, unsigned caps_lock, unsigned scroll_lock);

// The X side of the service.
class KeyGrabber {
 public:
  virtual ~KeyGrabber() = default;
  // The key code that produces `keysym`; none when the keyboard has no such key.
  virtual std::optional<unsigned> keycode(unsigned long keysym) = 0;
  // The modifier masks that NumLock and ScrollLock are bound to (0 when unbound).
  virtual unsigned num_lock_mask() = 0;
  virtual unsigned scroll_lock_mask() = 0;
  // Grabs the key with exactly these modifiers; false when another client holds it.
  virtual bool grab(unsigned keycode, unsigned modifiers) = 0;
  virtual void ungrab(unsigned keycode, unsigned modifiers) = 0;
};

class GlobalShortcuts {
 public:
  explicit GlobalShortcuts(KeyGrabber& grabber) : grabber_(grabber) {}

  // Grabs the shortcut and calls `on_press` for each press of it (not for repeats or
  // releases). Registering a shortcut again replaces its handler.
  clipboard_core::Status register_shortcut(const std::string& text, std::function<void()> on_press);
  clipboard_core::Status unregister_shortcut(const std::string& text);
  bool is_registered(const std::string& text) const { return entries_.count(text) != 0; }

  // A key event from the X server; true when it belonged to a registered shortcut.
  bool key_event(bool press, unsigned keycode, unsigned state);

 private:
  struct Entry {
    unsigned keycode = 0;
    unsigned modifiers = 0;
    std::vector<unsigned> locks;
    std::function<void()> on_press;
    bool down = false;
  };

  void release_grabs(const Entry& entry, std::size_t count);

  KeyGrabber& grabber_;
  std::map<std::string, Entry> entries_;
};

}  // namespace shell
