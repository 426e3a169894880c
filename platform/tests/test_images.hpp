// Encoded images for tests, made on the spot.
#pragma once

#include <cstdint>
#include <vector>

namespace test_images {

using Bytes = std::vector<std::uint8_t>;

// Signature, IHDR and IEND only: enough for the size checks, which never decode.
Bytes png_header(std::uint32_t width, std::uint32_t height);
// Real images of one colour.
Bytes png(int width, int height, std::uint32_t rgba = 0x336699ff);
Bytes tiff(int width, int height, std::uint32_t rgba = 0x336699ff);
Bytes bmp(int width, int height, std::uint32_t rgba = 0x336699ff);
// Width and height of an encoded image, or {0, 0}.
std::pair<int, int> size_of(const Bytes& encoded);

}  // namespace test_images
