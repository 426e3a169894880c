// The "device" and "systemVersion" answers on Linux: PRETTY_HOSTNAME from /etc/machine-info,
// else the host name, else "这台电脑"; "Linux x.y.z" from the kernel release.
#pragma once

#include <optional>
#include <string>

namespace platform_services::linux_os {

// `machine_info`: the file to read PRETTY_HOSTNAME from.
std::string host_device_name(const std::string& machine_info = "/etc/machine-info");

// None when the kernel release cannot be read or parsed.
std::optional<std::string> host_system_version();

}  // namespace platform_services::linux_os
