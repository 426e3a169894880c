/*
 * Finds the window the user is working in and describes the application behind it, over the
 * clipboard's X connection. The window comes from the window manager or the input focus, its class
 * becomes the identifier, and the class then leads to a desktop entry with a readable name. Names
 * are cached by class. The connection can break during a call, so the lookup checks it again
 * between steps.
 */
#include "x11_applications.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gio/gdesktopappinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace linux_platform {
namespace {

std::optional<unsigned long> cardinal_property(Display* display, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(display, name, False);
  if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actual, &format, &items, &after, &data) !=
      Success) {
    return std::nullopt;
  }
  std::optional<unsigned long> value;
  // Xlib hands out format 32 items as longs, whatever their size on the wire, so the value is read
  // as unsigned long. A property of another type, or an empty one, gives none.
  if (data != nullptr && actual == type && format == 32 && items == 1) {
    value = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return value;
}

bool class_hint(Display* display, Window window, std::string& res_class, std::string& res_name) {
  XClassHint hint{nullptr, nullptr};
  if (XGetClassHint(display, window, &hint) == 0) return false;
  if (hint.res_class != nullptr) res_class = hint.res_class;
  if (hint.res_name != nullptr) res_name = hint.res_name;
  if (hint.res_class != nullptr) XFree(hint.res_class);
  if (hint.res_name != nullptr) XFree(hint.res_name);
  // A window with only an instance name counts as having no class, so front_window climbs past it.
  return !res_class.empty();
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Takes over the caller's reference. The name belongs to info, so it is copied before the unref.
std::optional<std::string> name_of(GDesktopAppInfo* info) {
  if (info == nullptr) return std::nullopt;
  const char* name = g_app_info_get_name(G_APP_INFO(info));
  std::optional<std::string> out;
  if (name != nullptr && *name != '\0') out = name;
  g_object_unref(info);
  return out;
}

}  // namespace

Window X11Applications::front_window(Display* display) {
  const Window root = DefaultRootWindow(display);
  if (auto active = cardinal_property(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW); active && *active != 0) {
    return static_cast<Window>(*active);
  }
  // No window manager: the focused window, climbing to the first one with a class.
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // PointerRoot is a focus mode, not a window, so there is nothing to climb from.
  if (focus == None || focus == PointerRoot) return None;
  for (Window w = focus; w != None && w != root;) {
    std::string res_class, res_name;
    if (class_hint(display, w, res_class, res_name)) return w;
    Window parent = None, root_return = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, w, &root_return, &parent, &children, &count) == 0) break;
    if (children != nullptr) XFree(children);
    w = parent;
  }
  return None;
}

// Tries desktop file names first, exact before lower case: "Firefox" looks for Firefox.desktop,
// then firefox.desktop. Only if none matches does it scan the installed applications.
std::optional<std::string> X11Applications::display_name(const std::string& wm_class, const std::string& wm_instance) {
  auto cached = names_.find(wm_class);
  if (cached != names_.end()) return cached->second;

  std::optional<std::string> name;
  for (const std::string& id : {wm_class, lower(wm_class), wm_instance, lower(wm_instance)}) {
    if (id.empty()) continue;
    name = name_of(g_desktop_app_info_new((id + ".desktop").c_str()));
    if (name) break;
  }
  if (!name) {
    GList* all = g_app_info_get_all();
    for (GList* l = all; l != nullptr && !name; l = l->next) {
      if (!G_IS_DESKTOP_APP_INFO(l->data)) continue;
      const char* wm = g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(l->data));
      if (wm != nullptr && lower(wm) == lower(wm_class)) {
        // name_of drops one reference and g_list_free_full another, so an extra one is taken here.
        name = name_of(G_DESKTOP_APP_INFO(g_object_ref(l->data)));
      }
    }
    g_list_free_full(all, g_object_unref);
  }
  // A failed search is stored too, so an unknown class costs one scan only.
  names_.emplace(wm_class, name);
  return name;
}

std::optional<bridge::FrontApplication> X11Applications::frontmost() {
  Display* display = connection_.display();
  if (display == nullptr) return std::nullopt;
  const Window window = front_window(display);
  if (window == None || !connection_.connected()) return std::nullopt;

  bridge::FrontApplication app;
  const auto pid = cardinal_property(display, window, "_NET_WM_PID", XA_CARDINAL);
  // The process id also catches windows that a toolkit in this process opened on another
  // connection.
  app.is_self = window == connection_.own_window() || (pid && static_cast<pid_t>(*pid) == getpid());
  std::string res_class, res_name;
  if (connection_.connected() && class_hint(display, window, res_class, res_name)) {
    app.id = res_class;
    app.name = display_name(res_class, res_name);
  }
  return app;
}

}  // namespace linux_platform
