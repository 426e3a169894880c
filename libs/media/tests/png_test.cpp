/*
 * Tests the decoder and encoder against the limits and layouts they promise. Decoder input comes
 * from the fixture writer, sometimes with its header or checksums altered afterwards, so each
 * refusal has one known cause. Encoder output is decoded back and also walked chunk by chunk.
 * Where several failures share one sentence, the case name tells them apart in the test output.
 */
#include "media/png.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>

#include "png_fixture.hpp"

namespace media {
namespace {

using testing::break_checksum;
using testing::noise;
using testing::PngSpec;
using testing::write_png;

// Spelled out here instead of taken from messages.hpp, so a change to the user's sentence makes
// these tests fail.
constexpr const char* kCorrupt = "图片格式损坏或不受支持";
constexpr const char* kTooManyPixels = "图片超过 1600 万像素限制，未保存这次复制";

RgbaImage decoded(const std::vector<std::uint8_t>& bytes) {
  auto result = decode(bytes);
  EXPECT_TRUE(result) << result.message();
  return result ? *result : RgbaImage{};
}

// A 1 x 1 PNG whose header claims another size: the decoder must stop at the header.
std::vector<std::uint8_t> with_header_size(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> png = write_png({.width = 1, .height = 1, .color_type = 0, .rows = {0}});
  auto put = [&](std::size_t at, std::uint32_t v) {
    // PNG numbers are big-endian, so the highest byte goes first: 4,000 (0xFA0) is written as 00
    // 00 0F A0.
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put(16, width);
  put(20, height);
  // The checksum covers the 4 type bytes at 12 and the 13 header bytes after them, 17 in all, and
  // is stored at 29. Without a new one the decoder would refuse the file for its checksum and
  // never reach the size limits.
  put(29, static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17)));
  return png;
}

TEST(PngDecode, ExpandsEveryLayoutToRgba) {
  struct Case {
    const char* name;
    PngSpec spec;
    std::vector<std::uint8_t> rgba;
  };
  // In the 16-bit case the samples are 128, 255, 32,895 and 65,535, low byte first. Divided by 257
  // they round to 0, 1, 128 and 255; dropping the low byte would turn 255 into 0. In the one-bit
  // case 0x80 holds a white pixel, then a black one.
  const Case cases[] = {
      {"rgba", {.width = 1, .height = 1, .color_type = 6, .rows = {1, 2, 3, 4}}, {1, 2, 3, 4}},
      {"rgb gets opaque alpha",
       {.width = 2, .height = 1, .color_type = 2, .rows = {1, 2, 3, 4, 5, 6}},
       {1, 2, 3, 255, 4, 5, 6, 255}},
      {"grey is copied", {.width = 1, .height = 1, .color_type = 0, .rows = {7}}, {7, 7, 7, 255}},
      {"grey with alpha", {.width = 1, .height = 1, .color_type = 4, .rows = {7, 9}}, {7, 7, 7, 9}},
      {"one-bit grey",
       {.width = 2, .height = 1, .color_type = 0, .bit_depth = 1, .rows = {0x80}},
       {255, 255, 255, 255, 0, 0, 0, 255}},
      {"palette with transparency",
       {.width = 3,
        .height = 1,
        .color_type = 3,
        .rows = {0, 1, 2},
        .palette = {10, 20, 30, 40, 50, 60, 70, 80, 90},
        .trns = {0, 128}},
       {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255}},
      {"16-bit rgba rounds",
       {.width = 1,
        .height = 1,
        .color_type = 6,
        .bit_depth = 16,
        .rows = {0x80, 0x00, 0xFF, 0x00, 0x7F, 0x80, 0xFF, 0xFF}},
       {0, 1, 128, 255}},
      {"gamma chunk is not applied",
       {.width = 1, .height = 1, .color_type = 2, .rows = {100, 150, 200}, .gamma_chunk = true},
       {100, 150, 200, 255}},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(write_png(c.spec)).pixels, c.rgba) << c.name;
}

TEST(PngDecode, ScalesSixteenBitSamplesToTheNearestValue) {
  // Every 16-bit value once: a 256 x 256 grey ramp.
  PngSpec spec{.width = 256, .height = 256, .color_type = 0, .bit_depth = 16};
  for (std::uint32_t v = 0; v < 65536; ++v) {
    // Low byte first, since the fixture writer swaps 16-bit rows.
    spec.rows.push_back(static_cast<std::uint8_t>(v));
    spec.rows.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  RgbaImage image = decoded(write_png(spec));
  ASSERT_EQ(image.pixels.size(), 65536u * 4);
  int mismatches = 0;
  for (std::uint32_t v = 0; v < 65536; ++v) {
    // 65,535 / 255 is 257, so v / 257 is the exact 8-bit value: 128 gives 0.498 and rounds to 0,
    // 129 gives 0.502 and rounds to 1. As 257 is odd, no value falls on a half.
    auto expected = static_cast<std::uint8_t>(std::lround(v / 257.0));
    // Counting gives one failure at the end instead of thousands. The red byte is enough, as grey
    // is copied to all three colours.
    if (image.pixels[v * 4] != expected) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(PngDecode, ReadsInterlacedImagesLikePlainOnes) {
  PngSpec spec{.width = 13, .height = 7, .color_type = 6, .rows = noise(13 * 7 * 4, 1)};
  RgbaImage plain = decoded(write_png(spec));
  spec.interlaced = true;
  EXPECT_EQ(decoded(write_png(spec)), plain);
  // Ties the plain result to the source bytes; without this, both readings could be wrong in the
  // same way and still agree.
  EXPECT_EQ(plain.pixels, spec.rows);
}

TEST(PngDecode, RefusesDamagedFilesAndOversizedHeaders) {
  std::vector<std::uint8_t> good =
      write_png({.width = 4, .height = 4, .color_type = 2, .rows = noise(48, 2), .text_chunk = "a comment"});
  auto bad_text = good;
  break_checksum(bad_text, "tEXt");
  auto bad_data = good;
  break_checksum(bad_data, "IDAT");
  auto bad_end = good;
  break_checksum(bad_end, "IEND");
  // The end chunk is 12 bytes with no data, so cutting 6 leaves its length and half of its type.
  auto truncated = std::vector<std::uint8_t>(good.begin(), good.end() - 6);
  auto no_signature = good;
  no_signature[1] = 'X';

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // The error shows which limit acted. A side of 16,001 breaks the side limit inside libpng and
  // counts as corrupt, while 4,000 x 4,001 has legal sides but 16,004,000 pixels. The last case
  // passes both limits and fails only when the pixel data runs out.
  const Case cases[] = {
      {"empty", {}, kCorrupt},
      {"not a png", {'G', 'I', 'F', '8', '9', 'a'}, kCorrupt},
      {"bad signature", no_signature, kCorrupt},
      {"bad checksum in an optional chunk", bad_text, kCorrupt},
      {"bad checksum in the image data", bad_data, kCorrupt},
      {"bad checksum in the end chunk", bad_end, kCorrupt},
      {"end chunk missing", truncated, kCorrupt},
      {"zero width", with_header_size(0, 5), kCorrupt},
      {"16,001 pixels wide", with_header_size(16'001, 1), kCorrupt},
      {"16,001 pixels high", with_header_size(1, 16'001), kCorrupt},
      {"4,000 x 4,001", with_header_size(4'000, 4'001), kTooManyPixels},
      {"16,000 x 16,000", with_header_size(16'000, 16'000), kTooManyPixels},
      {"16,000 x 1 header with 1 x 1 data", with_header_size(16'000, 1), kCorrupt},
  };
  for (const Case& c : cases) {
    auto result = decode(c.bytes);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.message(), c.error) << c.name;
  }
  // The undamaged file must decode, or the refusals above could come from the base image and not
  // from the damage.
  EXPECT_TRUE(decode(good));
}

TEST(PngDecode, AcceptsExactlySixteenMillionPixels) {
  PngSpec spec{.width = 4'000, .height = 4'000, .color_type = 0, .bit_depth = 1, .level = 1};
  // At one bit per pixel a row of 4,000 takes 500 bytes, so the source is only 2 MB. The decoded
  // 64,000,000 bytes stay under the 128 MiB memory limit, leaving the pixel count as the limit at
  // its edge.
  spec.rows.assign(500u * 4'000, 0xAA);
  auto image = decode(write_png(spec));
  ASSERT_TRUE(image) << image.message();
  EXPECT_EQ(image->width, 4'000u);
  EXPECT_EQ(image->pixels.size(), 64'000'000u);
}

TEST(PngEncode, WritesPlainRgbaThatDecodesBack) {
  RgbaImage image{noise(5 * 3 * 4, 3), 5, 3};
  auto bytes = png(image);
  ASSERT_TRUE(bytes) << bytes.message();
  EXPECT_EQ(decoded(*bytes), image);
  // IHDR: 8-bit RGBA, not interlaced; then only image data and the end.
  EXPECT_EQ((*bytes)[24], 8);
  EXPECT_EQ((*bytes)[25], 6);
  EXPECT_EQ((*bytes)[28], 0);
  std::vector<std::string> chunks;
  for (std::size_t pos = 8; pos + 8 <= bytes->size();) {
    std::uint32_t length =
        ((*bytes)[pos] << 24) | ((*bytes)[pos + 1] << 16) | ((*bytes)[pos + 2] << 8) | (*bytes)[pos + 3];
    std::string type(bytes->begin() + pos + 4, bytes->begin() + pos + 8);
    // Image data may be split over several IDAT chunks, so neighbours of the same type count as
    // one.
    if (chunks.empty() || chunks.back() != type) chunks.push_back(type);
    // Length, type and checksum take 4 bytes each around the data.
    pos += 12 + length;
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(PngEncode, RefusesAFileOverThirtyTwoMebibytes) {
  RgbaImage image{noise(3'000u * 3'000 * 4, 4), 3'000, 3'000};  // 36 MB that does not compress
  auto bytes = png(image);
  ASSERT_FALSE(bytes);
  // The writer raises its own English error when the limit is hit, but png checks too_large first,
  // so the user's sentence wins.
  EXPECT_EQ(bytes.message(), "图片超过 32 MiB 限制，未保存这次复制");
}

TEST(PngEncode, ReportsTheEncodersOwnMessage) {
  // 0 x 0 with no pixels passes the buffer size check, since 0 equals 0 * 0 * 4, and it is libpng
  // that rejects the header.
  auto zero = png(RgbaImage{{}, 0, 0});
  ASSERT_FALSE(zero);
  EXPECT_FALSE(zero.message().empty());
  // The module's own sentences all contain this word, so its absence shows that the encoder's text
  // came through.
  EXPECT_EQ(zero.message().find("图片"), std::string::npos) << zero.message();
}

}  // namespace
}  // namespace media
