/*
 * Overwrites secret bytes through OPENSSL_cleanse, which an optimizer does not drop as it may a
 * plain memset.
 */
#include "platform_services/secret.hpp"

#include <openssl/crypto.h>

namespace platform_services {

void wipe_bytes(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this test a self-move would wipe the very bytes it should keep.
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

}  // namespace platform_services
