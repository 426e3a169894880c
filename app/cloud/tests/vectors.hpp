// The committed vectors of tools/gen_crypto_vectors.py and small helpers around them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/random_source.hpp"

namespace cloud::test {

const nlohmann::json& vectors();

std::vector<std::uint8_t> from_hex(std::string_view hex);
std::span<const std::uint8_t> bytes_of(std::string_view text);
std::string text_of(std::span<const std::uint8_t> bytes);

// The vectors' large binary plaintext: SHA-256 of the seed and a big-endian block counter.
std::vector<std::uint8_t> pattern(std::string_view seed, std::size_t length);

// A random source that hands out `bytes` (repeated as needed).
RandomSource fixed_random(std::vector<std::uint8_t> bytes);
// One that always fails.
RandomSource failing_random();

}  // namespace cloud::test
