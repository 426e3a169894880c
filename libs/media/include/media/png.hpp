// PNG in and out through libpng, under the size limits of a captured image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "clipboard_core/records.hpp"
#include "clipboard_core/result.hpp"
#include "media/image.hpp"

namespace media {

inline constexpr std::uint32_t kMaxSide = 16'000;
inline constexpr std::uint64_t kMaxPixels = 16'000'000;
inline constexpr std::size_t kMaxDecodeMemory = 134'217'728;  // 128 MiB
inline constexpr std::size_t kMaxPngBytes = 33'554'432;       // 32 MiB; exactly this passes

// Decodes the PNG's main image to 8-bit RGBA: palette, transparency chunk and low bit depths
// expanded, grey copied to red, green and blue, 16-bit samples rounded to the nearest 8-bit
// value, no gamma or colour-profile conversion. The whole file is read to its end chunk and
// every chunk checksum is checked.
// Errors: "图片超过 1600 万像素限制，未保存这次复制" (checked on the header, before any pixel
// buffer exists); "图片格式损坏或不受支持" for anything else, a side of 0 or over 16,000 and
// decoding memory over 128 MiB included.
clipboard_core::Result<RgbaImage> decode(std::span<const std::uint8_t> bytes);

// Encodes 8-bit RGBA, non-interlaced, fastest zlib level, a filter chosen per row, no ancillary
// chunks. Errors: "图片超过 32 MiB 限制，未保存这次复制" when the file would be larger than
// 32 MiB; otherwise the encoder's own message.
clipboard_core::Result<clipboard_core::Bytes> png(const RgbaImage& image);

}  // namespace media
