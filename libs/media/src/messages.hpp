// The sentences of the image module.
#pragma once

namespace media::messages {

inline constexpr const char* kCorrupt = "图片格式损坏或不受支持";
inline constexpr const char* kTooManyPixels = "图片超过 1600 万像素限制，未保存这次复制";
inline constexpr const char* kPngTooLarge = "图片超过 32 MiB 限制，未保存这次复制";

}  // namespace media::messages
