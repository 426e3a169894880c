// How the cloud engine reads what the service answers: every reply with a byte limit, service
// errors turned into the user's sentences, and the session cookie picked from set-cookie values.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "clipboard_core/result.hpp"
#include "cloud/http.hpp"
#include "cloud/wiping.hpp"
#include "cloud/wiping_json.hpp"

namespace cloud {

inline constexpr std::size_t kReplyLimit = 1'048'576;
inline constexpr std::size_t kMetadataReplyLimit = 2'097'152;
inline constexpr std::size_t kSmallReplyLimit = 32'768;

inline constexpr std::string_view kReplyTooLarge = "云端响应超过限制";
inline constexpr std::string_view kInvalidReply = "云端返回了无效数据";
inline constexpr std::string_view kSyncUnreachable = "无法连接同步服务";
inline constexpr std::string_view kAuthUnreachable = "无法连接登录服务";
inline constexpr std::string_view kSessionExpired = "登录已过期，请重新登录";
inline constexpr std::string_view kNoApiToken = "登录未返回 API 令牌";

// The reply's JSON, or the sentence for an oversized body, a read failure (the client's own
// text), an unreadable 2xx body or a status outside 2xx.
clipboard_core::Result<WipingJson> response(const HttpReply& reply, std::size_t limit);

// The session cookie "name=value" that a reply sets: the last set-cookie value whose name ends
// with ".session_token", with a non-empty value, in visible text without line breaks.
std::optional<WipedString> session_cookie(const std::vector<WipedString>& set_cookies);

// A member of an object, or null when the value is not an object or has no such member.
const WipingJson* member(const WipingJson& value, std::string_view key);
// The member's text, or null when it is missing or not a text.
const WipedString* text_member(const WipingJson& value, std::string_view key);

}  // namespace cloud
