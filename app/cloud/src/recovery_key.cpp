#include "cloud/recovery_key.hpp"

#include "clipboard_core/base64.hpp"
#include "clipboard_core/unicode.hpp"

namespace cloud {

clipboard_core::Result<Key32> key_bytes(std::string_view key_text) {
  const std::string_view trimmed = clipboard_core::trim_white_space(key_text);
  if (trimmed.size() != 43) return clipboard_core::fail("恢复密钥格式不正确，应为 43 个字符");
  // Decoded straight into the key, so no copy of the bytes is left behind on any path. 43
  // URL-safe characters always carry 32 bytes; the length check stays for the day that changes.
  Key32 key;
  auto written = clipboard_core::base64url_decode_into(trimmed, key.mutable_bytes());
  if (!written) return clipboard_core::fail("恢复密钥格式不正确");
  if (*written != Key32::kSize) return clipboard_core::fail("恢复密钥长度不正确");
  return key;
}

}  // namespace cloud
