#include "image.hpp"

#include <leptonica/allheaders.h>

#include <cstdlib>
#include <mutex>

#include "errors.hpp"
#include "image_header.hpp"
#include "platform_services/recognition.hpp"

namespace bridge {
namespace {

// Leptonica reports every refused image on stderr; refusals are ordinary answers here.
void quiet_leptonica() {
  static std::once_flag once;
  std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

}  // namespace

Status validate_image(const Bytes& encoded) {
  if (encoded.empty() || encoded.size() > kMaxImageBytes) return error(ClipboardError::invalidImage);
  std::optional<platform_services::ImageSize> size = platform_services::linux_os::image_header_size(encoded);
  if (!size || !platform_services::within_pixel_limits(*size)) return error(ClipboardError::invalidImage);
  return {};
}

Result<Bytes> convert_to_png(const Bytes& encoded) {
  quiet_leptonica();
  // Only the first frame of a GIF is decoded: the reader would hold every frame at once.
  std::optional<Bytes> frame = platform_services::linux_os::first_gif_frame(encoded);
  const Bytes& image = frame ? *frame : encoded;
  PIX* pix = pixReadMem(image.data(), image.size());
  if (pix == nullptr) return error(ClipboardError::invalidImage);
  l_uint8* data = nullptr;
  size_t size = 0;
  const bool written = pixWriteMemPng(&data, &size, pix, 0.0f) == 0 && data != nullptr && size > 0;
  pixDestroy(&pix);
  if (!written) {
    if (data != nullptr) lept_free(data);
    return error(ClipboardError::invalidImage);
  }
  Bytes png(data, data + size);
  lept_free(data);
  return png;
}

}  // namespace bridge
