#include <gtest/gtest.h>

#include "shell/placement.hpp"

namespace shell {
namespace {

struct FitCase {
  const char* name;
  Monitor monitor;
  Point current;
  bool anchored;
  Placement expected;
};

class FitPanel : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitPanel, SizesAndPlacesThePanel) {
  const FitCase& c = GetParam();
  EXPECT_EQ(fit_panel(c.monitor, c.current, c.anchored), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    WorkAreas, FitPanel,
    ::testing::Values(
        // 1920×1080 with a 30 px bar at the bottom: the corner inset by 16.
        FitCase{"scale1_corner", {{0, 0}, {1920, 1050}, 1}, {5, 5}, true, {{1484, 574}, {420, 460}}},
        FitCase{"scale2_retina", {{0, 25}, {2880, 1800}, 2}, {0, 0}, true, {{2008, 873}, {840, 920}}},
        // 420 × 1.125 = 472.5 → 473, 460 × 1.125 = 517.5 → 518, margin 18.
        FitCase{"scale1_125_rounds_halves_up",
                {{0, 0}, {1920, 1080}, 1.125},
                {0, 0},
                true,
                {{1920 - 18 - 473, 1080 - 18 - 518}, {473, 518}}},
        // A work area 400 wide: the panel shrinks to 400 − 2×16 and starts 16 from the left.
        FitCase{"narrow_work_area", {{100, 0}, {400, 1000}, 1}, {0, 0}, true, {{116, 1000 - 16 - 460}, {368, 460}}},
        FitCase{"tiny_work_area_keeps_one_pixel", {{0, 0}, {20, 20}, 1}, {0, 0}, true, {{16, 16}, {1, 1}}},
        // A second monitor to the left of the primary one (negative coordinates).
        FitCase{"monitor_left_of_primary",
                {{-1280, 0}, {1280, 1024}, 1},
                {0, 0},
                true,
                {{-1280 + 1280 - 16 - 420, 1024 - 16 - 460}, {420, 460}}},
        // Unanchored: a panel inside stays where it is, one outside is clamped to the edges.
        FitCase{"unpinned_inside_stays", {{0, 0}, {1920, 1080}, 1}, {300, 200}, false, {{300, 200}, {420, 460}}},
        FitCase{"unpinned_partly_off_right_is_clamped",
                {{0, 0}, {1920, 1080}, 1},
                {1800, 900},
                false,
                {{1484, 604}, {420, 460}}},
        FitCase{"unpinned_off_left_is_clamped", {{0, 0}, {1920, 1080}, 1}, {-300, -40}, false, {{16, 16}, {420, 460}}},
        FitCase{"unpinned_after_scale_change",
                {{0, 0}, {1920, 1080}, 2},
                {1600, 100},
                false,
                {{1920 - 32 - 840, 100}, {840, 920}}}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

TEST(Nearest, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(nearest(472.5), 473);
  EXPECT_EQ(nearest(517.5), 518);
  EXPECT_EQ(nearest(-2.5), -3);
  EXPECT_EQ(nearest(2.4999), 2);
}

TEST(MonitorContains, IsHalfOpen) {
  const Monitor m{{10, 20}, {100, 50}, 1};
  EXPECT_TRUE(m.contains({10, 20}));
  EXPECT_TRUE(m.contains({109, 69}));
  EXPECT_FALSE(m.contains({110, 20}));
  EXPECT_FALSE(m.contains({10, 70}));
  EXPECT_FALSE(m.contains({9, 20}));
}

}  // namespace
}  // namespace shell
