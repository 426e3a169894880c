/*
 * Checks resample_box on RGBA images small enough to work out by hand: block means when shrinking,
 * blending between neighbours when enlarging, and one axis at a time.
 */
#include "media/resample.hpp"

#include <gtest/gtest.h>

namespace media {
namespace {

TEST(Resample, AveragesBlocksWhenShrinking) {
  RgbaImage image{{}, 4, 2};
  for (int i = 0; i < 8; ++i) {
    std::uint8_t v = static_cast<std::uint8_t>(i * 10);
    image.pixels.insert(image.pixels.end(), {v, v, v, 255});
  }
  // Blocks of 2 x 2: (0,10,40,50) and (20,30,60,70).
  RgbaImage small = resample_box(image, 2, 1);
  EXPECT_EQ(small.pixels, (std::vector<std::uint8_t>{25, 25, 25, 255, 45, 45, 45, 255}));
}

TEST(Resample, DoesNotWeightColourByAlpha) {
  // Alpha is averaged like the colours: (255 + 0) / 2 = 127.5 is expected as 128, although the red
  // pixel is fully transparent.
  RgbaImage image{{255, 0, 0, 0, 0, 0, 255, 255}, 2, 1};
  EXPECT_EQ(resample_box(image, 1, 1).pixels, (std::vector<std::uint8_t>{128, 0, 128, 128}));
}

TEST(Resample, BlendsNeighboursWhenEnlarging) {
  RgbaImage image{{0, 0, 0, 0, 255, 255, 255, 255}, 2, 1};
  RgbaImage wide = resample_box(image, 4, 1);
  std::vector<std::uint8_t> reds;
  for (std::size_t i = 0; i < wide.pixels.size(); i += 4) reds.push_back(wide.pixels[i]);
  // The output centres map to -0.25, 0.25, 0.75 and 1.25 in source pixels, so the inner values are
  // 63.75 and 191.25 rounded.
  EXPECT_EQ(reds, (std::vector<std::uint8_t>{0, 64, 191, 255}));

  RgbaImage dot{{9, 8, 7, 6}, 1, 1};
  RgbaImage big = resample_box(dot, 180, 180);
  ASSERT_EQ(big.pixels.size(), 180u * 180 * 4);
  for (std::size_t i = 0; i < big.pixels.size(); i += 4) ASSERT_EQ(big.pixels[i + 3], 6);
}

TEST(Resample, ShrinksOneAxisWhileKeepingTheOther) {
  RgbaImage line{{}, 100, 1};
  for (int i = 0; i < 100; ++i) line.pixels.insert(line.pixels.end(), {static_cast<std::uint8_t>(i), 0, 0, 255});
  RgbaImage out = resample_box(line, 2, 1);
  EXPECT_EQ(out.pixels[0], 25);  // mean of 0..49 is 24.5
  EXPECT_EQ(out.pixels[4], 75);  // mean of 50..99 is 74.5
}

}  // namespace
}  // namespace media
