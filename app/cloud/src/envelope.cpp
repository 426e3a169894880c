/*
 * Encrypts bytes into a JSON text envelope with AES-GCM and opens such envelopes again. seal
 * checks the key, draws a nonce and passes the base64 parts to write_envelope; open takes the
 * reverse path, starting with parse_envelope. Both sides must give the same key and the same
 * additional data, a text that aad_text can compose. Failures come back as errors, with no partial
 * result.
 */
#include "cloud/envelope.hpp"

#include <array>
#include <vector>

#include "aes_gcm.hpp"
#include "clipboard_core/base64.hpp"
#include "cloud/recovery_key.hpp"

namespace cloud {
namespace {

using clipboard_core::fail;
using detail::AesGcm;
using detail::kNonceSize;
using detail::kTagSize;
using detail::Nonce;

}  // namespace

// Nothing is escaped, so both texts have to be plain base64. The 48 spare characters cover 33 of
// fixed text plus the version.
std::string write_envelope(const Envelope& envelope) {
  std::string out;
  out.reserve(envelope.nonce.size() + envelope.ciphertext.size() + 48);
  out += "{\"v\":";
  out += std::to_string(envelope.v);
  out += ",\"nonce\":\"";
  out += envelope.nonce;
  out += "\",\"ciphertext\":\"";
  out += envelope.ciphertext;
  out += "\"}";
  return out;
}

// For example prod, u1 and device:7 give prod:u1:device:7; the 2 in the reserve is for the joining
// colons.
std::string aad_text(std::string_view environment, std::string_view owner, std::string_view purpose) {
  std::string aad;
  aad.reserve(environment.size() + owner.size() + purpose.size() + 2);
  aad.append(environment).append(":").append(owner).append(":").append(purpose);
  return aad;
}

clipboard_core::Result<std::string> seal(std::string_view key_text, std::span<const std::uint8_t> plaintext,
                                         std::string_view aad, const RandomSource& random) {
  auto key = key_bytes(key_text);
  if (!key) return key.error();
  AesGcm cipher(AesGcm::Direction::kSeal, *key);
  if (!cipher.key_accepted()) return fail("密钥无效");
  Nonce nonce;
  // The nonce is drawn anew on each call because AES-GCM loses its protection when one repeats
  // under the same key.
  if (!random || !random(nonce.bytes)) return fail("随机数不可用");
  std::vector<std::uint8_t> sealed(plaintext.size() + kTagSize);
  if (!cipher.seal(nonce.bytes, aad, plaintext, sealed.data())) return fail("加密失败");
  Envelope envelope{1, clipboard_core::base64_encode(nonce.bytes), clipboard_core::base64_encode(sealed)};
  return write_envelope(envelope);
}

clipboard_core::Result<WipedBytes> open(std::string_view key_text, std::string_view envelope_text,
                                        std::string_view aad) {
  auto envelope = parse_envelope(envelope_text);
  if (!envelope) return envelope.error();
  // Before the key or any base64 is looked at, so a hostile reply costs no decoding.
  if (envelope->v != 1 || envelope->ciphertext.size() > kMaxCiphertextText) return fail("密文版本或大小不支持");
  auto key = key_bytes(key_text);
  if (!key) return key.error();

  auto nonce_bytes = clipboard_core::base64_decode(envelope->nonce);
  if (!nonce_bytes) return nonce_bytes.error();
  Nonce nonce;
  // Checked before copying, since the target is a fixed-size array that a longer nonce would
  // overrun.
  const bool nonce_fits = nonce_bytes->size() == kNonceSize;
  if (nonce_fits) std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.bytes.begin());
  platform_services::wipe_bytes(nonce_bytes->data(), nonce_bytes->size());
  if (!nonce_fits) return fail("密文随机数无效");

  AesGcm cipher(AesGcm::Direction::kOpen, *key);
  if (!cipher.key_accepted()) return fail("密钥无效");
  auto sealed = clipboard_core::base64_decode(envelope->ciphertext);
  if (!sealed) return sealed.error();
  WipedBytes plaintext;
  // The tag check fails alike for a wrong key, different additional data or altered bytes, hence
  // one sentence for them.
  if (!cipher.open(nonce.bytes, aad, *sealed, plaintext)) return fail("恢复密钥不匹配或内容已损坏");
  return plaintext;
}

}  // namespace cloud
