/*
 * Checks normalize from the outside: PNGs built by the fixture writer go in, and the payload's
 * images are decoded again to compare pixels. Expected hashes and header bytes are put together by
 * hand, so the fingerprint format is pinned and not merely compared with itself. Other tests feed
 * pairs of inputs that must end in equal payloads, or inputs that make the decode or the encode
 * step fail.
 */
#include "media/normalize.hpp"

#include <gtest/gtest.h>

#include "clipboard_core/digest.hpp"
#include "clipboard_core/hex.hpp"
#include "media/png.hpp"
#include "png_fixture.hpp"

namespace media {
namespace {

using testing::noise;
using testing::PngSpec;
using testing::write_png;

clipboard_core::ImagePayload normalized(const std::vector<std::uint8_t>& bytes) {
  auto result = normalize(bytes);
  EXPECT_TRUE(result) << result.message();
  // EXPECT_TRUE does not end the test, so a failure hands back an empty payload for the later
  // checks to reject instead of reading a value that is not there.
  return result ? *result : clipboard_core::ImagePayload{};
}

RgbaImage pixels_of(const clipboard_core::Bytes& png_bytes) {
  auto image = decode(png_bytes);
  EXPECT_TRUE(image) << image.message();
  return image ? *image : RgbaImage{};
}

TEST(Thumbnail, TouchesTheBoxFromInsideOrOutside) {
  struct Case {
    std::uint32_t width, height;
    Size thumbnail;
  };
  // Covers both directions and both limiting sides. 3 x 2 is enlarged by min(106.67, 90) = 90 to
  // 270 x 180; 1,000 x 3 shrinks by 0.32, where the height 0.96 rounds up to 1.
  const Case cases[] = {
      {10, 10, {180, 180}},    {640, 360, {320, 180}},     {16'000, 1, {320, 1}},      {1, 1, {180, 180}},
      {100, 1'000, {18, 180}}, {1'000, 1'000, {180, 180}}, {1'920, 1'080, {320, 180}}, {1, 16'000, {1, 180}},
      {3, 2, {270, 180}},      {1'000, 3, {320, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thumbnail_size(c.width, c.height), c.thumbnail) << c.width << " x " << c.height;
  }
}

TEST(Fingerprint, HashesTheHeaderAndTheZeroedPixels) {
  auto header = fingerprint_header(2, 3);
  const std::uint8_t expected[22] = {'i', 'm', 'a', 'g', 'e', '/', 'r', 'g', 'b', 'a', '/',
                                     'v', '1', 0,   2,   0,   0,   0,   3,   0,   0,   0};
  EXPECT_TRUE(std::equal(header.begin(), header.end(), std::begin(expected)));

  std::vector<std::uint8_t> rgba = noise(2 * 3 * 4, 5);
  rgba[3] = 0;  // one hidden pixel; its colour must not count
  auto payload = normalized(write_png({.width = 2, .height = 3, .color_type = 6, .rows = rgba}));
  // Rebuilds the hash input as one buffer, header then zeroed pixels, while fingerprint feeds the
  // two parts in separate updates; both must give the same digest.
  std::vector<std::uint8_t> input(std::begin(expected), std::end(expected));
  std::fill(rgba.begin(), rgba.begin() + 4, 0);
  input.insert(input.end(), rgba.begin(), rgba.end());
  EXPECT_EQ(payload.fingerprint, clipboard_core::to_hex(clipboard_core::sha256(input)));
}

TEST(Normalize, FillsThePayload) {
  std::vector<std::uint8_t> rgba = noise(640 * 360 * 4, 6);
  auto payload = normalized(write_png({.width = 640, .height = 360, .color_type = 6, .rows = rgba}));
  EXPECT_EQ(payload.width, 640u);
  EXPECT_EQ(payload.height, 360u);
  EXPECT_EQ(payload.byte_length, payload.png.size());
  EXPECT_TRUE(clipboard_core::is_lower_hex(payload.fingerprint, 64));
  RgbaImage full = pixels_of(payload.png);
  // Noise can hold alpha 0 by chance, and normalize clears those pixels, so the expected image
  // needs the same zeroing before the two can be equal.
  RgbaImage zeroed{rgba, 640, 360};
  zero_transparent(zeroed);
  EXPECT_EQ(full, zeroed);
  RgbaImage thumb = pixels_of(payload.thumbnail);
  EXPECT_EQ(thumb.width, 320u);
  EXPECT_EQ(thumb.height, 180u);
}

TEST(Normalize, GivesOneResultForOnePictureHoweverItWasEncoded) {
  std::vector<std::uint8_t> rgb(37 * 23 * 3);
  // The modulus keeps values within 0 to 250; i = 36 gives 252 % 251 = 1. Colour type 2 has no
  // alpha, so decoding adds 255 and zeroing changes nothing here.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i * 7) % 251);
  PngSpec plain{.width = 37, .height = 23, .color_type = 2, .rows = rgb, .filters = 0x08, .level = 0};
  PngSpec other = plain;
  other.filters = 0xF8;  // every filter
  other.level = 9;
  other.text_chunk = "written by another program";
  other.interlaced = true;
  auto a = normalized(write_png(plain));
  auto b = normalized(write_png(other));
  // Guards the next check: if both specs wrote identical files, equal payloads would prove
  // nothing.
  EXPECT_NE(write_png(plain), write_png(other));
  EXPECT_EQ(a, b);
}

TEST(Normalize, ZeroesPixelsThatCannotBeSeen) {
  // Only the colour of the first, invisible pixel differs between the two. The second has alpha 4,
  // which is not 0, so its colour must survive.
  std::vector<std::uint8_t> red = {255, 0, 0, 0, 1, 2, 3, 4};
  std::vector<std::uint8_t> blue = {0, 0, 255, 0, 1, 2, 3, 4};
  auto a = normalized(write_png({.width = 2, .height = 1, .color_type = 6, .rows = red}));
  auto b = normalized(write_png({.width = 2, .height = 1, .color_type = 6, .rows = blue}));
  EXPECT_EQ(a, b);
  EXPECT_EQ(pixels_of(a.png).pixels, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 2, 3, 4}));

  // A fully transparent image is known by its size alone.
  auto clear1 = normalized(write_png({.width = 3, .height = 2, .color_type = 6, .rows = noise(24, 7)}));
  std::vector<std::uint8_t> hidden = noise(24, 8);
  for (std::size_t i = 3; i < hidden.size(); i += 4) hidden[i] = 0;
  auto clear2 = normalized(write_png({.width = 3, .height = 2, .color_type = 6, .rows = hidden}));
  RgbaImage empty{std::vector<std::uint8_t>(24, 0), 3, 2};
  EXPECT_EQ(clear2.fingerprint, fingerprint(empty));
  // The noise image keeps its own alpha bytes, so at the same 3 x 2 size its visible pixels must
  // still change the hash.
  EXPECT_NE(clear1.fingerprint, clear2.fingerprint);

  // Two alphas for three palette entries: entry 0 is hidden and loses its colour, entry 1 keeps
  // 128, and entry 2, having none, becomes opaque.
  auto palette = normalized(write_png({.width = 3,
                                       .height = 1,
                                       .color_type = 3,
                                       .rows = {0, 1, 2},
                                       .palette = {10, 20, 30, 40, 50, 60, 70, 80, 90},
                                       .trns = {0, 128}}));
  EXPECT_EQ(pixels_of(palette.png).pixels, (std::vector<std::uint8_t>{0, 0, 0, 0, 40, 50, 60, 128, 70, 80, 90, 255}));
}

TEST(Normalize, PassesOnTheErrorsOfItsSteps) {
  auto broken = normalize(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.message(), "图片格式损坏或不受支持");

  // 36 MB of noise does not compress to 32 MiB.
  PngSpec spec{.width = 3'000, .height = 3'000, .color_type = 6, .rows = noise(3'000u * 3'000 * 4, 9), .level = 1};
  // Setting the low bit makes each alpha odd and so never 0, which keeps zero_transparent from
  // blanking any noise. The thumbnail is encoded first but is only 180 x 180, so the error comes
  // from the full image.
  for (std::size_t i = 3; i < spec.rows.size(); i += 4) spec.rows[i] |= 1;
  std::vector<std::uint8_t> input = write_png(spec);
  auto big = normalize(input);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.message(), "图片超过 32 MiB 限制，未保存这次复制");
}

}  // namespace
}  // namespace media
