/*
 * Converts bytes to base64 and back in two alphabets: the standard one, written with padding, and
 * the URL-safe one, written without. Encoding sizes the output with encoded_length and then fills
 * it in encode_into. Decoding looks characters up in a reverse table built at compile time and
 * ends in decode_into, which takes text without padding. The public functions at the end choose
 * alphabet and padding and do what the shared code leaves to its caller: taking off "=" and making
 * sure the buffer is large enough.
 */
#include "clipboard_core/base64.hpp"

#include <array>

namespace clipboard_core {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each full 3 bytes give 4 characters. A rest of 1 or 2 bytes gives 4 more with padding, or 2 or 3
// without, so 5 bytes make 8 characters padded and 7 unpadded.
std::size_t encoded_length(std::size_t count, bool pad) {
  const std::size_t rest = count % 3;
  return count / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

// `p` must have room for encoded_length(bytes.size(), pad) characters; no terminating zero is
// written.
void encode_into(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad, char* p) {
  const std::size_t full = bytes.size() / 3;
  const std::size_t rest = bytes.size() - full * 3;
  const std::uint8_t* in = bytes.data();
  for (std::size_t i = 0; i < full; ++i, in += 3, p += 4) {
    // Three bytes become 24 bits, cut into four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46, which
    // is "TWFu".
    const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    p[0] = alphabet[(n >> 18) & 63];
    p[1] = alphabet[(n >> 12) & 63];
    p[2] = alphabet[(n >> 6) & 63];
    p[3] = alphabet[n & 63];
  }
  if (rest == 1) {
    // One byte fills the first index and the top two bits of the second; the other four stay zero,
    // as decode_into demands. 4D gives "TQ", or "TQ==" padded.
    const std::uint32_t n = std::uint32_t{in[0]} << 16;
    p[0] = alphabet[(n >> 18) & 63];
    p[1] = alphabet[(n >> 12) & 63];
    if (pad) p[2] = p[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8);
    p[0] = alphabet[(n >> 18) & 63];
    p[1] = alphabet[(n >> 12) & 63];
    p[2] = alphabet[(n >> 6) & 63];
    if (pad) p[3] = '=';
  }
}

// Writes into a buffer sized up front: these texts reach tens of megabytes (whole images).
std::string encode(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
  std::string out(encoded_length(bytes.size(), pad), '\0');
  encode_into(bytes, alphabet, pad, out.data());
  return out;
}

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable table{};
  // Zero is the valid value of "A", so every entry must become -1 before the alphabet is filled
  // in.
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

// Decodes `text` (no padding characters in it) into `out`, which has room for
// decoded_size(text) bytes, and gives the number written. A trailing group of 2 or 3 characters
// carries 1 or 2 bytes; its unused low bits must be zero, so every byte string has one encoding
// only. On failure the bytes already written stay in `out`, for its owner to wipe or drop.
Result<std::size_t> decode_into(std::string_view text, const DecodeTable& table, std::uint8_t* out) {
  // A single left-over character carries 6 bits, less than a byte, so no encoding has a length of
  // 4n + 1.
  if (text.size() % 4 == 1) return fail("Invalid base64 length");
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  std::uint8_t* p = out;
  for (std::size_t g = 0; g < groups; ++g, in += 4, p += 3) {
    const std::int32_t a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    // Entries are widened with their sign, so a -1 among the four makes the OR negative. One test
    // covers the group, and the inner loop runs only to find the first bad offset.
    if ((a | b | c | d) < 0) {
      for (std::size_t k = 0; k < 4; ++k) {
        if (table[in[k]] < 0) return fail("Invalid base64 character at offset " + std::to_string(g * 4 + k));
      }
    }
    const auto n = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    p[0] = static_cast<std::uint8_t>(n >> 16);
    p[1] = static_cast<std::uint8_t>(n >> 8);
    p[2] = static_cast<std::uint8_t>(n);
  }
  const std::size_t count = text.size() % 4;
  std::uint32_t bits = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::int8_t value = table[in[k]];
    if (value < 0) return fail("Invalid base64 character at offset " + std::to_string(groups * 4 + k));
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
  }
  if (count == 2) {
    // Of 12 bits the upper 8 are the byte: "TQ" gives 0x4D0 and so 4D, while "TR" gives 0x4D1 and
    // fails.
    if (bits & 0x0F) return fail("Non-canonical base64 ending");
    *p++ = static_cast<std::uint8_t>(bits >> 4);
  } else if (count == 3) {
    if (bits & 0x03) return fail("Non-canonical base64 ending");
    *p++ = static_cast<std::uint8_t>(bits >> 10);
    *p++ = static_cast<std::uint8_t>(bits >> 2);
  }
  return static_cast<std::size_t>(p - out);
}

// A remainder of 2 or 3 characters adds 1 or 2 bytes, so 7 characters give 5. Callers reject a
// remainder of 1 first.
std::size_t decoded_size(std::string_view text) {
  return text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
}

Result<std::vector<std::uint8_t>> decode(std::string_view text, const DecodeTable& table) {
  // Checked here as well as in decode_into, so that an impossible length fails before the buffer
  // is allocated.
  if (text.size() % 4 == 1) return fail("Invalid base64 length");
  std::vector<std::uint8_t> out(decoded_size(text));
  auto written = decode_into(text, table, out.data());
  if (!written) return written.error();
  return out;
}

}  // namespace

std::size_t base64_encoded_length(std::size_t byte_count) { return encoded_length(byte_count, true); }

void base64_encode_into(std::span<const std::uint8_t> bytes, char* out) { encode_into(bytes, kStandard, true, out); }

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Invalid base64 length");
  // "TQ==" leaves "TQ". "====" leaves "==", which then fails at offset 0. Empty text gives an
  // empty result.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // "=" anywhere else (a third one, or inside the text) is caught as a stray character below.
  return decode(text.substr(0, text.size() - padding), kStandardTable);
}

// Takes unpadded text only: "=" is not in this table, so "TQ==" fails at offset 2.
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) { return decode(text, kUrlSafeTable); }

Result<std::size_t> base64url_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 4 == 1) return fail("Invalid base64 length");
  // Tested before anything is written, so a refused length leaves `out` untouched. `out` may be
  // larger than needed; the result tells how many bytes were filled.
  if (decoded_size(text) > out.size()) return fail(ErrorCode::kTooLong, "Decoded base64 is too long");
  return decode_into(text, kUrlSafeTable, out.data());
}

}  // namespace clipboard_core
