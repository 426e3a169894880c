// Sealed values: AES-256-GCM under the recovery key, with an AAD that names the environment,
// the account owner and what the value is for. The AAD never travels; the opening side rebuilds
// it. An envelope is the compact JSON {"v":1,"nonce":…,"ciphertext":…}, both texts standard
// base64 with padding, the ciphertext followed by its 16-byte tag.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "clipboard_core/result.hpp"
#include "cloud/random_source.hpp"
#include "cloud/wiping.hpp"

namespace cloud {

struct Envelope {
  std::uint64_t v = 1;
  std::string nonce;       // standard base64 of the 12-byte nonce
  std::string ciphertext;  // standard base64 of ciphertext and tag

  bool operator==(const Envelope&) const = default;
};

// A ciphertext text longer than this is refused before anything is decoded.
inline constexpr std::size_t kMaxCiphertextText = 134'217'728;

// Compact JSON, keys in the order v, nonce, ciphertext.
std::string write_envelope(const Envelope& envelope);

// "密文格式无效" for anything but one JSON object holding an unsigned integer "v" and the two
// texts; other keys are ignored, a key given twice is refused.
clipboard_core::Result<Envelope> parse_envelope(std::string_view text);

// The AAD of a sealed record: environment, ":", owner, ":", purpose.
std::string aad_text(std::string_view environment, std::string_view owner, std::string_view purpose);

// The envelope text of `plaintext`, with a fresh nonce from `random`.
clipboard_core::Result<std::string> seal(std::string_view key_text, std::span<const std::uint8_t> plaintext,
                                         std::string_view aad, const RandomSource& random = system_random);

// The plaintext of an envelope text. A wrong key, a wrong AAD and damaged data are one error:
// "恢复密钥不匹配或内容已损坏".
clipboard_core::Result<WipedBytes> open(std::string_view key_text, std::string_view envelope_text,
                                        std::string_view aad);

}  // namespace cloud
