/*
 * Builds PNG files in memory with libpng for the tests, damages them on request and supplies
 * repeatable noise. write_png sends libpng's output through append into a vector, and the chunks
 * it writes depend on which fields of the spec are filled. break_checksum then works on those
 * finished bytes by walking the chunk list.
 */
#include "png_fixture.hpp"

#include <png.h>

#include <cstring>
#include <stdexcept>

namespace media::testing {
namespace {

void append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void no_flush(png_structp) {}

}  // namespace

std::vector<std::uint8_t> write_png(const PngSpec& spec) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // The caller's rows are already packed, so the row length follows from the data: 2,000,000 bytes
  // over 4,000 rows gives 500. The height must not be 0.
  std::size_t row_bytes = spec.rows.size() / spec.height;
  std::vector<png_bytep> rows(spec.height);
  for (std::uint32_t y = 0; y < spec.height; ++y) rows[y] = const_cast<png_bytep>(spec.rows.data() + y * row_bytes);
  png_color palette[256];
  png_text text{};
  // With no error handlers given, libpng jumps back here on an error; the struct is freed before
  // the throw so that it does not leak.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("test PNG could not be written");
  }
  png_set_write_fn(png, &out, append, no_flush);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) {
    for (std::size_t i = 0; i < spec.palette.size() / 3; ++i) {
      palette[i] = {spec.palette[i * 3], spec.palette[i * 3 + 1], spec.palette[i * 3 + 2]};
    }
    png_set_PLTE(png, info, palette, static_cast<int>(spec.palette.size() / 3));
  }
  if (!spec.trns.empty()) {
    png_set_tRNS(png, info, spec.trns.data(), static_cast<int>(spec.trns.size()), nullptr);
  }
  if (spec.gamma_chunk) png_set_gAMA(png, info, 1.0);
  if (!spec.text_chunk.empty()) {
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Comment");
    text.text = const_cast<char*>(spec.text_chunk.c_str());
    png_set_text(png, info, &text, 1);
  }
  png_set_compression_level(png, spec.level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, spec.filters);
  png_write_info(png, info);
  // PNG stores 16-bit samples high byte first, hence the swap: the bytes 0x80, 0x00 in a spec mean
  // 128.
  if (spec.bit_depth == 16) png_set_swap(png);  // rows are given little-endian
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

void break_checksum(std::vector<std::uint8_t>& png, const char* type) {
  // Skips the 8-byte signature. Each chunk is length, type, data and checksum, 12 bytes plus the
  // data: IHDR at 8 with 13 data bytes has its checksum at 29, and the next chunk starts at 33.
  std::size_t pos = 8;
  while (pos + 12 <= png.size()) {
    std::uint32_t length = (png[pos] << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
    if (std::memcmp(&png[pos + 4], type, 4) == 0) {
      png[pos + 8 + length] ^= 0x01;
      return;
    }
    pos += 12 + length;
  }
  throw std::runtime_error("chunk not found");
}

std::vector<std::uint8_t> noise(std::size_t count, std::uint32_t seed) {
  std::vector<std::uint8_t> out(count);
  for (auto& b : out) {
    // The product wraps modulo 2^32 by unsigned arithmetic. The top byte is taken because the low
    // bits of such a generator repeat after short cycles.
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

}  // namespace media::testing
