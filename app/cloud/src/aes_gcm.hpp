// AES-256-GCM through OpenSSL's EVP interface, with a 12-byte nonce and a 16-byte tag after the
// ciphertext. The key is installed first, apart from the nonce and the data, so callers can tell
// a key the cipher refuses from a later failure, in the order their errors are reported.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "cloud/wiping.hpp"

struct evp_cipher_ctx_st;

namespace cloud::detail {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// A nonce that is wiped when it goes, like every other input of the cipher.
struct Nonce {
  std::array<std::uint8_t, kNonceSize> bytes{};
  ~Nonce() { platform_services::wipe_bytes(bytes.data(), bytes.size()); }
};

class AesGcm {
 public:
  enum class Direction { kSeal, kOpen };

  AesGcm(Direction direction, const Key32& key);
  ~AesGcm();
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // False when the cipher refused the key (or could not be set up at all).
  bool key_accepted() const { return accepted_; }

  // Writes plaintext.size() + kTagSize bytes to `out`; false on any cipher failure.
  bool seal(std::span<const std::uint8_t, kNonceSize> nonce, std::string_view aad,
            std::span<const std::uint8_t> plaintext, std::uint8_t* out);

  // The plaintext, or false when the data is shorter than the tag or the tag does not verify.
  bool open(std::span<const std::uint8_t, kNonceSize> nonce, std::string_view aad, std::span<const std::uint8_t> sealed,
            WipedBytes& plaintext);

 private:
  struct ContextDeleter {
    void operator()(evp_cipher_ctx_st* context) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, ContextDeleter> context_;
  bool accepted_ = false;
};

}  // namespace cloud::detail
