// Text recognition in images by the platform layer. Recognitions may take long: call them from
// a worker, never from the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clipboard_core/records.hpp"
#include "clipboard_core/result.hpp"
#include "platform_services/client_rules.hpp"

namespace platform {

using OcrLanguage = platform_services::client_rules::OcrLanguage;

// The text in `png` (up to 32 MiB) for a tag of ocr_languages(), or automatic when there is
// none or it is empty; stamped with the current engine version, the language answered (the
// tag, or "auto") and the current time.
clipboard_core::Result<clipboard_core::OcrText> recognize_image(std::span<const std::uint8_t> png,
                                                                const std::optional<std::string>& language);

// The tags recognition can be asked for, each with itself as its name.
clipboard_core::Result<std::vector<OcrLanguage>> ocr_languages();

}  // namespace platform
