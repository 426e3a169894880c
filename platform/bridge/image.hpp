// Encoded-image checks and conversion. Sizes are read from the image header only, so the
// pixel limits hold before anything is decoded.
#pragma once

#include "clipboard_core/result.hpp"
#include "system.hpp"

namespace bridge {

inline constexpr std::size_t kMaxImageBytes = 33'554'432;

// Fails with invalidImage unless the bytes are at most kMaxImageBytes, their header names a
// width and a height of 1..16,000 pixels and the area is at most 16,000,000 pixels.
Status validate_image(const Bytes& encoded);

// Decodes an image in any supported format and encodes it as PNG; invalidImage when either
// step fails. The caller validates first.
Result<Bytes> convert_to_png(const Bytes& encoded);

}  // namespace bridge
