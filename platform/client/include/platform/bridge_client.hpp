// The back end's side of the platform bridge: one JSON request in, one typed value or one
// user-facing sentence out. The platform layer's reply is always released (and zero-filled)
// through qn_mac_free, exactly once, whatever happens.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "clipboard_core/result.hpp"

namespace platform {

using clipboard_core::Result;

inline constexpr std::size_t kMaxRequestBytes = 67'108'864;

inline constexpr const char* kRequestTooLarge = "系统请求超过大小限制";
inline constexpr const char* kNoReply = "系统接口未返回结果";
inline constexpr const char* kMissingValue = "系统响应缺少结果";
inline constexpr const char* kMalformedReply = "系统响应格式错误";

// Sends `request` (an object with "operation") and converts the reply's "value" to T:
// std::string (a JSON string), bool (true/false) or std::uint32_t (an integer 0..4294967295).
// An "error" text in the reply is returned unchanged as the error's message.
template <class T>
Result<T> call(const nlohmann::json& request);

extern template Result<std::string> call<std::string>(const nlohmann::json&);
extern template Result<bool> call<bool>(const nlohmann::json&);
extern template Result<std::uint32_t> call<std::uint32_t>(const nlohmann::json&);

namespace detail {
// The steps every client shares up to the reply's "value": serialise, size check, call,
// parse, "error" and missing-"value" checks. A repeated key anywhere in the reply is a
// malformed reply.
Result<nlohmann::json> exchange(const nlohmann::json& request);
// Zero-fills every string inside `value`.
void wipe(nlohmann::json& value);
}  // namespace detail

}  // namespace platform
