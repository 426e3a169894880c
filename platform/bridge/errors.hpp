// The platform layer's error kinds and the reply texts they become.
// Every error is rendered once, when raised, into the sentence the "error" reply carries.
#pragma once

#include <string>
#include <string_view>

#include "clipboard_core/result.hpp"
#include "platform_services/outcome.hpp"

namespace bridge {

using clipboard_core::Error;

inline constexpr std::string_view kErrorDomain = "QuillNestPlatform";
inline constexpr std::string_view kFailurePrefix = "系统操作失败：";

// displayLost: the display went away, so no copy can be seen any more until the program starts
// again; its reply is the sentence the capture status shows.
enum class ClipboardError { unsupportedContent, writeFailed, invalidImage, displayLost };
// The services raise these kinds; their sentences are written here, once.
using PasteError = platform_services::PasteError;
using LoginItemError = platform_services::LoginItemError;

// Codes of system errors raised by this layer itself under kErrorDomain.
enum class SystemCode {
  invalidParameter = 1,
  invalidJson = 2,
  displayUnavailable = 3,
  transferTimedOut = 5,
  transferFailed = 6,
  systemInfoUnavailable = 7,
};

Error error(ClipboardError kind);
Error error(PasteError kind);
Error error(LoginItemError kind);
Error ocr_unsupported_language(std::string_view tag);
Error ocr_invalid_image();
// A failure of the platform services, as the reply sentence of its kind.
Error error(const platform_services::Failure& failure);

// A system error object: domain, code and its localized description.
Error system_error(std::string_view domain, long code, std::string_view description);
Error system_error(SystemCode code, std::string_view description);
Error parameter_error(std::string_view key);

}  // namespace bridge
