/*
 * Runs text recognition behind size and language checks and shapes the results as JSON. Base64
 * input is decoded, then the byte limit, the declared image size and the language are checked in
 * that order before the recognizer does the costly work. Recognizer failures are passed on
 * unchanged.
 */
#include "platform_services/recognition.hpp"

#include <algorithm>

#include "clipboard_core/base64.hpp"
#include "clipboard_core/utf8.hpp"

namespace platform_services {

// The sides are checked first, so the product is formed only from values between 1 and
// kMaxImageSide.
bool within_pixel_limits(ImageSize size) {
  return size.width >= 1 && size.height >= 1 && size.width <= kMaxImageSide && size.height <= kMaxImageSide &&
         size.width * size.height <= kMaxImagePixels;
}

// Newlines go only between lines: "a" and "b" give "a\nb", and an empty list gives an empty
// string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

Outcome<RecognizedText> recognize_image(TextRecognizer& recognizer, std::span<const std::uint8_t> image,
                                        const std::optional<std::string>& language) {
  if (image.empty() || image.size() > kMaxRecognitionBytes) return InvalidImage{};
  // The header decides before any pixel is decoded, so a small file that declares a huge
  // image is refused without a huge allocation.
  std::optional<ImageSize> size = recognizer.image_size(image);
  if (!size || !within_pixel_limits(*size)) return InvalidImage{};

  // The tag must equal a supported one exactly. Without a language the list is not fetched and the
  // recognizer receives the empty optional.
  if (language) {
    Outcome<std::vector<std::string>> supported = recognizer.languages();
    if (!supported) return supported.failure();
    if (std::find(supported->begin(), supported->end(), *language) == supported->end()) {
      return UnsupportedLanguage{*language};
    }
  }
  Outcome<std::vector<std::string>> lines = recognizer.recognize(image, language);
  if (!lines) return lines.failure();
  // The text ends up in JSON, and nlohmann::json by default throws on invalid UTF-8 when it is
  // serialized.
  return RecognizedText{clipboard_core::repair_utf8(join_lines(*lines)), language};
}

Outcome<nlohmann::json> recognize_value(TextRecognizer& recognizer, std::string_view png_base64,
                                        const std::optional<std::string>& language) {
  auto bytes = clipboard_core::base64_decode(png_base64);
  // Undecodable base64 and oversized data give the same failure; empty data is left for
  // recognize_image to refuse.
  if (!bytes || bytes->size() > kMaxRecognitionBytes) return InvalidImage{};
  Outcome<RecognizedText> result = recognize_image(recognizer, *bytes, language);
  if (!result) return result.failure();
  // A caller that named no language gets "auto" back.
  return nlohmann::json{{"text", std::move(result->text)}, {"language", result->language.value_or("auto")}};
}

Outcome<nlohmann::json> languages_value(TextRecognizer& recognizer) {
  Outcome<std::vector<std::string>> tags = recognizer.languages();
  if (!tags) return tags.failure();
  return nlohmann::json(*tags);
}

}  // namespace platform_services
