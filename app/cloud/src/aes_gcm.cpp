/*
 * Seals and opens byte buffers with AES-256-GCM on an OpenSSL context that each object owns. The
 * constructor fixes direction, nonce length and key, so seal and open only load a nonce before
 * they feed the associated data, then the data, and settle the tag last. GCM needs that order, and
 * any refused step ends the call with false.
 */
#include "aes_gcm.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

namespace cloud::detail {
namespace {

// EVP takes int lengths; large plaintexts go through in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

void AesGcm::ContextDeleter::operator()(evp_cipher_ctx_st* context) const { EVP_CIPHER_CTX_free(context); }

AesGcm::AesGcm(Direction direction, const Key32& key) : context_(EVP_CIPHER_CTX_new()) {
  if (!context_) return;
  const int encrypt = direction == Direction::kSeal ? 1 : 0;
  // The cipher has to be chosen before its nonce length can be set, and the key goes in last. Null
  // arguments leave earlier choices in place, and the first failing step leaves accepted_ false.
  accepted_ = EVP_CipherInit_ex(context_.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
              EVP_CipherInit_ex(context_.get(), nullptr, nullptr, key.bytes().data(), nullptr, encrypt) == 1;
}

AesGcm::~AesGcm() = default;

bool AesGcm::seal(std::span<const std::uint8_t, kNonceSize> nonce, std::string_view aad,
                  std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  if (!accepted_) return false;
  EVP_CIPHER_CTX* context = context_.get();
  int length = 0;
  if (EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  // A null output pointer marks the input as associated data, which is authenticated but not
  // encrypted.
  for (std::size_t at = 0; at < aad.size(); at += kPiece) {
    const auto piece = static_cast<int>(std::min(kPiece, aad.size() - at));
    if (EVP_EncryptUpdate(context, nullptr, &length, bytes_of(aad) + at, piece) != 1) return false;
  }
  std::size_t written = 0;
  // A plaintext of 2.5 GiB goes through as pieces of 1, 1 and 0.5 GiB.
  for (std::size_t at = 0; at < plaintext.size(); at += kPiece) {
    const auto piece = static_cast<int>(std::min(kPiece, plaintext.size() - at));
    if (EVP_EncryptUpdate(context, out + written, &length, plaintext.data() + at, piece) != 1) return false;
    written += static_cast<std::size_t>(length);
  }
  std::uint8_t rest[16];
  // GCM emits one byte per input byte and none at the end, so the tag lands right behind the
  // ciphertext.
  if (EVP_EncryptFinal_ex(context, rest, &length) != 1 || length != 0 || written != plaintext.size()) return false;
  return EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + written) == 1;
}

bool AesGcm::open(std::span<const std::uint8_t, kNonceSize> nonce, std::string_view aad,
                  std::span<const std::uint8_t> sealed, WipedBytes& plaintext) {
  // Without the size check the subtraction below would wrap. Exactly 16 bytes is valid: an empty
  // ciphertext with its tag.
  if (!accepted_ || sealed.size() < kTagSize) return false;
  EVP_CIPHER_CTX* context = context_.get();
  const std::size_t data_size = sealed.size() - kTagSize;
  int length = 0;
  if (EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  for (std::size_t at = 0; at < aad.size(); at += kPiece) {
    const auto piece = static_cast<int>(std::min(kPiece, aad.size() - at));
    if (EVP_DecryptUpdate(context, nullptr, &length, bytes_of(aad) + at, piece) != 1) return false;
  }
  // Decrypted bytes stay in this local buffer until the tag verifies, so a failed call leaves the
  // caller's plaintext untouched.
  WipedBytes out(data_size);
  std::size_t written = 0;
  for (std::size_t at = 0; at < data_size; at += kPiece) {
    const auto piece = static_cast<int>(std::min(kPiece, data_size - at));
    if (EVP_DecryptUpdate(context, out.data() + written, &length, sealed.data() + at, piece) != 1) return false;
    written += static_cast<std::size_t>(length);
  }
  // The tag is only read by OpenSSL; the cast is what its control interface asks for.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + data_size);
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) return false;
  // GCM produces no bytes at the end; the scratch block keeps OpenSSL off a null pointer when
  // the plaintext is empty.
  std::uint8_t rest[16];
  if (EVP_DecryptFinal_ex(context, rest, &length) != 1 || length != 0 || written != data_size) return false;
  plaintext = std::move(out);
  return true;
}

}  // namespace cloud::detail
