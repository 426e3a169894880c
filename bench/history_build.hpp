// The histories history_bench reads: what they hold, the key and clock they are written with,
// and how they are built (through the store's own calls; see history_bench_builder.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "clipboard_core/clock.hpp"
#include "clipboard_core/result.hpp"
#include "clipboard_store/store.hpp"

namespace history_bench {

// The histories' "now": the newest record is captured just before it.
inline constexpr std::int64_t kNow = 1'700'000'000'000;

inline std::array<std::uint8_t, 32> bench_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return key;
}

inline clipboard_store::Store open_at(const std::filesystem::path& file, const clipboard_core::Clock& clock) {
  auto opened = clipboard_store::Store::open(file.string(), bench_key(), clock);
  if (!opened) throw std::runtime_error(opened.message());
  return std::move(opened.value());
}

inline void check(const clipboard_core::Status& status) {
  if (!status) throw std::runtime_error(status.message());
}

// A year of `records` records (texts of 50-400 bytes with a few of 20 KiB and 1 MiB, 5 % images
// with recognition results, 8 % favourites, 3 % grouped, 3 devices, 10 sources), into a new file.
void build_history(const std::filesystem::path& file, std::int64_t records);
// The heavy, varied history: many scripts, 1 % of about 100 KiB, recognised texts on most images,
// groups of hundreds of members.
void build_heavy_history(const std::filesystem::path& file, std::int64_t records);

}  // namespace history_bench
