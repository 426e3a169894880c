/*
 * Answers questions about the front application over one X connection and sends it a paste chord.
 * Window lookups go through property_items, lineage and window_pid: a window is found first, then
 * its process id, then its class and launch time. Requests that may hit a vanished window run
 * under an ErrorTrap, which shares one global error code, so one trap must end before the next
 * begins. Once the connection breaks, lost_ is set by a callback, and the methods that need the
 * connection check it before touching Xlib. Process state comes from process_state and works
 * without the connection.
 */
#include "x11_desktop.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cmath>
#include <vector>

#include "process_info.hpp"

namespace platform_services::linux_os {

// Defined here rather than in the header, so the header needs no Xlib include for the Atom type.
struct X11Desktop::Atoms {
  Atom active_window;
  Atom wm_pid;
  Atom client_list_stacking;
  Atom client_list;
  Atom supported;
  Atom supporting_wm_check;
};

namespace {

// Xlib reports errors through one process-wide handler; while a trap is set, errors of this
// thread's requests are recorded instead of ending the process.
int trapped_error = 0;
// Keeps just the latest error code, which is enough because callers test it against zero. Xlib
// ignores the returned value.
int record_error(Display*, XErrorEvent* event) {
  trapped_error = event->error_code;
  return 0;
}

// Scoped replacement of the Xlib error handler. X errors arrive asynchronously, so each boundary
// needs an XSync round trip to assign an error to the right handler. An inner trap would reset
// trapped_error and hide what the outer one had recorded.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display) {
    // Flushes out errors of earlier requests while the previous handler is still in place, so they
    // are not blamed on the trapped requests.
    XSync(display_, False);
    trapped_error = 0;
    previous_ = XSetErrorHandler(record_error);
  }
  ~ErrorTrap() {
    // Errors of the trapped requests must arrive before the old handler returns; a late one would
    // reach the default handler, which exits the process.
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  bool failed() {
    // Without this round trip an error for a request just sent could still be on its way, and the
    // answer would be a false success.
    XSync(display_, False);
    return trapped_error != 0;
  }

 private:
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*);
};

// A format-32 property's items (Xlib hands them over as longs).
std::vector<unsigned long> property_items(Display* display, Window window, Atom property, Atom type) {
  // Empty stands for every kind of failure: missing property, wrong type or format, or a window
  // that is gone. Callers therefore cannot tell an empty list from an unreadable one.
  std::vector<unsigned long> items;
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(display);
  // The length is counted in 32-bit units, so at most 65536 items are read. On a type mismatch
  // Xlib still reports Success but returns no items, hence the check of actual_type.
  if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual_type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 32 && actual_type == type) {
    // Format 32 data is an array of C longs even where a long has 64 bits; reading it as 32-bit
    // integers would split each item in two.
    auto* values = reinterpret_cast<unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  if (trap.failed()) items.clear();
  return items;
}

// Takes the first item, for properties that hold a single value such as a window or a process id.
std::optional<unsigned long> property_item(Display* display, Window window, Atom property, Atom type) {
  std::vector<unsigned long> items = property_items(display, window, property, type);
  if (items.empty()) return std::nullopt;
  return items.front();
}

// Asks the X server itself which process owns the window's client, so it can work for clients that
// set no _NET_WM_PID. It yields nothing when the X-Resource extension is absent.
std::optional<std::int32_t> resource_pid(Display* display, Window window) {
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(display, &event_base, &error_base)) return std::nullopt;
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  std::optional<std::int32_t> pid;
  ErrorTrap trap(display);
  if (XResQueryClientIds(display, 1, &spec, &count, &ids) == Success) {
    for (long i = 0; i < count; ++i) {
      if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_PID) {
        pid_t value = XResGetClientPid(&ids[i]);
        // The library returns -1 when an entry carries no process id, so values that are not
        // positive are skipped.
        if (value > 0) pid = static_cast<std::int32_t>(value);
      }
    }
    XResClientIdsDestroy(count, ids);
  }
  if (trap.failed()) return std::nullopt;
  return pid;
}

// The window and its ancestors up to the root, nearest first.
std::vector<Window> lineage(Display* display, Window window) {
  // The starting window is pushed before its parent is queried, so a failed query still leaves at
  // least that window in the chain. A window directly below the root ends the walk, and the root
  // is not added.
  std::vector<Window> chain;
  ErrorTrap trap(display);
  // The cap of 64 bounds the number of server round trips, since the tree can change between two
  // queries.
  while (window != None && chain.size() < 64) {
    chain.push_back(window);
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) break;
    // The child list is not needed, but XQueryTree allocates it and the caller has to free it.
    if (children != nullptr) XFree(children);
    if (parent == root) break;
    window = parent;
  }
  return chain;
}

// Walks outwards because the focused window may be an inner child while WM_CLASS sits on the
// top-level window. The nearest ancestor with a non-empty class wins.
std::optional<std::string> window_class(Display* display, Window window) {
  // lineage has finished with its own trap before the loop body sets one, so the two do not nest.
  for (Window w : lineage(display, window)) {
    XClassHint hint{nullptr, nullptr};
    ErrorTrap trap(display);
    std::optional<std::string> found;
    if (XGetClassHint(display, w, &hint) != 0) {
      if (hint.res_class != nullptr && hint.res_class[0] != '\0') found = std::string(hint.res_class);
      // Both strings are separate Xlib allocations and are freed even when the class is empty;
      // found holds its own copy.
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    if (!trap.failed() && found) return found;
  }
  return std::nullopt;
}

std::optional<double> launch_time(std::int32_t pid) {
  std::optional<ProcessState> state = process_state(pid);
  if (!state) return std::nullopt;
  return state->launched;
}

}  // namespace

// Returns null instead of throwing when no display can be opened. The constructor is private,
// which is why make_unique cannot be used here.
std::unique_ptr<X11Desktop> X11Desktop::open(ChangeCount change_count, const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) return nullptr;
  return std::unique_ptr<X11Desktop>(new X11Desktop(display, std::move(change_count)));
}

X11Desktop::X11Desktop(Display* display, ChangeCount change_count)
    : display_(display), change_count_(std::move(change_count)), atoms_(std::make_unique<Atoms>()) {
  // False as the last argument creates a missing atom, so a valid atom comes back even if no
  // window manager has used the name yet.
  atoms_->active_window = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  atoms_->wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
  atoms_->client_list_stacking = XInternAtom(display_, "_NET_CLIENT_LIST_STACKING", False);
  atoms_->client_list = XInternAtom(display_, "_NET_CLIENT_LIST", False);
  atoms_->supported = XInternAtom(display_, "_NET_SUPPORTED", False);
  atoms_->supporting_wm_check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
  // A lost connection must not end the process; this desktop just stops answering.
  XSetIOErrorExitHandler(
      display_, [](Display*, void* self) { static_cast<X11Desktop*>(self)->lost_ = true; }, this);
}

// After a broken connection even XCloseDisplay would call into Xlib on a dead display, so the
// display is left unclosed.
X11Desktop::~X11Desktop() {
  if (!lost_) XCloseDisplay(display_);
}

// Whether an EWMH window manager runs that keeps _NET_ACTIVE_WINDOW.
static bool ewmh_active_window(Display* display, Atom supporting, Atom supported, Atom active) {
  Window root = DefaultRootWindow(display);
  std::optional<unsigned long> check = property_item(display, root, supporting, XA_WINDOW);
  // The window manager announces itself through a window id on the root; a missing or zero id
  // means the focus fallback is used instead.
  if (!check || *check == None) return false;
  for (unsigned long atom : property_items(display, root, supported, XA_ATOM)) {
    if (atom == active) return true;
  }
  return false;
}

// With a window manager its word is final: no active window gives an empty answer, without falling
// back to the input focus. Otherwise the focus window counts, unless it is None, PointerRoot or
// the root, none of which belongs to an application.
static std::optional<Window> front_window(Display* display, const Atom* atoms_active, bool ewmh) {
  Window root = DefaultRootWindow(display);
  if (ewmh) {
    std::optional<unsigned long> active = property_item(display, root, *atoms_active, XA_WINDOW);
    if (!active || *active == None) return std::nullopt;
    return static_cast<Window>(*active);
  }
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == root) return std::nullopt;
  return focus;
}

// The nearest window in the lineage with a non-zero _NET_WM_PID decides. The X-Resource query
// comes last, and for the original window, not for an ancestor.
static std::optional<std::int32_t> window_pid(Display* display, Atom wm_pid, Window window) {
  for (Window w : lineage(display, window)) {
    if (std::optional<unsigned long> pid = property_item(display, w, wm_pid, XA_CARDINAL); pid && *pid > 0) {
      return static_cast<std::int32_t>(*pid);
    }
  }
  return resource_pid(display, window);
}

std::int32_t X11Desktop::own_process_id() { return static_cast<std::int32_t>(::getpid()); }

std::optional<std::int32_t> X11Desktop::frontmost_process() {
  if (lost_) return std::nullopt;
  const bool ewmh = ewmh_active_window(display_, atoms_->supporting_wm_check, atoms_->supported, atoms_->active_window);
  std::optional<Window> window = front_window(display_, &atoms_->active_window, ewmh);
  if (!window) return std::nullopt;
  return window_pid(display_, atoms_->wm_pid, *window);
}

// A process id is required, while the class and launch time may stay empty in the result.
std::optional<RunningApplication> X11Desktop::frontmost_application() {
  if (lost_) return std::nullopt;
  const bool ewmh = ewmh_active_window(display_, atoms_->supporting_wm_check, atoms_->supported, atoms_->active_window);
  std::optional<Window> window = front_window(display_, &atoms_->active_window, ewmh);
  if (!window) return std::nullopt;
  std::optional<std::int32_t> pid = window_pid(display_, atoms_->wm_pid, *window);
  if (!pid) return std::nullopt;
  return RunningApplication{*pid, window_class(display_, *window), launch_time(*pid)};
}

// The topmost managed window of `pid`, if the window manager lists one.
static std::optional<Window> window_of(Display* display, Atom stacking, Atom list, Atom wm_pid, std::int32_t pid) {
  Window root = DefaultRootWindow(display);
  std::vector<unsigned long> windows = property_items(display, root, stacking, XA_WINDOW);
  if (windows.empty()) windows = property_items(display, root, list, XA_WINDOW);
  // The stacking list runs from bottom to top, so walking it backwards meets the topmost window
  // first. With the plain client list, ordered by age, the same walk meets the newest one first.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (window_pid(display, wm_pid, static_cast<Window>(*it)) == pid) return static_cast<Window>(*it);
  }
  return std::nullopt;
}

// The process must exist, but a window need not: without a window or a connection the result just
// lacks app_id.
std::optional<RunningApplication> X11Desktop::application(std::int32_t pid) {
  std::optional<ProcessState> state = process_state(pid);
  if (!state) return std::nullopt;
  RunningApplication app{pid, std::nullopt, state->launched};
  if (lost_) return app;
  std::optional<Window> window =
      window_of(display_, atoms_->client_list_stacking, atoms_->client_list, atoms_->wm_pid, pid);
  if (window) app.app_id = window_class(display_, *window);
  return app;
}

bool X11Desktop::terminated(const RunningApplication& app) {
  std::optional<ProcessState> state = process_state(app.process_id);
  // A zombie still has its process id but no longer runs, so it counts as ended.
  if (!state || state->zombie) return true;
  // The process id now belongs to a later process.
  if (app.launched && state->launched && std::fabs(*app.launched - *state->launched) >= kLaunchTolerance) return true;
  // If either launch time is unknown, a reused process id cannot be detected, and a live process
  // with that id counts as the same application.
  return false;
}

bool X11Desktop::may_post_keys() {
  if (lost_) return false;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XTestQueryExtension(display_, &event_base, &error_base, &major, &minor) != 0;
}

// True means that the request went out without an X error, not that the window is already in
// front; a window manager may act later or refuse.
bool X11Desktop::activate(const RunningApplication& app) {
  if (lost_) return false;
  std::optional<Window> window =
      window_of(display_, atoms_->client_list_stacking, atoms_->client_list, atoms_->wm_pid, app.process_id);
  if (!window) return false;
  Window root = DefaultRootWindow(display_);
  const bool ewmh = ewmh_active_window(display_, atoms_->supporting_wm_check, atoms_->supported, atoms_->active_window);
  ErrorTrap trap(display_);  // traps do not nest: set after the property reads
  if (ewmh) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = atoms_->active_window;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // the request comes from a pager: honoured without timestamp checks
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = None;
    // Sent to the root with the substructure masks, because the window manager selects for these
    // events there and the target window itself would not act on them.
    if (XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event) == 0) return false;
  } else {
    XRaiseWindow(display_, *window);
    // Focusing a window that is not viewable raises a BadMatch error, which the trap turns into a
    // false result.
    XSetInputFocus(display_, *window, RevertToParent, CurrentTime);
  }
  return !trap.failed();
}

Done X11Desktop::post_paste_keys(const RunningApplication&) {
  if (lost_) return PasteError::eventCreationFailed;
  // Keycodes depend on the current keyboard layout, so they are looked up for each paste. Zero
  // means that no key produces the symbol.
  const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
  const KeyCode v = XKeysymToKeycode(display_, XK_v);
  if (control == 0 || v == 0) return PasteError::eventCreationFailed;

  ErrorTrap trap(display_);
  // Keys still held from the shortcut (Super, Shift) would turn the chord into another one.
  char keys[32] = {};
  // Fills one bit per keycode, 256 bits in 32 bytes. Keycode 50, for example, is bit 2 of byte 6,
  // as 50 / 8 is 6 and 50 % 8 is 2.
  XQueryKeymap(display_, keys);
  if (XModifierKeymap* map = XGetModifierMapping(display_); map != nullptr) {
    // The map has eight modifiers with max_keypermod slots each; unused slots hold keycode 0. The
    // releases are queued before the chord, so the server handles them first.
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
      KeyCode code = map->modifiermap[i];
      if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) XTestFakeKeyEvent(display_, code, False, CurrentTime);
    }
    XFreeModifiermap(map);
  }
  // X has no per-process key delivery: the chord goes to the focused window, which the caller
  // has just checked is the target's.
  const bool posted = XTestFakeKeyEvent(display_, control, True, CurrentTime) != 0 &&
                      XTestFakeKeyEvent(display_, v, True, CurrentTime) != 0 &&
                      XTestFakeKeyEvent(display_, v, False, CurrentTime) != 0 &&
                      XTestFakeKeyEvent(display_, control, False, CurrentTime) != 0;
  // failed() also waits until the server has processed the queued events, so success is not
  // reported while they are still in Xlib's buffer.
  if (!posted || trap.failed()) return PasteError::eventCreationFailed;
  return {};
}

// Reports 0 when no counter function was supplied, and needs no X connection.
std::uint64_t X11Desktop::change_count() { return change_count_ ? change_count_() : 0; }

}  // namespace platform_services::linux_os
