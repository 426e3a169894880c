// One request to the pairing function clipboard_pairing_v2 and the reading of its reply, the
// anonymous bearer of devices without an account (one slot for the process, filled on demand,
// emptied by any 401 of the pairing function), and the grant request of a desktop that holds a
// temporary grant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard_core/result.hpp"
#include "cloud/config.hpp"
#include "cloud/http.hpp"
#include "cloud/pairing/signing.hpp"
#include "cloud/secrets.hpp"
#include "cloud/wiping.hpp"
#include "cloud/wiping_json.hpp"

namespace cloud::pairing {

inline constexpr std::string_view kPairingFunction = "/neondb/rest/v1/rpc/clipboard_pairing_v2";
inline constexpr std::size_t kPairReplyLimit = 2'097'152;
inline constexpr std::string_view kGrantPath = "/grant/data";

// The error of a grant the service reports unavailable, expired or revoked; told apart from
// every other error by its code (ErrorCode::kGrantExpired), which is_expired_temporary reads.
inline constexpr std::string_view kExpiredTemporary = "临时授权已到期或撤销，请重新扫码";
clipboard_core::Error expired_temporary();
bool is_expired_temporary(const clipboard_core::Error& error);

// The cached anonymous token, or a fresh one from the auth service (kept 3000 s).
clipboard_core::Result<WipedString> anonymous_token(Transport& client, const Config& config);
// Empties the slot (a 401 reply did; tests begin from an empty slot too).
void forget_anonymous_token();

// The POST of one signed request; `api_token` none: the anonymous token is the bearer.
// `key` travels as "p_key" (null when none).
clipboard_core::Result<HttpRequest> pair_request(Transport& client, const Config& config,
                                                 const std::optional<WipedString>& api_token,
                                                 const SignedRequest& signed_request,
                                                 const std::optional<std::string>& key);
clipboard_core::Result<HttpReply> pair_send(Transport& client, const Config& config,
                                            const std::optional<WipedString>& api_token,
                                            const SignedRequest& signed_request, const std::optional<std::string>& key);

// The reply's JSON, or the sentence of its refusal (the service's error codes mapped).
clipboard_core::Result<WipingJson> pair_response(const HttpReply& reply);

// The body of a grant request, compact, keys in the order action, channel, data, id, token.
WipedString grant_body(const TemporaryGrant& grant, std::string_view channel, std::string_view action,
                       const WipingJson& data);

}  // namespace cloud::pairing
