/*
 * Fills buffers from OpenSSL and makes and checks UUID text. new_uuid_v4 draws its 16 bytes
 * through fill_random, sets the version and variant bits and formats the hex; is_uuid_text checks
 * length, dash places and digits, but not version or variant.
 */
#include "clipboard_core/random.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <random>

#include <openssl/rand.h>

#include "clipboard_core/hex.hpp"

namespace clipboard_core {

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int count, so a larger span is filled in several calls.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      return fail("The system random generator is unavailable");
    }
    done += chunk;
  }
  return {};
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (!fill_random(bytes)) {
    std::random_device device;  // getrandom(2) on Linux
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      // Each draw supplies four bytes, lowest byte first.
      const unsigned int value = device();
      for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
    }
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = to_hex(bytes);
  // Cuts the 32 digits into groups of 8-4-4-4-12.
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && !is_lower_hex(text.substr(i, 1), 1)) return false;
  }
  return true;
}

}  // namespace clipboard_core
