// The platform operations the commands need beyond the pasteboard, as requests over the bridge
// client: paste into the target, text recognition and its languages, the login item. They move
// to the bridge client once it offers them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clipboard_core/records.hpp"
#include "clipboard_core/result.hpp"
#include "platform_services/client_rules.hpp"

namespace commands::bridge {

clipboard_core::Status paste(const platform_services::client_rules::PasteTarget& target,
                             std::optional<std::uint32_t> expected);
clipboard_core::Result<clipboard_core::OcrText> recognize_image(const std::vector<std::uint8_t>& png,
                                                                const std::optional<std::string>& language);
clipboard_core::Result<std::vector<platform_services::client_rules::OcrLanguage>> ocr_languages();
clipboard_core::Result<bool> get_autostart();
clipboard_core::Status set_autostart(bool enabled);

}  // namespace commands::bridge
