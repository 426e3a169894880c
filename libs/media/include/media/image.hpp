// A decoded image: 8-bit RGBA, rows top to bottom with no padding.
#pragma once

#include <cstdint>
#include <vector>

namespace media {

struct RgbaImage {
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes: red, green, blue, alpha
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const RgbaImage&) const = default;
};

}  // namespace media
