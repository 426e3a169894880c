/*
 * Derives a readable device name and a system version from text that the caller has already read.
 * pretty_hostname picks one assignment out of the machine info, using trim and unquote, and
 * device_name chooses between that value, the host name and a fixed fallback. system_version
 * reduces a kernel release to three numbers. Nothing here reads files or keeps state.
 */
#include "platform_services/device.hpp"

#include <cctype>

#include "clipboard_core/utf8.hpp"

namespace platform_services {
namespace {

// One value of an environment-style assignment: double quotes with backslash escapes,
// single quotes literal, or bare text up to a comment or the end of the line.
std::string unquote(std::string_view value) {
  // Pieces that touch are joined, so "My "'PC' becomes My PC. A quote that is never closed runs to
  // the end of the value; the index may then step one past the end, which the loop condition
  // tolerates.
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    char c = value[i];
    if (c == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        // Skips the backslash and takes the next character literally, so an escaped quote does not
        // close the string.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
      ++i;
    } else if (c == '\'') {
      for (++i; i < value.size() && value[i] != '\''; ++i) out += value[i];
      ++i;
    } else if (c == '\\' && i + 1 < value.size()) {
      out += value[i + 1];
      i += 2;
    } else if (c == '#' || c == ' ' || c == '\t') {
      break;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  // The carriage return is stripped only at the end, where files with CRLF line endings leave it.
  return s;
}

}  // namespace

std::optional<std::string> pretty_hostname(std::string_view machine_info) {
  std::optional<std::string> found;
  while (!machine_info.empty()) {
    std::size_t end = machine_info.find('\n');
    std::string_view line = trim(machine_info.substr(0, end));
    // Moves past the line before the key test, so the continue below cannot loop on the same line.
    machine_info = end == std::string_view::npos ? std::string_view{} : machine_info.substr(end + 1);
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    if (line.substr(0, kKey.size()) != kKey) continue;
    found = unquote(line.substr(kKey.size()));  // the last assignment wins, as in a shell
  }
  // An empty last assignment cancels an earlier non-empty one, and the result is then none.
  if (!found || found->empty()) return std::nullopt;
  return found;
}

// An empty string counts as missing, so it falls through to the next choice. Names are repaired to
// valid UTF-8 because host data may hold arbitrary bytes.
std::string device_name(const std::optional<std::string>& pretty, const std::optional<std::string>& host) {
  if (pretty && !pretty->empty()) return clipboard_core::repair_utf8(*pretty);
  if (host && !host->empty()) return clipboard_core::repair_utf8(*host);
  return std::string(kFallbackDeviceName);
}

// "6.8.0-45-generic" gives "Linux 6.8.0". Parts that are missing stay 0, so "6.12-rc1" gives
// "Linux 6.12.0"; without a leading digit there is no version.
std::optional<std::string> system_version(std::string_view kernel_release) {
  unsigned long numbers[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (i >= kernel_release.size() || !std::isdigit(static_cast<unsigned char>(kernel_release[i]))) {
      if (part == 0) return std::nullopt;
      break;
    }
    while (i < kernel_release.size() && std::isdigit(static_cast<unsigned char>(kernel_release[i]))) {
      numbers[part] = numbers[part] * 10 + static_cast<unsigned long>(kernel_release[i] - '0');
      // Checked after every digit, so the number cannot overflow however long the digit run is.
      if (numbers[part] > 1'000'000) return std::nullopt;
      ++i;
    }
    if (i < kernel_release.size() && kernel_release[i] == '.') {
      ++i;
    } else {
      break;
    }
  }
  return "Linux " + std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);
}

}  // namespace platform_services
