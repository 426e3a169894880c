// The P-256 public signing key of a pairing session's private scalar. The scalar is checked
// against the group order (1 <= d < n) before any point is made: OpenSSL's key import accepts
// d = 0 and d = n without deriving a point.
#pragma once

#include <string>

#include "clipboard_core/result.hpp"
#include "cloud/pairing/signing.hpp"

namespace cloud::pairing {

// URL-safe base64 without padding of the uncompressed point d·G (65 bytes), or
// kInvalidSigningSecret for a scalar outside [1, n).
clipboard_core::Result<std::string> signing_public_key(const SecretKey& scalar);

}  // namespace cloud::pairing
