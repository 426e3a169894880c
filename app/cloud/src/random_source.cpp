/*
 * Fills a caller's buffer with OpenSSL random bytes, refusing sizes that its int length cannot
 * express.
 */
#include "cloud/random_source.hpp"

#include <openssl/rand.h>

#include <limits>

namespace cloud {

bool system_random(std::span<std::uint8_t> out) {
  if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace cloud
