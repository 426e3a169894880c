/*
 * Signs pairing requests with a key derived from the signing secret. sign draws a nonce, derives
 * the key with request_key, writes the request fields as one canonical JSON array and stores the
 * HMAC of that text beside the fields it covers. Both sides must produce the canonical text byte
 * for byte, so a change in its order, escaping or spacing changes the MAC. Buffers that held key
 * material are cleansed after use.
 */
#include "cloud/pairing/signing.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "clipboard_core/base64.hpp"
#include "clipboard_core/digest.hpp"
#include "clipboard_core/hex.hpp"
#include "quill_nest/build_constants.hpp"

namespace cloud::pairing {
namespace {

using clipboard_core::fail;

// A JSON string as the canonical text writes it: quotes, backslashes and control characters
// escaped, everything else as it stands.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset before the end of an object's life may be
// optimised away.
SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

SigningLabels build_signing_labels(std::string_view environment) {
  return {quill_nest::build::kRequestLabel, quill_nest::build::kRpcKeyLabel, environment};
}

clipboard_core::Result<SecretKey> decode_signing_secret(std::string_view secret) {
  // Room for a longer text too, so that a wrong length is told apart from a decoding error.
  std::array<std::uint8_t, 64> decoded{};
  auto length = clipboard_core::base64url_decode_into(secret, decoded);
  SecretKey out;
  bool ok = length && *length == out.bytes().size();
  // Copied only when the length is exact. The scratch buffer is cleansed right after, before any
  // of the returns below.
  if (ok) std::copy_n(decoded.begin(), out.bytes().size(), out.bytes().begin());
  OPENSSL_cleanse(decoded.data(), decoded.size());
  if (!length) {
    // A text too long even for the spare room decodes to more than 32 bytes.
    if (length.code() == clipboard_core::ErrorCode::kTooLong) return fail(std::string(kInvalidSigningSecret));
    return length.error();
  }
  if (!ok) return fail(std::string(kInvalidSigningSecret));
  return out;
}

clipboard_core::Result<SecretKey> request_key(std::string_view secret, std::string_view rpc_key_label) {
  auto scalar = decode_signing_secret(secret);
  if (!scalar) return scalar.error();
  clipboard_core::Sha256 hash;
  const std::uint8_t zero = 0;
  // The key is SHA-256 over the label, one zero byte and the scalar. The zero byte marks where the
  // label ends, so the boundary cannot shift between the two parts.
  hash.update(rpc_key_label).update(std::span<const std::uint8_t>(&zero, 1)).update(scalar->bytes());
  auto digest = hash.finish();
  SecretKey key;
  std::copy(digest.begin(), digest.end(), key.bytes().begin());
  OPENSSL_cleanse(digest.data(), digest.size());
  return key;
}

clipboard_core::Result<SecretKey> request_key(std::string_view secret) {
  return request_key(secret, quill_nest::build::kRpcKeyLabel);
}

// With label L, environment E, path P, time 1700 and nonce N the result is
// ["L","E","P",1700,"N","..."], where the last item is the SHA-256 of raw as hex. The time is a
// bare number and there are no spaces.
std::string canonical_text(std::string_view request_label, std::string_view environment, std::string_view path,
                           std::int64_t time, std::string_view nonce, std::string_view raw) {
  std::string out = "[";
  append_json_string(out, request_label);
  out += ',';
  append_json_string(out, environment);
  out += ',';
  append_json_string(out, path);
  out += ',';
  out += std::to_string(time);
  out += ',';
  append_json_string(out, nonce);
  out += ',';
  append_json_string(out, clipboard_core::to_hex(clipboard_core::sha256(raw)));
  out += ']';
  return out;
}

std::string request_mac(const SecretKey& key, std::string_view canonical) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.bytes().data(), static_cast<int>(key.bytes().size()),
       reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), mac.data(), &length);
  // HMAC sets length to 32 for SHA-256, so the unused rest of the larger buffer is not encoded.
  std::string out = clipboard_core::base64url_encode(std::span<const std::uint8_t>(mac.data(), length));
  OPENSSL_cleanse(mac.data(), mac.size());
  return out;
}

clipboard_core::Result<std::string> new_nonce(const RandomSource& random) {
  std::array<std::uint8_t, 32> bytes{};
  if (!random(bytes)) return fail(std::string(kNoRandom));
  return clipboard_core::base64url_encode(bytes);
}

clipboard_core::Result<SignedRequest> sign(const SigningLabels& labels, std::string_view path, WipedString raw,
                                           std::int64_t time, std::string_view signing_secret,
                                           const RandomSource& random) {
  auto nonce = new_nonce(random);
  if (!nonce) return nonce.error();
  auto key = request_key(signing_secret, labels.rpc_key_label);
  if (!key) return key.error();
  SignedRequest out;
  out.path = std::string(path);
  out.time = time;
  out.nonce = std::move(*nonce);
  // The MAC reads raw and the nonce already stored in out, so raw may be moved only after this.
  out.mac = request_mac(*key, canonical_text(labels.request_label, labels.environment, path, time, out.nonce,
                                             std::string_view(raw.data(), raw.size())));
  out.raw = std::move(raw);
  return out;
}

bool same_text(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the texts differ. It needs equal lengths, so the
  // size is compared first; the length itself is not hidden.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace cloud::pairing
