/*
 * Computes the panel's size and position on a monitor, one axis at a time. fit_panel scales the
 * margin, has fit_axis find the extent and the allowed range of starts, then picks the far end of
 * the range or clamps the current position into it.
 */
#include "shell/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace shell {

namespace {

// Positions and sizes are signed 32-bit; wider intermediate values saturate.
std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// One axis: the panel's extent, and the lowest and highest start that keep it inside.
struct AxisFit {
  std::int32_t extent;
  std::int32_t lo;
  std::int32_t hi;
};

// With origin 0, area 1000, margin 10 and a scaled length of 400, the start may run from 10 to
// 590. An area of 15 gives extent 1 and lo 10; hi would be 4 and is raised to lo, so the range is
// never inverted.
AxisFit fit_axis(std::int64_t origin, std::int64_t area, std::int32_t margin, double logical, double scale) {
  const std::int64_t extent =
      std::min<std::int64_t>(nearest(logical * scale), std::max<std::int64_t>(area - 2 * margin, 1));
  const std::int64_t lo = origin + std::min<std::int64_t>(std::max<std::int64_t>(area - extent, 0), margin);
  const std::int64_t hi = std::max<std::int64_t>(lo, origin + area - margin - extent);
  return {clamp32(extent), clamp32(lo), clamp32(hi)};
}

std::int32_t clamp_into(std::int32_t p, const AxisFit& fit) { return p < fit.lo ? fit.lo : std::min(p, fit.hi); }

}  // namespace

// The far edges are excluded, and the sums are 64-bit so an origin near the limit can't overflow.
bool Monitor::contains(Point p) const {
  return p.x >= origin.x && p.y >= origin.y && static_cast<std::int64_t>(p.x) < origin.x + std::int64_t{size.width} &&
         static_cast<std::int64_t>(p.y) < origin.y + std::int64_t{size.height};
}

std::int32_t nearest(double v) { return clamp32(std::llround(v)); }

Placement fit_panel(const Monitor& monitor, Point current, bool anchored) {
  const std::int32_t margin = nearest(kPanelMargin * monitor.scale);
  const AxisFit x = fit_axis(monitor.origin.x, monitor.size.width, margin, kPanelWidth, monitor.scale);
  const AxisFit y = fit_axis(monitor.origin.y, monitor.size.height, margin, kPanelHeight, monitor.scale);
  Placement placement;
  placement.size = {static_cast<std::uint32_t>(x.extent), static_cast<std::uint32_t>(y.extent)};
  // Anchored means the highest start on both axes, the bottom right corner inside the margin.
  placement.position = anchored ? Point{x.hi, y.hi} : Point{clamp_into(current.x, x), clamp_into(current.y, y)};
  return placement;
}

}  // namespace shell
