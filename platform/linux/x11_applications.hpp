// The front application on X11: the EWMH active window (or, without a window manager, the
// input focus), its WM_CLASS class as the identifier and the Name of its .desktop file.
#pragma once

#include "system.hpp"
#include "x11_clipboard.hpp"

#include <X11/Xlib.h>

#include <map>
#include <optional>
#include <string>

namespace linux_platform {

class X11Applications : public bridge::Applications {
 public:
  explicit X11Applications(X11Clipboard& connection) : connection_(connection) {}
  std::optional<bridge::FrontApplication> frontmost() override;

 private:
  Window front_window(Display* display);
  std::optional<std::string> display_name(const std::string& wm_class, const std::string& wm_instance);

  X11Clipboard& connection_;
  std::map<std::string, std::optional<std::string>> names_;  // by class; .desktop scans are slow
};

}  // namespace linux_platform
