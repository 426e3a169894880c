// Strict base64 codecs: the standard alphabet with "=" padding, and the URL-safe alphabet
// without padding. Decoders accept only the canonical form: no line breaks or other stray
// characters, correct padding, and zero bits in the unused low bits of the last character.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard_core/result.hpp"

namespace clipboard_core {

std::string base64_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace clipboard_core
