// Random identities from OpenSSL's random source.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "clipboard_core/result.hpp"

namespace clipboard_core {

// Fills `out` from OpenSSL's CSPRNG (RAND_bytes). Fails only when the generator cannot seed.
Status fill_random(std::span<std::uint8_t> out);

// A new random UUID version 4 in lower-case hyphenated form (36 characters). Falls back to the
// kernel's random source when OpenSSL's generator fails, so a record always gets an identity.
std::string new_uuid_v4();

// True for lower-case hyphenated UUID text (8-4-4-4-12 hexadecimal digits), any version.
bool is_uuid_text(std::string_view text);

}  // namespace clipboard_core
