#include "process_info.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace platform_services::linux_os {
namespace {

// Read once per process, so every launch time of this process is computed the same way and
// two readings of one process compare equal.
std::optional<double> boot_time() {
  static const std::optional<double> value = []() -> std::optional<double> {
    std::ifstream stat("/proc/stat");
    std::string key;
    while (stat >> key) {
      if (key == "btime") {
        long long seconds = 0;
        if (stat >> seconds) return static_cast<double>(seconds);
        return std::nullopt;
      }
      stat.ignore(1 << 20, '\n');
    }
    return std::nullopt;
  }();
  return value;
}

}  // namespace

std::optional<StatFields> parse_stat_line(std::string_view line) {
  // The command name sits in parentheses and may hold anything, parentheses included.
  std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  StatFields fields;
  int index = 0;  // field 3 (state) is index 0, field 22 (start time) index 19
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::size_t end = rest.find(' ');
    std::string_view token = rest.substr(0, end);
    if (token.empty()) break;
    if (index == 0) {
      if (token.size() != 1) return std::nullopt;
      fields.state = token[0];
    } else if (index == 19) {
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), fields.start_ticks);
      if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
      return fields;
    }
    ++index;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  return std::nullopt;
}

std::optional<ProcessState> process_state(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  if (!file) return std::nullopt;
  std::string line;
  std::getline(file, line);
  ProcessState state;
  std::optional<StatFields> fields = parse_stat_line(line);
  if (!fields) return state;  // it runs, but its start is unknown
  state.zombie = fields->state == 'Z' || fields->state == 'X';
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (std::optional<double> boot = boot_time(); boot && ticks > 0) {
    state.launched = *boot + static_cast<double>(fields->start_ticks) / static_cast<double>(ticks);
  }
  return state;
}

}  // namespace platform_services::linux_os
