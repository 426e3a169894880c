/*
 * Computes a keyed token over a label and three text parts: HMAC with SHA-256 through OpenSSL's
 * EVP_MAC calls, returned as 64 lower-case hex digits. The form without a label passes a build
 * constant and hands over to the other. The calls must run in the order init, updates, final, and
 * a failure in any of them throws.
 */
#include "clipboard_core/content_token.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <new>

#include "clipboard_core/hex.hpp"
#include "quill_nest/build_constants.hpp"

namespace clipboard_core::sync {
namespace {

// Frees both OpenSSL objects through unique_ptr, so a throw midway leaks neither.
struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

void update(EVP_MAC_CTX* context, std::string_view bytes) {
  if (EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
    throw std::bad_alloc();
  }
}

}  // namespace

std::string content_token(std::span<const std::uint8_t> key, std::string_view first, std::string_view second,
                          std::string_view third) {
  return content_token(quill_nest::build::kDedupLabel, key, first, second, third);
}

std::string content_token(std::string_view label, std::span<const std::uint8_t> key, std::string_view first,
                          std::string_view second, std::string_view third) {
  // HMAC over fixed inputs fails only when OpenSSL cannot allocate; like any allocation failure
  // that is std::bad_alloc, since the token itself cannot fail.
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) throw std::bad_alloc();
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> context(EVP_MAC_CTX_new(mac.get()));
  if (!context) throw std::bad_alloc();
  char digest_name[] = "SHA256";
  // The parameter keeps a pointer to digest_name, which must therefore live until init has run.
  // Length 0 lets OpenSSL measure the string itself.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  // A zero-length key is still a key: HMAC pads it like any other.
  static constexpr unsigned char kNoKey = 0;
  if (EVP_MAC_init(context.get(), key.empty() ? &kNoKey : key.data(), key.size(), params) != 1) {
    throw std::bad_alloc();
  }
  // A zero byte between parts keeps "ab", "c" apart from "a", "bc", given parts without zero bytes
  // of their own. The explicit length is needed, since the literal alone would give an empty view.
  static constexpr std::string_view kZero("\0", 1);
  update(context.get(), label);
  update(context.get(), kZero);
  update(context.get(), first);
  update(context.get(), kZero);
  update(context.get(), second);
  update(context.get(), kZero);
  update(context.get(), third);
  std::array<std::uint8_t, 32> out{};
  std::size_t length = 0;
  if (EVP_MAC_final(context.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
    throw std::bad_alloc();
  }
  return to_hex(out);
}

}  // namespace clipboard_core::sync
