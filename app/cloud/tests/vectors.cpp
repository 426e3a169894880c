/*
 * Loads the JSON vectors once and supplies the conversions, deterministic plaintext and scripted
 * random sources that tests build their inputs from.
 */
#include "vectors.hpp"

#include <fstream>
#include <stdexcept>

#include "clipboard_core/digest.hpp"

namespace cloud::test {

// Parsed on the first call and shared afterwards. If opening or parsing throws, the static stays
// uninitialised and the next call tries again.
const nlohmann::json& vectors() {
  static const nlohmann::json all = [] {
    std::ifstream in(QN_CRYPTO_VECTORS);
    if (!in) throw std::runtime_error("cannot read " QN_CRYPTO_VECTORS);
    return nlohmann::json::parse(in);
  }();
  return all;
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  // Takes whole pairs only, so an odd last digit is dropped: "0a1" gives the single byte 0x0a.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// The span borrows the text's storage, so the text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<std::uint8_t> pattern(std::string_view seed, std::size_t length) {
  std::vector<std::uint8_t> out;
  out.reserve(length + 32);
  // Whole 32-byte digests are appended, then cut: length 40 takes blocks 0 and 1, 64 bytes.
  for (std::uint32_t block = 0; out.size() < length; ++block) {
    const std::uint8_t counter[4] = {static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
                                     static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
    clipboard_core::Sha256 hash;
    const auto digest = hash.update(seed).update(std::span<const std::uint8_t>(counter)).finish();
    out.insert(out.end(), digest.begin(), digest.end());
  }
  out.resize(length);
  return out;
}

RandomSource fixed_random(std::vector<std::uint8_t> bytes) {
  return [bytes = std::move(bytes)](std::span<std::uint8_t> out) {
    // `bytes` must not be empty, as its size is the divisor. Each call starts again at the first
    // byte.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[i % bytes.size()];
    return true;
  };
}

RandomSource failing_random() {
  return [](std::span<std::uint8_t>) { return false; };
}

}  // namespace cloud::test
