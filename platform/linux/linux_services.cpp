#include "linux_services.hpp"

#include "host_info.hpp"

namespace linux_platform {

platform_services::PasteDesktop* LinuxServices::desktop() {
  // Tried once, like the pasteboard's own connection: a display that is not there at the first
  // paste does not appear later.
  if (!desktop_opened_) {
    desktop_opened_ = true;
    desktop_ = platform_services::linux_os::X11Desktop::open([this] { return pasteboard_.change_count(); });
  }
  return desktop_.get();
}

platform_services::LoginItem& LinuxServices::login_item() {
  // Made on first use, so it reads the environment of the running program.
  if (!autostart_) autostart_.emplace();
  return *autostart_;
}

std::string LinuxServices::device_name() { return platform_services::linux_os::host_device_name(); }

std::optional<std::string> LinuxServices::system_version() {
  return platform_services::linux_os::host_system_version();
}

}  // namespace linux_platform
