/*
 * Checks the tray icon's pixel buffer and the detection of double clicks. The icon tests read the
 * buffer row by row with four bytes per pixel, alpha last, and compare colours, the painted total
 * and a few edge pixels. The click tests feed made-up time points to a fresh ClickMemory for each
 * case and count how often release answers true, so no test has to wait.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "shell/tray.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;
using Clock = ClickMemory::Clock;

// Rows and columns count from zero, and + 3 picks the alpha byte. The cast comes first so that the
// whole index is worked out in size_t.
bool painted(const TrayIconPixels& pixels, int row, int column) {
  return pixels[(static_cast<std::size_t>(row) * kTrayIconSize + column) * 4 + 3] != 0;
}

TEST(TrayIcon, Paints244PixelsInTheBrandBlue) {
  const TrayIconPixels pixels = tray_icon_pixels();
  int count = 0;
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    if (pixels[i + 3] == 0) {
      EXPECT_EQ(pixels[i] | pixels[i + 1] | pixels[i + 2], 0) << "transparent pixels are all zero";
      continue;
    }
    ++count;
    EXPECT_EQ(pixels[i], 45);
    EXPECT_EQ(pixels[i + 1], 132);
    EXPECT_EQ(pixels[i + 2], 244);
    EXPECT_EQ(pixels[i + 3], 255);
  }
  EXPECT_EQ(count, 244);
}

TEST(TrayIcon, DrawsTheClipAndTheBoardEdges) {
  const TrayIconPixels pixels = tray_icon_pixels();
  // Both painted corners are paired with the pixel just outside them, (3, 7) above and (28, 24)
  // below, so a drawing shifted by one row fails.
  EXPECT_TRUE(painted(pixels, 4, 7));
  EXPECT_TRUE(painted(pixels, 27, 24));
  EXPECT_FALSE(painted(pixels, 3, 7));
  EXPECT_FALSE(painted(pixels, 28, 24));
  // The clip's hole at rows 7–10 and the board's inside below it.
  EXPECT_FALSE(painted(pixels, 8, 11));
  EXPECT_TRUE(painted(pixels, 8, 13));
  EXPECT_TRUE(painted(pixels, 10, 19));
  EXPECT_FALSE(painted(pixels, 11, 13));
  EXPECT_FALSE(painted(pixels, 15, 10));
  EXPECT_TRUE(painted(pixels, 15, 9));
  EXPECT_TRUE(painted(pixels, 15, 22));
}

struct ClickCase {
  const char* name;
  std::vector<std::chrono::nanoseconds> releases;  // offsets from the first release
  int toggles;
};

class DoubleClick : public ::testing::TestWithParam<ClickCase> {};

TEST_P(DoubleClick, TogglesOncePerPair) {
  const ClickCase& c = GetParam();
  ClickMemory memory;
  // The base lies 100 s after the clock's epoch, so the case with an offset of -5 s still gives a
  // time point past it.
  const Clock::time_point start = Clock::time_point{} + 100s;
  int toggles = 0;
  for (auto offset : c.releases) toggles += memory.release(start + offset) ? 1 : 0;
  EXPECT_EQ(toggles, c.toggles);
}

// A toggle uses up both clicks of its pair: releases at 0, 100 and 200 ms toggle once, and a
// fourth at 300 ms completes a second pair. A click that comes too late starts a new pair, so 0,
// 800 and 900 ms toggle at 900.
INSTANTIATE_TEST_SUITE_P(Releases, DoubleClick,
                         ::testing::Values(ClickCase{"single", {0ms}, 0},
                                           ClickCase{"apart_500ms_toggle", {0ms, 500ms}, 1},
                                           ClickCase{"apart_500ms_exactly_in_ns", {0ns, 500'000'000ns}, 1},
                                           ClickCase{"apart_501ms_do_not", {0ms, 501ms}, 0},
                                           ClickCase{"three_quick_clicks_toggle_once", {0ms, 100ms, 200ms}, 1},
                                           ClickCase{"four_quick_clicks_toggle_twice", {0ms, 100ms, 200ms, 300ms}, 2},
                                           ClickCase{"slow_then_quick_pair", {0ms, 800ms, 900ms}, 1},
                                           ClickCase{"clock_went_backwards_counts_as_no_time", {0ms, -5s}, 1}),
                         [](const ::testing::TestParamInfo<ClickCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace shell
