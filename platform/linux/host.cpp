// The shared library's bridge: the X11 pasteboard and the Linux services on the GLib main
// loop, for the life of the process (never destroyed, so no exit-time teardown can race a late
// call).
#include "bridge.hpp"
#include "glib_main_loop.hpp"
#include "linux_services.hpp"
#include "x11_applications.hpp"
#include "x11_clipboard.hpp"

namespace linux_platform {
namespace {

struct LinuxSystem {
  GlibMainLoop loop;
  X11Clipboard clipboard{loop};
  X11Applications applications{clipboard};
  LinuxServices services{clipboard};
  bridge::System system{loop, clipboard, applications, services};
  bridge::Bridge bridge{system};
};

}  // namespace
}  // namespace linux_platform

namespace bridge {

Bridge& host() {
  static auto* system = new linux_platform::LinuxSystem();
  return system->bridge;
}

}  // namespace bridge
