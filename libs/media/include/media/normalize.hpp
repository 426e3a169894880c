// The stored form of every image that enters the history: normalised pixels, their fingerprint,
// a re-encoded PNG and a thumbnail. Stateless; errors are one user-facing sentence.
//
//   auto payload = media::normalize(snapshot.png);
//   if (!payload) report(payload.message());
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "clipboard_core/records.hpp"
#include "clipboard_core/result.hpp"
#include "media/image.hpp"

namespace media {

inline constexpr std::uint32_t kThumbnailWidth = 320;
inline constexpr std::uint32_t kThumbnailHeight = 180;

// Decode, zero fully transparent pixels, fingerprint, thumbnail, re-encode. The errors are those
// of decode and png.
clipboard_core::Result<clipboard_core::ImagePayload> normalize(std::span<const std::uint8_t> png_bytes);

// Sets all four bytes of every pixel with alpha 0 to 0, so hidden colours do not count.
void zero_transparent(RgbaImage& image);

// "image/rgba/v1", a 0 byte, width and height as little-endian 32-bit numbers.
std::array<std::uint8_t, 22> fingerprint_header(std::uint32_t width, std::uint32_t height);

// Lower-case hex SHA-256 of the header followed by the pixel bytes.
std::string fingerprint(const RgbaImage& image);

struct Size {
  std::uint32_t width;
  std::uint32_t height;
  bool operator==(const Size&) const = default;
};

// The size that touches the 320 x 180 box, small images enlarged: each side rounded half away
// from zero and at least 1.
Size thumbnail_size(std::uint32_t width, std::uint32_t height);

}  // namespace media
