// The device name and the system version text, from what the system reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform_services {

inline constexpr std::string_view kFallbackDeviceName = "这台电脑";

// PRETTY_HOSTNAME of a machine-info text (environment-style assignments, values optionally
// quoted); none when it is absent or empty.
std::optional<std::string> pretty_hostname(std::string_view machine_info);

// The pretty name, else the host name, else "这台电脑"; empty names count as absent and text
// that is not UTF-8 is repaired.
std::string device_name(const std::optional<std::string>& pretty, const std::optional<std::string>& host);

// "Linux x.y.z" from a kernel release such as "6.1.0-18-amd64"; missing numbers read as 0.
// None when the release does not start with a number.
std::optional<std::string> system_version(std::string_view kernel_release);

}  // namespace platform_services
