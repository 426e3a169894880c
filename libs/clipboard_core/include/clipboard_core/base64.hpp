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
// The same text written to `out`, which has room for base64_encoded_length(bytes.size())
// characters (no terminator), for a writer that places a large value straight where it goes.
std::size_t base64_encoded_length(std::size_t byte_count);
void base64_encode_into(std::span<const std::uint8_t> bytes, char* out);
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// Decodes into `out` and gives the number of bytes written; fails as base64url_decode does, and
// with "Decoded base64 is too long" when `out` is too small. For key material, which must land
// only in a buffer that its owner wipes, also when decoding fails half-way.
Result<std::size_t> base64url_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace clipboard_core
