/*
 * Builds small GIF, BMP and PNG files in memory and checks the size read from their headers, the
 * pixel limit applied to it, and the cutting of a GIF down to its first frame. The GIF and BMP
 * builders write fields by hand at fixed offsets, so a test can declare sizes far beyond the data
 * present. PNG bytes come from Leptonica and are patched where a false size is wanted.
 */
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <cstring>
#include <vector>

#include "image_header.hpp"

namespace platform_services::linux_os {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, as GIF and BMP store numbers: 0x4E20 becomes 20 4E. The buffer must already
// reach `at + 1`, since indexing does not grow it.
void put16(Bytes& b, std::size_t at, unsigned v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}

// A GIF of one or two frames with the given sizes; the image data is a token LZW block.
Bytes gif(unsigned screen_w, unsigned screen_h, std::vector<std::pair<unsigned, unsigned>> frames) {
  // Six signature bytes and the seven-byte screen descriptor. Its flags stay zero, which declares
  // no global colour table, so blocks may follow at once.
  Bytes b(13, 0);
  std::memcpy(b.data(), "GIF89a", 6);
  put16(b, 6, screen_w);
  put16(b, 8, screen_h);
  // A comment extension first, so extensions are skipped.
  for (std::uint8_t x : std::initializer_list<std::uint8_t>{0x21, 0xFE, 0x03, 'a', 'b', 'c', 0x00}) b.push_back(x);
  for (auto [w, h] : frames) {
    std::size_t at = b.size();
    // The ten-byte image descriptor: position and flags stay zero, so no local colour table comes
    // before the image data.
    b.resize(at + 10, 0);
    b[at] = 0x2C;
    put16(b, at + 5, w);
    put16(b, at + 7, h);
    // Code size 2, one sub-block of two bytes, then the empty block that ends the data.
    for (std::uint8_t x : std::initializer_list<std::uint8_t>{0x02, 0x02, 0x4C, 0x01, 0x00}) b.push_back(x);
  }
  b.push_back(0x3B);
  return b;
}

// A 14-byte file header and a 40-byte info header without pixels. A negative height keeps its
// two's complement bits, -480 being stored as 0xFFFFFE20, and marks rows running from the top
// down.
Bytes bmp(std::int32_t width, std::int32_t height) {
  Bytes b(54, 0);
  b[0] = 'B';
  b[1] = 'M';
  put32(b, 14, 40);
  put32(b, 18, static_cast<std::uint32_t>(width));
  put32(b, 22, static_cast<std::uint32_t>(height));
  return b;
}

// Leptonica allocates the encoded buffer, so the bytes are copied out before `lept_free` releases
// it.
Bytes png(int width, int height) {
  PIX* pix = pixCreate(width, height, 8);
  l_uint8* data = nullptr;
  size_t size = 0;
  pixWriteMemPng(&data, &size, pix, 0);
  pixDestroy(&pix);
  Bytes out(data, data + size);
  lept_free(data);
  return out;
}

// False for an unreadable header as well as for a size over the limit; tests that must tell these
// apart check the optional first.
bool within(const std::optional<ImageSize>& size) { return size && within_pixel_limits(*size); }

TEST(ImageHeader, SizesComeFromTheHeaderAlone) {
  auto p = image_header_size(png(30, 20));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 30);
  EXPECT_EQ(p->height, 20);

  // A PNG header that declares 20,000 x 20,000 with no pixel data behind it.
  Bytes huge = png(1, 1);
  // PNG keeps width at bytes 16 to 19 and height at 20 to 23, high byte first; 0x4E20 is 20,000.
  // The chunk's checksum is left as it was.
  huge[16] = 0, huge[17] = 0, huge[18] = 0x4E, huge[19] = 0x20;
  huge[20] = 0, huge[21] = 0, huge[22] = 0x4E, huge[23] = 0x20;
  auto h = image_header_size(huge);
  EXPECT_FALSE(within(h)) << "declared size is refused, whatever the checksum says";

  auto b = image_header_size(bmp(640, -480));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->width, 640);
  EXPECT_EQ(b->height, 480) << "top-down bitmap";
  EXPECT_FALSE(within(image_header_size(bmp(60000, 60000))));

  EXPECT_FALSE(image_header_size(Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e', '!'}));
  EXPECT_FALSE(image_header_size(Bytes{}));
}

TEST(ImageHeader, GifCountsItsFirstFrameAndDecodesNoMore) {
  auto small = image_header_size(gif(10, 10, {{10, 10}, {60000, 60000}}));
  ASSERT_TRUE(small);
  EXPECT_TRUE(within(small)) << "later frames are never decoded";
  EXPECT_FALSE(within(image_header_size(gif(10, 10, {{60000, 2}})))) << "a frame larger than its screen";
  EXPECT_FALSE(within(image_header_size(gif(65535, 65535, {{1, 1}}))));
  EXPECT_FALSE(image_header_size(gif(10, 10, {}))) << "no frame at all";

  Bytes two = gif(10, 10, {{10, 10}, {10, 10}});
  auto first = first_gif_frame(two);
  ASSERT_TRUE(first);
  EXPECT_LT(first->size(), two.size());
  EXPECT_EQ(first->back(), 0x3B);
  // The header and comment take 20 bytes, so a cut at 25 ends inside the first frame's ten-byte
  // descriptor.
  Bytes cut(two.begin(), two.begin() + 25);
  EXPECT_FALSE(first_gif_frame(cut));
}

}  // namespace
}  // namespace platform_services::linux_os
