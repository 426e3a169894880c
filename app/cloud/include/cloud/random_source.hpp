// Where nonces come from: the system's generator, or a fixed source in tests and vectors.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace cloud {

// Fills the span completely and answers true, or answers false when no randomness is available.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// OpenSSL's RAND_bytes.
bool system_random(std::span<std::uint8_t> out);

}  // namespace cloud
