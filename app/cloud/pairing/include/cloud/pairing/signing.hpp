// Signed requests to the pairing function: the request key derived from a session's signing
// secret, the canonical text, its MAC and a fresh nonce. Every request the back end signs (a
// grant request, a part read under a grant, install's state read) goes through sign().
// Key bytes live in fixed buffers that are cleansed on every path; neither they nor the MAC
// input ever reach an error text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "clipboard_core/result.hpp"
#include "cloud/random_source.hpp"
#include "cloud/wiping.hpp"

namespace cloud::pairing {

inline constexpr std::string_view kInvalidSigningSecret = "设备授权凭证无效";
inline constexpr std::string_view kNoRandom = "随机数不可用";

// The labels and environment a signature is bound to; the build's by default, fixed test
// values in the vectors.
struct SigningLabels {
  std::string_view request_label;  // 26 printable ASCII characters, no '"' or '\'
  std::string_view rpc_key_label;  // the same
  std::string_view environment;
};
SigningLabels build_signing_labels(std::string_view environment);

// 32 key bytes, cleansed when dropped.
class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey();
  SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}
  SecretKey& operator=(const SecretKey& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  std::span<std::uint8_t, 32> bytes() { return bytes_; }
  std::span<const std::uint8_t, 32> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// The 32-byte private scalar of a signing secret (URL-safe base64 without padding): the
// decoder's own error, or kInvalidSigningSecret for another length.
clipboard_core::Result<SecretKey> decode_signing_secret(std::string_view secret);

// SHA-256(rpc-key label ‖ 0x00 ‖ secret bytes).
clipboard_core::Result<SecretKey> request_key(std::string_view secret, std::string_view rpc_key_label);
clipboard_core::Result<SecretKey> request_key(std::string_view secret);  // the build's label

// The JSON array [label, environment, path, time, nonce, hex SHA-256 of raw], compact.
std::string canonical_text(std::string_view request_label, std::string_view environment, std::string_view path,
                           std::int64_t time, std::string_view nonce, std::string_view raw);

// URL-safe base64 of HMAC-SHA-256 under `key` over `canonical`.
std::string request_mac(const SecretKey& key, std::string_view canonical);

// URL-safe base64 of 32 fresh random bytes, or kNoRandom.
clipboard_core::Result<std::string> new_nonce(const RandomSource& random = system_random);

struct SignedRequest {
  std::string path;
  WipedString raw;
  std::int64_t time = 0;
  std::string nonce;
  std::string mac;
};

// Signs `raw` for `path` at `time` with the signing secret's request key.
clipboard_core::Result<SignedRequest> sign(const SigningLabels& labels, std::string_view path, WipedString raw,
                                           std::int64_t time, std::string_view signing_secret,
                                           const RandomSource& random = system_random);

// Constant-time equality of two texts of the same length (different lengths: false).
bool same_text(std::string_view a, std::string_view b);

}  // namespace cloud::pairing
