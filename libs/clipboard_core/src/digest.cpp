/*
 * Hashes bytes with SHA-256 through OpenSSL, piece by piece with a Sha256 object or at once with
 * sha256. The constructor starts the digest, updates add bytes in call order, and finish closes
 * it, after which the object must not be used for more.
 */
#include "clipboard_core/digest.hpp"

#include <new>

#include <openssl/evp.h>

namespace clipboard_core {

// EVP calls fail only when OpenSSL cannot allocate; that is reported like any allocation failure.
struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  // context_ already owns the OpenSSL context, so throwing here still frees it.
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() = default;

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty span may hold a null pointer; skipping it leaves the digest unchanged.
  if (!bytes.empty() && EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
  return *this;
}

Sha256& Sha256::update(std::string_view bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1 || length != digest.size()) {
    throw std::bad_alloc();
  }
  return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) { return Sha256().update(bytes).finish(); }

Sha256Digest sha256(std::string_view bytes) { return Sha256().update(bytes).finish(); }

}  // namespace clipboard_core
