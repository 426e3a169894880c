/*
 * Turns PNG bytes into the payload that gets stored. The decoded pixels are zeroed in place first,
 * and the fingerprint, thumbnail and re-encoded PNG are then all taken from that one buffer, so
 * colours under alpha 0 reach none of them. A step that fails returns its error at once, and no
 * partly filled payload gets out.
 */
#include "media/normalize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "clipboard_core/digest.hpp"
#include "clipboard_core/hex.hpp"
#include "media/png.hpp"
#include "media/resample.hpp"

namespace media {

using clipboard_core::ImagePayload;
using clipboard_core::Result;

void zero_transparent(RgbaImage& image) {
  std::uint8_t* p = image.pixels.data();
  const std::uint8_t* end = p + image.pixels.size();
  for (; p != end; p += 4) {
    if (p[3] == 0) std::memset(p, 0, 4);
  }
}

std::array<std::uint8_t, 22> fingerprint_header(std::uint32_t width, std::uint32_t height) {
  std::array<std::uint8_t, 22> header{};
  std::memcpy(header.data(), "image/rgba/v1", 13);
  header[13] = 0;
  // Shifts put the low byte first on any host: width 640 (0x280) is stored as 80 02 00 00.
  for (int i = 0; i < 4; ++i) {
    header[14 + i] = static_cast<std::uint8_t>(width >> (8 * i));
    header[18 + i] = static_cast<std::uint8_t>(height >> (8 * i));
  }
  return header;
}

std::string fingerprint(const RgbaImage& image) {
  clipboard_core::Sha256 hash;
  hash.update(fingerprint_header(image.width, image.height));
  hash.update(image.pixels);
  return clipboard_core::to_hex(hash.finish());
}

Size thumbnail_size(std::uint32_t width, std::uint32_t height) {
  // The smaller ratio keeps both sides inside the box: 16,000 x 1 gives min(0.02, 180), so 320
  // wide, and the height 0.02 rounds to 0 and is raised to 1.
  double ratio = std::min(static_cast<double>(kThumbnailWidth) / width, static_cast<double>(kThumbnailHeight) / height);
  auto side = [ratio](std::uint32_t n) { return static_cast<std::uint32_t>(std::max(1.0, std::round(n * ratio))); };
  return {side(width), side(height)};
}

Result<ImagePayload> normalize(std::span<const std::uint8_t> png_bytes) {
  Result<RgbaImage> decoded = decode(png_bytes);
  if (!decoded) return decoded.error();
  RgbaImage& image = *decoded;
  zero_transparent(image);

  ImagePayload payload;
  payload.fingerprint = fingerprint(image);
  Size size = thumbnail_size(image.width, image.height);
  Result<clipboard_core::Bytes> thumbnail = png(resample_box(image, size.width, size.height));
  if (!thumbnail) return thumbnail.error();
  Result<clipboard_core::Bytes> full = png(image);
  if (!full) return full.error();
  payload.thumbnail = std::move(*thumbnail);
  payload.png = std::move(*full);
  payload.byte_length = payload.png.size();
  payload.width = image.width;
  payload.height = image.height;
  return payload;
}

}  // namespace media
