// Text recognition in images: the request's checks, the language tag rule and the shape of
// the result, over a recogniser of the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform_services/outcome.hpp"

namespace platform_services {

inline constexpr std::size_t kMaxRecognitionBytes = 33'554'432;
inline constexpr long kMaxImageSide = 16'000;
inline constexpr long kMaxImagePixels = 16'000'000;

struct ImageSize {
  long width = 0;
  long height = 0;
};

// 1 to 16,000 pixels a side and at most 16,000,000 pixels in all.
bool within_pixel_limits(ImageSize size);

// The system's recogniser. Runs on the calling thread; may take long.
class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  // The tags it can be asked for, in the order the system gives them.
  virtual Outcome<std::vector<std::string>> languages() = 0;
  // The image's size from its header alone; none when the data is no image it can read.
  virtual std::optional<ImageSize> image_size(std::span<const std::uint8_t> image) = 0;
  // The recognised lines in reading order, for one of languages() or none (automatic).
  // Only the first image of the data is read.
  virtual Outcome<std::vector<std::string>> recognize(std::span<const std::uint8_t> image,
                                                      const std::optional<std::string>& language) = 0;
};

struct RecognizedText {
  std::string text;                     // lines joined by one line feed
  std::optional<std::string> language;  // the requested tag, none for automatic
};

// Lines joined by "\n": none at the end, empty for no lines.
std::string join_lines(const std::vector<std::string>& lines);

// Checks the image (size, header, pixel limits) and the tag (exactly one of the recogniser's,
// case-sensitive), then recognises.
Outcome<RecognizedText> recognize_image(TextRecognizer& recognizer, std::span<const std::uint8_t> image,
                                        const std::optional<std::string>& language);

// The "recognize" operation's value {"text", "language": the tag or "auto"}, from the request's
// base64 text; invalidImage when it does not decode or decodes to more than 32 MiB.
Outcome<nlohmann::json> recognize_value(TextRecognizer& recognizer, std::string_view png_base64,
                                        const std::optional<std::string>& language);

// The "ocrLanguages" operation's value: the array of tags.
Outcome<nlohmann::json> languages_value(TextRecognizer& recognizer);

}  // namespace platform_services
