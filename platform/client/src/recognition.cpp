/*
 * Asks the platform bridge to recognise the text in an image, and to list the recognition
 * languages. Both functions send a JSON request through detail::exchange and leave judging the
 * reply to client_rules, while a failed exchange goes back to the caller as its own error.
 */
#include "platform/recognition.hpp"

#include "clipboard_core/clock.hpp"
#include "platform/bridge_client.hpp"

namespace platform {

namespace rules = platform_services::client_rules;

clipboard_core::Result<clipboard_core::OcrText> recognize_image(std::span<const std::uint8_t> png,
                                                                const std::optional<std::string>& language) {
  if (std::optional<std::string> stop = rules::recognize_precheck(png.size())) return clipboard_core::fail(*stop);
  nlohmann::json request = rules::recognize_request(png, language);
  Result<nlohmann::json> value = detail::exchange(request);
  // Wiped ahead of the error check, so a failed exchange does not leave the request with its image
  // behind.
  detail::wipe(request);
  if (!value) return value.error();
  auto result = rules::read_recognize_reply(*value, clipboard_core::system_clock().now_ms());
  detail::wipe(*value);
  return result;
}

clipboard_core::Result<std::vector<OcrLanguage>> ocr_languages() {
  Result<nlohmann::json> value = detail::exchange({{"operation", "ocrLanguages"}});
  if (!value) return value.error();
  return rules::read_languages_reply(*value);
}

}  // namespace platform
