#include "host_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "platform_services/device.hpp"

namespace platform_services::linux_os {

// Gathers the raw names and kernel release from the system and leaves choosing and parsing to the
// shared device functions. An unreadable file or a failed call just leaves its value absent.
std::string host_device_name(const std::string& machine_info) {
  std::optional<std::string> pretty;
  if (std::ifstream file(machine_info); file) {
    std::ostringstream text;
    text << file.rdbuf();
    pretty = pretty_hostname(text.str());
  }
  std::optional<std::string> host;
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the array keeps the final zero in place, so a truncated name is
  // still terminated.
  if (::gethostname(name, sizeof name - 1) == 0) host = std::string(name);
  return device_name(pretty, host);
}

std::optional<std::string> host_system_version() {
  struct utsname info {};
  if (::uname(&info) != 0) return std::nullopt;
  return system_version(info.release);
}

}  // namespace platform_services::linux_os
