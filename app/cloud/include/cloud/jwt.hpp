// The claims of the service's API tokens (JWTs), read to learn whose account a token opens.
// The signature is the service's to check; the program only refuses a token that names
// another account.
#pragma once

#include <string_view>

#include "clipboard_core/result.hpp"
#include "cloud/wiping_json.hpp"

namespace cloud {

// The payload of a JWT: the text between its first and second "." (to the end without a
// second), URL-safe base64 without padding, parsed as JSON. Without a ".": "登录凭证无效";
// otherwise the decoder's or the parser's error.
clipboard_core::Result<WipingJson> jwt_payload(std::string_view token);

// The token's payload names `owner` as its "sub".
bool jwt_subject_is(std::string_view token, std::string_view owner);

}  // namespace cloud
