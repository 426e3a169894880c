/*
 * Draws the tray icon into a pixel buffer and recognizes double clicks from the times of button
 * releases.
 */
#include "shell/tray.hpp"

#include <utility>

namespace shell {

namespace {

struct Span {
  int first;
  int last;
};

// Both ends of the span are painted, so {7, 9} covers three pixels. Rows and columns are not
// checked and must lie inside the icon.
void paint(TrayIconPixels& pixels, int row, Span columns) {
  for (int column = columns.first; column <= columns.last; ++column) {
    std::uint8_t* pixel = &pixels[(static_cast<std::size_t>(row) * kTrayIconSize + column) * 4];
    pixel[0] = 45;
    pixel[1] = 132;
    pixel[2] = 244;
    pixel[3] = 255;
  }
}

}  // namespace

TrayIconPixels tray_icon_pixels() {
  // Zeroed first, so pixels that no span covers keep a fourth byte of 0 against the 255 of painted
  // ones.
  TrayIconPixels pixels{};
  for (int row = 4; row <= 6; ++row) paint(pixels, row, {7, 24});
  for (int row = 7; row <= 10; ++row) {
    paint(pixels, row, {7, 9});
    paint(pixels, row, {13, 19});
    paint(pixels, row, {22, 24});
  }
  for (int row = 11; row <= 24; ++row) {
    paint(pixels, row, {7, 9});
    paint(pixels, row, {22, 24});
  }
  for (int row = 25; row <= 27; ++row) paint(pixels, row, {7, 24});
  return pixels;
}

bool ClickMemory::release(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Taking the stored time also clears it: after a double click a third quick release starts a new
  // pair.
  const std::optional<Clock::time_point> last = std::exchange(last_, std::nullopt);
  // A clock that went backwards counts as no time.
  if (last && (now <= *last || now - *last <= kDoubleClick)) return true;
  last_ = now;
  return false;
}

}  // namespace shell
