// A fast separable resampler for thumbnails.
#pragma once

#include <cstdint>

#include "media/image.hpp"

namespace media {

// Per axis: shrinking averages the block of source pixels each target pixel covers, channel by
// channel (colour not weighted by alpha); enlarging blends the two nearest source pixels by
// their distance. Both sizes must be at least 1.
RgbaImage resample_box(const RgbaImage& source, std::uint32_t width, std::uint32_t height);

}  // namespace media
