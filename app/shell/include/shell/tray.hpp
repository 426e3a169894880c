// The status-bar item's fixed parts: its icon, drawn from pixel rules, its texts, and the
// memory of the last left click that turns two quick clicks into one toggle.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace shell {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTooltip = "Quill Nest · 本地剪贴板历史";

struct MenuItem {
  std::string_view id;
  std::string_view label;
};
inline constexpr std::array<MenuItem, 3> kTrayMenu = {{
    {"show", "打开剪贴板"},
    {"pause", "暂停 / 恢复记录"},
    {"quit", "退出 Quill Nest"},
}};

inline constexpr int kTrayIconSize = 32;
using TrayIconPixels = std::array<std::uint8_t, kTrayIconSize * kTrayIconSize * 4>;

// The 32×32 RGBA outline of a clipboard with its clip: painted pixels are (45, 132, 244, 255),
// all others fully transparent.
TrayIconPixels tray_icon_pixels();

// Two left-button releases at most this far apart are a double click.
inline constexpr std::chrono::nanoseconds kDoubleClick{500'000'000};

// The time of the last release that did not complete a double click. A completed pair leaves
// it empty, so a third click starts a new pair.
class ClickMemory {
 public:
  using Clock = std::chrono::steady_clock;

  // A left-button release at `now`; true when it completes a double click.
  bool release(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;
};

}  // namespace shell
