// Image sizes from headers alone, before anything is decoded. The decoder library reads GIF and
// BMP "headers" by decoding the whole image, so those two are parsed here. A GIF is decoded
// only up to its first frame (its decoder would otherwise hold every frame at once).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform_services/recognition.hpp"

namespace platform_services::linux_os {

// The size the decoder will allocate for; none when the data is no image it reads. For a GIF:
// the logical screen and the first frame's extent together.
std::optional<ImageSize> image_header_size(std::span<const std::uint8_t> data);

// A GIF cut after its first frame (with the trailer), so only that frame is decoded; none when
// the data is not a well-formed GIF.
std::optional<std::vector<std::uint8_t>> first_gif_frame(std::span<const std::uint8_t> data);

}  // namespace platform_services::linux_os
