/*
 * Builds encoded images in memory. png_header writes the PNG signature and chunks by hand, while
 * png, tiff and bmp pass a writer lambda to encode, which fills a bitmap with one colour and
 * copies out the encoded bytes. size_of goes the other way and reads only an image's header. The
 * calls share no state.
 */
#include "test_images.hpp"

#include <leptonica/allheaders.h>

#include <stdexcept>

namespace test_images {
namespace {

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void chunk(Bytes& out, const char* type, const Bytes& body) {
  put32(out, static_cast<std::uint32_t>(body.size()));
  // The CRC covers type and body but not the length, so these two are joined first.
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), body.begin(), body.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put32(out, crc32(typed.data(), typed.size()));
}

template <class Write>
Bytes encode(int width, int height, std::uint32_t rgba, Write write) {
  PIX* pix = pixCreate(width, height, 32);
  if (pix == nullptr) throw std::runtime_error("pixCreate failed");
  pixSetAllArbitrary(pix, rgba);
  l_uint8* data = nullptr;
  size_t size = 0;
  const bool ok = write(&data, &size, pix) == 0;
  // Released before the result is checked, so a failed encoding does not leak the bitmap.
  pixDestroy(&pix);
  if (!ok || data == nullptr) throw std::runtime_error("image encoding failed");
  Bytes out(data, data + size);
  // Leptonica allocated this buffer, so its own free releases it, once the bytes are copied.
  lept_free(data);
  return out;
}

}  // namespace

Bytes png_header(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IEND", {});
  return out;
}

Bytes png(int width, int height, std::uint32_t rgba) {
  return encode(width, height, rgba, [](l_uint8** d, size_t* s, PIX* p) { return pixWriteMemPng(d, s, p, 0.0f); });
}

Bytes tiff(int width, int height, std::uint32_t rgba) {
  return encode(width, height, rgba,
                [](l_uint8** d, size_t* s, PIX* p) { return pixWriteMemTiff(d, s, p, IFF_TIFF_ZIP); });
}

Bytes bmp(int width, int height, std::uint32_t rgba) {
  return encode(width, height, rgba, [](l_uint8** d, size_t* s, PIX* p) { return pixWriteMemBmp(d, s, p); });
}

std::pair<int, int> size_of(const Bytes& encoded) {
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
  if (pixReadHeaderMem(encoded.data(), encoded.size(), &format, &w, &h, &bps, &spp, &cmap) != 0) return {0, 0};
  return {w, h};
}

}  // namespace test_images
