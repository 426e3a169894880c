/*
 * Holds the decisions around calls to the system services as functions without stored state:
 * account names, checks before a request, JSON requests, and the reading of replies. Prechecks
 * return a sentence for the user, or nothing when the request may go ahead. Replies are checked
 * for shape and range before their values are used. What a bad reply leads to differs by call: an
 * error, an empty target or a fallback value. Only the two functions that take the data directory
 * touch the file system.
 */
#include "platform_services/client_rules.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "clipboard_core/base64.hpp"
#include "clipboard_core/digest.hpp"
#include "clipboard_core/hex.hpp"

namespace platform_services::client_rules {
namespace {

constexpr std::string_view kMalformedReply = "系统响应格式错误";

std::string with_code(std::string_view before, std::int32_t code, std::string_view after) {
  std::string text(before);
  text += std::to_string(code);
  text += after;
  return text;
}

// Adds a slash only where one is missing, so "/data" and "/data/" lead to the same file.
std::string join_path(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

// The path must already be canonical: two spellings of one directory hash to different accounts
// and would lead to different keys. The account is the prefix followed by the SHA-256 digest in
// hex.
std::string database_account_for(std::string_view canonical_path) {
  std::string account(kDatabaseAccountPrefix);
  account += clipboard_core::to_hex(clipboard_core::sha256(canonical_path));
  return account;
}

Result<std::string> database_account(const std::string& data_dir) {
  // realpath resolves links and relative parts, and fails unless the directory exists, so the
  // directory has to be created first. It allocates the result, which is freed below after
  // copying.
  char* resolved = ::realpath(data_dir.c_str(), nullptr);
  if (resolved == nullptr) return clipboard_core::fail(std::strerror(errno));
  std::string canonical(resolved);
  std::free(resolved);
  return database_account_for(canonical);
}

bool database_exists(const std::string& data_dir) {
  struct stat info {};
  if (::stat(join_path(data_dir, kDatabaseFileName).c_str(), &info) == 0) return true;
  // Only a definite absence counts as no database. Other errors, such as a denied permission, give
  // true, so that a database which cannot be seen is not taken for a new installation.
  return !(errno == ENOENT || errno == ENOTDIR);
}

std::string database_key_sentence(std::int32_t code) {
  // This code means that the database exists without its key, so it gets its own sentence instead
  // of the advice to unlock the keyring.
  if (code == 1) return "已有数据库缺少对应的密钥环密钥，已拒绝创建替代密钥";
  return with_code("无法访问系统密钥环（状态 ", code, "），请解锁密钥环后重试");
}

std::string wrapping_key_sentence(std::int32_t code) {
  return with_code("无法读取云端会话的系统密钥环密钥（状态 ", code, "），未覆盖原会话");
}

// The target is checked before the clipboard sequence, so when both are missing the user reads
// about the target.
std::optional<std::string> paste_precheck(const PasteTarget& target, std::optional<std::uint32_t> expected) {
  if (!target.usable()) return std::string("无法确定原应用，请手动按 Ctrl+V 粘贴");
  if (!expected) return std::string("剪贴板已变化，请重新选择记录");
  return std::nullopt;
}

nlohmann::json paste_request(const PasteTarget& target, std::uint32_t expected) {
  return nlohmann::json{
      {"launched", target.launched}, {"operation", "paste"}, {"pid", target.pid}, {"sequence", expected}};
}

// Anything malformed yields a default PasteTarget instead of an error. A null pointer is accepted
// and treated the same way.
PasteTarget read_target_reply(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return {};
  auto pid = value->find("pid");
  auto launched = value->find("launched");
  if (pid == value->end() || launched == value->end() || !launched->is_number()) return {};
  // An integer token within the signed 32-bit range.
  std::int64_t number = 0;
  // Unsigned values come first because is_number_integer is true for them as well. Read as a
  // signed number, 18446744073709551615 would turn into -1 and pass the range check below.
  if (pid->is_number_unsigned()) {
    std::uint64_t u = pid->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return {};
    number = static_cast<std::int64_t>(u);
  } else if (pid->is_number_integer()) {
    number = pid->get<std::int64_t>();
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
      return {};
    }
  } else {
    // Floating-point tokens end here, so a pid of 12.0 is refused although its value is whole.
    return {};
  }
  return PasteTarget{static_cast<std::int32_t>(number), launched->get<double>()};
}

// A failed query counts as true; only a successful reply can say false.
bool read_foreground_reply(const Result<bool>& reply) { return reply ? *reply : true; }

std::optional<std::string> recognize_precheck(std::size_t png_size) {
  if (png_size > kMaxRecognitionImageBytes) return std::string("OCR 图片超过大小限制");
  return std::nullopt;
}

nlohmann::json recognize_request(std::span<const std::uint8_t> png, const std::optional<std::string>& language) {
  nlohmann::json request{{"operation", "recognize"}, {"png", clipboard_core::base64_encode(png)}};
  if (language && !language->empty()) {
    request["language"] = *language;
  } else {
    // The key is sent in both cases, with null for a missing or empty language, so the request
    // keeps one shape.
    request["language"] = nullptr;
  }
  return request;
}

Result<clipboard_core::OcrText> read_recognize_reply(const nlohmann::json& value, std::int64_t recognized_at) {
  if (!value.is_object()) return clipboard_core::fail(std::string(kMalformedReply));
  auto text = value.find("text");
  auto language = value.find("language");
  if (text == value.end() || language == value.end() || !text->is_string() || !language->is_string()) {
    return clipboard_core::fail(std::string(kMalformedReply));
  }
  const auto& recognized = text->get_ref<const std::string&>();
  // The limit applies to bytes, not characters, and a text of exactly the limit is still accepted.
  if (recognized.size() > kMaxRecognizedTextBytes) return clipboard_core::fail("OCR 结果超过文字大小限制");
  return clipboard_core::OcrText{kRecognitionEngineVersion, recognized, language->get<std::string>(), recognized_at};
}

Result<std::vector<OcrLanguage>> read_languages_reply(const nlohmann::json& value) {
  if (!value.is_array()) return clipboard_core::fail(std::string(kMalformedReply));
  std::vector<OcrLanguage> languages;
  languages.reserve(value.size());
  for (const auto& entry : value) {
    // One entry that is not a string rejects the whole list, so no partial list is returned.
    if (!entry.is_string()) return clipboard_core::fail(std::string(kMalformedReply));
    // The reply has one string per language, which fills both fields.
    languages.push_back({entry.get<std::string>(), entry.get<std::string>()});
  }
  return languages;
}

std::string read_device_reply(const Result<std::string>& reply) {
  return reply ? *reply : std::string(kFallbackDeviceName);
}

}  // namespace platform_services::client_rules
