// The recovery key: 32 random bytes, written as 43 characters of URL-safe base64 without
// padding. Every sealed value of the account is sealed with it.
#pragma once

#include <string_view>

#include "clipboard_core/result.hpp"
#include "cloud/wiping.hpp"

namespace cloud {

// The key bytes of a typed or stored key text; Unicode white space around it is ignored.
clipboard_core::Result<Key32> key_bytes(std::string_view key_text);

}  // namespace cloud
