// Writes test PNGs in every layout the decoder must read, independently of media::png.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace media::testing {

struct PngSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int color_type = 6;  // PNG_COLOR_TYPE_RGBA
  int bit_depth = 8;
  std::vector<std::uint8_t> rows = {};     // packed sample bytes, row after row, in the file's layout
  std::vector<std::uint8_t> palette = {};  // r, g, b per entry
  std::vector<std::uint8_t> trns = {};     // palette alphas
  int filters = 0x08;                      // PNG_FILTER_NONE
  int level = 9;
  bool interlaced = false;
  std::string text_chunk = {};  // written as a tEXt "Comment" when not empty
  bool gamma_chunk = false;
};

std::vector<std::uint8_t> write_png(const PngSpec& spec);

// Flips a bit in the checksum of the first chunk of `type`.
void break_checksum(std::vector<std::uint8_t>& png, const char* type);

// Deterministic noise, so a test image does not compress.
std::vector<std::uint8_t> noise(std::size_t count, std::uint32_t seed);

}  // namespace media::testing
