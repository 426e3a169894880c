// Another X client that holds a global key combination on the root window, as an application
// that took the shortcut first would. Writes "held" to the file once the server has the grab.
//   shell_key_holder <key name> <modifiers, such as super+alt> <ready-file>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdio>
#include <string>

namespace {

int grab_failed = 0;

int on_error(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess) grab_failed = 1;
  return 0;
}

unsigned modifiers(const std::string& text) {
  unsigned mask = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('+', start);
    const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "super") mask |= Mod4Mask;
    if (part == "alt") mask |= Mod1Mask;
    if (part == "shift") mask |= ShiftMask;
    if (part == "ctrl") mask |= ControlMask;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return mask;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  XSetErrorHandler(on_error);
  const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(argv[1]));
  if (code == 0) return 2;
  const unsigned mask = modifiers(argv[2]);
  const Window root = DefaultRootWindow(display);
  // Every lock combination, so the chord is taken whatever the lock keys say.
  for (unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
    XGrabKey(display, code, mask | locks, root, True, GrabModeAsync, GrabModeAsync);
  }
  XSync(display, False);
  if (grab_failed) return 3;
  if (FILE* ready = std::fopen(argv[3], "w")) {
    std::fputs("held\n", ready);
    std::fclose(ready);
  }
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
  }
}
