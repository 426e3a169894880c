/*
 * Converts bytes to and from base64 in two alphabets, with one encoder and one decoding loop
 * shared by both. Encoding packs three bytes into a 24-bit number and reads it back as four 6-bit
 * alphabet indexes. Decoding reverses this through a 256-entry table built at compile time and
 * hands each byte to a callback, so the same loop can fill a growing vector or a caller's buffer.
 * Padding stays outside that loop: base64_decode strips it first, while the URL-safe functions
 * refuse it as a stray character.
 */
#include "clipboard_core/base64.hpp"

#include <array>

namespace clipboard_core {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four, which is exact with padding and an upper bound without: 4
  // bytes reserve 8 characters, of which the unpadded form uses 6.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = bytes[i] << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

// Decodes `text` (no padding characters in it) through `put`, one byte at a time. A trailing
// group of 2 or 3 characters carries 1 or 2 bytes; its unused low bits must be zero, so every
// byte string has one encoding only.
template <class Put>
Status decode_with(std::string_view text, const DecodeTable& table, Put put) {
  // A single leftover character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return fail("Invalid base64 length");
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    const std::int8_t value = table[static_cast<unsigned char>(text[i])];
    if (value < 0) return fail("Invalid base64 character at offset " + std::to_string(i));
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      put(static_cast<std::uint8_t>(bits >> 16));
      put(static_cast<std::uint8_t>(bits >> 8));
      put(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    // Two characters hold 12 bits, 8 of data and 4 unused: "QQ" gives 0x410 and so the byte 0x41,
    // while "QR" gives 0x411 and is refused.
    if (bits & 0x0F) return fail("Non-canonical base64 ending");
    put(static_cast<std::uint8_t>(bits >> 4));
  } else if (count == 3) {
    if (bits & 0x03) return fail("Non-canonical base64 ending");
    put(static_cast<std::uint8_t>(bits >> 10));
    put(static_cast<std::uint8_t>(bits >> 2));
  }
  bits = 0;
  return {};
}

std::size_t decoded_size(std::string_view text) { return text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1); }

Result<std::vector<std::uint8_t>> decode(std::string_view text, const DecodeTable& table) {
  std::vector<std::uint8_t> out;
  out.reserve(decoded_size(text));
  Status status = decode_with(text, table, [&](std::uint8_t byte) { out.push_back(byte); });
  if (!status) return status.error();
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Since the total is a multiple of four, stripping one or two "=" leaves a last group of 3 or 2
  // characters, so the padding must match: "QQ==" passes, "QQ=" fails here.
  if (text.size() % 4 != 0) return fail("Invalid base64 length");
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // "=" anywhere else (a third one, or inside the text) is caught as a stray character below.
  return decode(text.substr(0, text.size() - padding), kStandardTable);
}

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafeTable);
}

// Returns the number of bytes written. After a stray character, the bytes of earlier groups are
// already in `out`.
Result<std::size_t> base64url_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  // Must come before decoding, as the callback writes without a bounds check. A remainder of 1 is
  // let through so that decode_with reports the length error, before it writes anything.
  if (text.size() % 4 != 1 && decoded_size(text) > out.size()) return fail("Decoded base64 is too long");
  std::size_t written = 0;
  Status status = decode_with(text, kUrlSafeTable, [&](std::uint8_t byte) { out[written++] = byte; });
  if (!status) return status.error();
  return written;
}

}  // namespace clipboard_core
