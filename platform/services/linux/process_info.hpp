// What /proc tells about a process: whether it runs, and when it started, in seconds since
// 1970 (the kernel's start time in clock ticks after boot plus the boot time, read once).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform_services::linux_os {

struct ProcessState {
  bool zombie = false;
  std::optional<double> launched;
};

// None when no process runs under `pid`.
std::optional<ProcessState> process_state(std::int32_t pid);

// The start time and state of one /proc/<pid>/stat line; none when it does not parse.
struct StatFields {
  char state = '?';
  std::uint64_t start_ticks = 0;
};
std::optional<StatFields> parse_stat_line(std::string_view line);

}  // namespace platform_services::linux_os
