// Where the panel goes on a monitor: its size and position in physical pixels, from the
// monitor's work area and scale factor. Pure; the window operations live in the panel.
#pragma once

#include <cstdint>

namespace shell {

inline constexpr double kPanelWidth = 420;   // logical pixels
inline constexpr double kPanelHeight = 460;  // logical pixels
inline constexpr double kPanelMargin = 16;   // logical pixels from the work area's edges

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// A monitor as the shell describes it: its work area (without panels and docks) in physical
// pixels and its scale factor (physical pixels per logical pixel).
struct Monitor {
  Point origin;
  Size size;
  double scale = 1;
  bool operator==(const Monitor&) const = default;
  bool contains(Point p) const;
};

struct Placement {
  Point position;
  Size size;
  bool operator==(const Placement&) const = default;
};

// v rounded to the nearest integer, halves away from zero.
std::int32_t nearest(double v);

// The panel's size on `monitor` and its target position: anchored, the bottom-right corner
// of the work area inset by the margin; otherwise `current` kept inside the work area.
Placement fit_panel(const Monitor& monitor, Point current, bool anchored);

}  // namespace shell
