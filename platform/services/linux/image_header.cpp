/*
 * Finds an image's dimensions without decoding its pixels, so limits can be checked before memory
 * is spent on them. GIF and BMP are measured by hand from their bytes, and the other accepted
 * formats go through Leptonica's header reader. The GIF walk also records where the first frame
 * ends, which lets a GIF be cut down to that single frame.
 */
#include "image_header.hpp"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace platform_services::linux_os {
namespace {

// Does no bounds check: the caller must know that at + 1 lies inside the data. The bytes 10 27
// (hex) read as 0x2710, which is 10,000.
std::uint32_t le16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8;
}

std::uint32_t le32(std::span<const std::uint8_t> d, std::size_t at) { return le16(d, at) | le16(d, at + 2) << 16; }

bool starts_with(std::span<const std::uint8_t> d, const char* magic) {
  const std::size_t n = std::strlen(magic);
  return d.size() >= n && std::memcmp(d.data(), magic, n) == 0;
}

struct GifWalk {
  long screen_width = 0, screen_height = 0;
  long width = 0, height = 0;       // the screen and the first frame's extent together
  std::size_t first_frame_end = 0;  // offset after the first frame's data
};

// Skips sub-blocks (a length byte, that many bytes, until a zero length); false when cut short.
bool skip_sub_blocks(std::span<const std::uint8_t> d, std::size_t& at) {
  while (true) {
    if (at >= d.size()) return false;
    const std::size_t length = d[at++];
    if (length == 0) return true;
    // The offset never exceeds the size here, so the subtraction cannot wrap, and comparing this
    // way avoids overflowing a sum.
    if (d.size() - at < length) return false;
    at += length;
  }
}

std::optional<GifWalk> walk_gif(std::span<const std::uint8_t> d) {
  if (!starts_with(d, "GIF87a") && !starts_with(d, "GIF89a")) return std::nullopt;
  // The signature takes 6 bytes and the screen descriptor 7.
  if (d.size() < 13) return std::nullopt;
  GifWalk walk;
  walk.screen_width = le16(d, 6);
  walk.screen_height = le16(d, 8);
  std::size_t at = 13;
  // The low three bits give the colour table's size: 7 means 256 entries of 3 bytes, 3 << 8 = 768.
  // A table running past the end stops the loop below from starting, which gives none.
  if (d[10] & 0x80) at += 3u << ((d[10] & 0x07) + 1);
  while (at < d.size()) {
    const std::uint8_t kind = d[at++];
    if (kind == 0x3B) break;  // trailer
    if (kind == 0x21) {       // extension: label, then sub-blocks
      if (at >= d.size()) return std::nullopt;
      ++at;
      if (!skip_sub_blocks(d, at)) return std::nullopt;
      continue;
    }
    if (kind != 0x2C || d.size() - at < 9) return std::nullopt;
    const long left = le16(d, at), top = le16(d, at + 2), width = le16(d, at + 4), height = le16(d, at + 6);
    const std::uint8_t flags = d[at + 8];
    at += 9;
    if (flags & 0x80) at += 3u << ((flags & 0x07) + 1);
    // Catches both a colour table that runs past the end and a missing code size byte.
    if (at >= d.size()) return std::nullopt;
    ++at;  // LZW minimum code size
    if (!skip_sub_blocks(d, at)) return std::nullopt;
    // A frame may reach beyond the screen: with a screen 100 wide, a frame at left 90 and 20 wide
    // gives 110.
    walk.width = std::max(walk.screen_width, left + width);
    walk.height = std::max(walk.screen_height, top + height);
    walk.first_frame_end = at;
    return walk;  // only the first frame is ever decoded
  }
  // The data ended, or the trailer came, before any frame.
  return std::nullopt;
}

std::optional<ImageSize> bmp_size(std::span<const std::uint8_t> d) {
  // The furthest field read below is the four-byte height at offset 22, ending at byte 25.
  if (d.size() < 26) return std::nullopt;
  const std::uint32_t header = le32(d, 14);
  // The 12-byte header stores its sizes as 16-bit numbers, the later ones as signed 32-bit
  // numbers.
  if (header == 12) return ImageSize{static_cast<long>(le16(d, 18)), static_cast<long>(le16(d, 20))};
  if (header < 40 || d.size() < 26) return std::nullopt;
  const auto width = static_cast<std::int32_t>(le32(d, 18));
  const auto height = static_cast<std::int32_t>(le32(d, 22));
  // Top-down bitmaps give a negative height.
  const long h = height < 0 ? -static_cast<long>(height) : static_cast<long>(height);
  return ImageSize{static_cast<long>(width), h};
}

}  // namespace

std::optional<ImageSize> image_header_size(std::span<const std::uint8_t> data) {
  // Leptonica's format check takes a pointer without a length, so enough bytes must be guaranteed
  // before calling it.
  if (data.size() < 12) return std::nullopt;
  if (starts_with(data, "GIF8")) {
    std::optional<GifWalk> walk = walk_gif(data);
    if (!walk) return std::nullopt;
    return ImageSize{walk->width, walk->height};
  }
  if (starts_with(data, "BM")) return bmp_size(data);

  static std::once_flag quiet;
  // The severity is a process-wide Leptonica setting, so it is set once, even when several threads
  // arrive together.
  std::call_once(quiet, [] { setMsgSeverity(L_SEVERITY_NONE); });
  l_int32 format = IFF_UNKNOWN;
  if (findFileFormatBuffer(data.data(), &format) != 0) return std::nullopt;
  const bool header_only = format == IFF_PNG || format == IFF_JFIF_JPEG || L_FORMAT_IS_TIFF(format) ||
                           format == IFF_WEBP || format == IFF_PNM || format == IFF_JP2;
  if (!header_only) return std::nullopt;
  l_int32 width = 0, height = 0, bps = 0, spp = 0, colormap = 0;
  if (pixReadHeaderMem(data.data(), data.size(), &format, &width, &height, &bps, &spp, &colormap) != 0) {
    return std::nullopt;
  }
  return ImageSize{width, height};
}

std::optional<std::vector<std::uint8_t>> first_gif_frame(std::span<const std::uint8_t> data) {
  std::optional<GifWalk> walk = walk_gif(data);
  if (!walk) return std::nullopt;
  // The copy keeps everything before the frame, including the global colour table and extensions
  // it may depend on. The walk has already checked that this end lies within the data.
  std::vector<std::uint8_t> out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(walk->first_frame_end));
  // The cut removed the original trailer along with the later frames, so a new one closes the
  // file.
  out.push_back(0x3B);
  return out;
}

}  // namespace platform_services::linux_os
