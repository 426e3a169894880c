/*
 * Registers global shortcuts from a fixed list of chords and turns raw key events into single
 * calls of their handlers. register_shortcut grabs the key once per combination of lock modifiers
 * and keeps an Entry, which key_event later matches by keycode and modifiers. An entry's down flag
 * joins a press to its release, so a held key fires once.
 */
#include "shell/global_shortcuts.hpp"

#include <X11/X.h>
#include <X11/keysym.h>

#include <array>

namespace shell {

namespace {

using clipboard_core::fail;
using clipboard_core::Status;

struct Accepted {
  std::string_view text;
  KeyChord chord;
};

constexpr std::array<Accepted, 4> kAccepted = {{
    {"Super+Shift+V", {XK_v, Mod4Mask | ShiftMask}},
    {"Super+Alt+V", {XK_v, Mod4Mask | Mod1Mask}},
    {"Alt+Shift+V", {XK_v, Mod1Mask | ShiftMask}},
    {"Super+Shift+Space", {XK_space, Mod4Mask | ShiftMask}},
}};

// The modifiers that decide a chord; lock and mouse-button bits are ignored.
constexpr unsigned kChordModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

}  // namespace

std::optional<KeyChord> parse_shortcut(std::string_view text) {
  for (const Accepted& accepted : kAccepted) {
    if (accepted.text == text) return accepted.chord;
  }
  return std::nullopt;
}

// An X key grab matches its modifier state exactly, so a chord needs a separate grab for each
// state of the lock keys. Masks 16 and 2 with no scroll lock give 0, 16, 2 and 18.
std::vector<unsigned> lock_combinations(unsigned num_lock, unsigned caps_lock, unsigned scroll_lock) {
  std::vector<unsigned> masks;
  for (unsigned mask : {num_lock, caps_lock, scroll_lock}) {
    // A lock that is unmapped, or shares a bit with the chord modifiers, is left out: adding its
    // bit could turn one chord into another.
    if (mask != 0 && (mask & kChordModifiers) == 0) masks.push_back(mask);
  }
  std::vector<unsigned> combinations;
  for (unsigned subset = 0; subset < (1u << masks.size()); ++subset) {
    unsigned combined = 0;
    for (std::size_t bit = 0; bit < masks.size(); ++bit) {
      if (subset & (1u << bit)) combined |= masks[bit];
    }
    bool seen = false;
    for (unsigned existing : combinations) seen = seen || existing == combined;
    // Two locks on the same modifier bit would otherwise yield the same grab twice.
    if (!seen) combinations.push_back(combined);
  }
  return combinations;
}

Status GlobalShortcuts::register_shortcut(const std::string& text, std::function<void()> on_press) {
  if (auto it = entries_.find(text); it != entries_.end()) {
    // The grabs are already in place, so a repeated registration just swaps the handler.
    it->second.on_press = std::move(on_press);
    return {};
  }
  const std::optional<KeyChord> chord = parse_shortcut(text);
  if (!chord) return fail("unsupported shortcut " + text);
  const std::optional<unsigned> keycode = grabber_.keycode(chord->keysym);
  if (!keycode) return fail("the keyboard has no key for " + text);

  Entry entry;
  entry.keycode = *keycode;
  entry.modifiers = chord->modifiers;
  entry.locks = lock_combinations(grabber_.num_lock_mask(), LockMask, grabber_.scroll_lock_mask());
  entry.on_press = std::move(on_press);
  for (std::size_t i = 0; i < entry.locks.size(); ++i) {
    if (!grabber_.grab(entry.keycode, entry.modifiers | entry.locks[i])) {
      // Half a shortcut would work only with some locks on: give back what was taken.
      release_grabs(entry, i);
      return fail(text + " is held by another application");
    }
  }
  entries_.emplace(text, std::move(entry));
  return {};
}

Status GlobalShortcuts::unregister_shortcut(const std::string& text) {
  auto it = entries_.find(text);
  if (it == entries_.end()) return {};
  release_grabs(it->second, it->second.locks.size());
  entries_.erase(it);
  return {};
}

void GlobalShortcuts::release_grabs(const Entry& entry, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) grabber_.ungrab(entry.keycode, entry.modifiers | entry.locks[i]);
}

bool GlobalShortcuts::key_event(bool press, unsigned keycode, unsigned state) {
  for (auto& [text, entry] : entries_) {
    if (entry.keycode != keycode) continue;
    if (!press) {
      // A release ends the press whatever the modifiers are by now.
      if (!entry.down) continue;
      // Found by the down flag, which tells apart chords that share a key, such as the three on V.
      entry.down = false;
      return true;
    }
    // With Num Lock on bit 16, Super+Shift arrives as 81 and is masked to 65, which matches.
    // Control held as well gives 69, which does not.
    if ((state & kChordModifiers) != entry.modifiers) continue;
    // With detectable auto-repeat a held key sends presses without releases in between.
    if (entry.down) return true;
    // Set before the call, since the handler may erase this entry.
    entry.down = true;
    // The handler may register or unregister shortcuts; call a copy.
    std::function<void()> handler = entry.on_press;
    if (handler) handler();
    // Leaves the loop at once: after the handler the iterator may no longer be valid.
    return true;
  }
  return false;
}

}  // namespace shell
