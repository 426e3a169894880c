// The back end's own rules around the platform services: which keychain account a data
// directory uses, the sentences the user reads for each keychain code, and the checks and
// reply readings that the client functions do before and after their bridge requests.
// Pure logic (apart from resolving a path and checking a file), shared by the client module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clipboard_core/records.hpp"
#include "clipboard_core/result.hpp"

namespace platform_services::client_rules {

using clipboard_core::Result;

inline constexpr std::string_view kDatabaseFileName = "history.sqlite3";
inline constexpr std::string_view kDatabaseAccountPrefix = "directory-v1-";
inline constexpr std::string_view kSyncWrappingAccount = "sync-session-wrapping-v1";
inline constexpr std::size_t kMaxRecognitionImageBytes = 33'554'432;
inline constexpr std::size_t kMaxRecognizedTextBytes = 1'048'576;
inline constexpr std::uint32_t kRecognitionEngineVersion = 2;
inline constexpr std::string_view kAutomaticLanguage = "auto";

// --- Keychain ---------------------------------------------------------------------------

// "directory-v1-" and the lower-case hex SHA-256 of the canonical path's bytes.
std::string database_account_for(std::string_view canonical_path);
// The account of a data directory reached by any path (symbolic links resolved); fails with
// the operating system's error text when the path cannot be resolved.
Result<std::string> database_account(const std::string& data_dir);
// Whether "history.sqlite3" in `data_dir` exists (links followed). Fails closed: only "no
// such file" and "not a directory" mean absent; any other error counts as present, so a key
// is never created for a database that is there but unreadable.
bool database_exists(const std::string& data_dir);

// The sentence of a failed database-key load (`code` is not 0).
std::string database_key_sentence(std::int32_t code);
// The sentence of a failed session-wrapping-key load (`code` is not 0).
std::string wrapping_key_sentence(std::int32_t code);

// --- Paste --------------------------------------------------------------------------------

// The application to paste into, as the back end keeps it; (0, 0.0) is the empty target.
struct PasteTarget {
  std::int32_t pid = 0;
  double launched = 0.0;
  bool usable() const { return pid > 0 && launched > 0; }
  bool operator==(const PasteTarget&) const = default;
};

// The sentence that stops a paste before any request, if one does.
std::optional<std::string> paste_precheck(const PasteTarget& target, std::optional<std::uint32_t> expected);
// {"launched", "operation": "paste", "pid", "sequence"}.
nlohmann::json paste_request(const PasteTarget& target, std::uint32_t expected);
// The "target" reply's value (or nothing when the call failed) as a target: the empty one for
// null, for any failure and for a value of the wrong shape.
PasteTarget read_target_reply(const nlohmann::json* value);
// The "foreground" reply's boolean, or true when the call failed (the panel then stays).
bool read_foreground_reply(const Result<bool>& reply);

// --- Recognition --------------------------------------------------------------------------

// "OCR 图片超过大小限制" for an image over 32 MiB; nothing otherwise.
std::optional<std::string> recognize_precheck(std::size_t png_size);
// {"language": tag or null, "operation": "recognize", "png": base64}. An empty tag is sent as
// null (automatic), so a forced recognition without a language does not fail on "".
nlohmann::json recognize_request(std::span<const std::uint8_t> png, const std::optional<std::string>& language);
// The "recognize" reply's value as the stored result, stamped with the engine version and
// `recognized_at`; "系统响应格式错误" for another shape, "OCR 结果超过文字大小限制" for text
// over 1 MiB.
Result<clipboard_core::OcrText> read_recognize_reply(const nlohmann::json& value, std::int64_t recognized_at);

struct OcrLanguage {
  std::string tag;
  std::string name;  // the tag itself: there is no display name
  bool operator==(const OcrLanguage&) const = default;
};
// The "ocrLanguages" reply's value; "系统响应格式错误" unless it is an array of strings.
Result<std::vector<OcrLanguage>> read_languages_reply(const nlohmann::json& value);

// --- Device -------------------------------------------------------------------------------

inline constexpr std::string_view kFallbackDeviceName = "这台电脑";
// The "device" reply's text, or the fallback name when the call failed.
std::string read_device_reply(const Result<std::string>& reply);

}  // namespace platform_services::client_rules
