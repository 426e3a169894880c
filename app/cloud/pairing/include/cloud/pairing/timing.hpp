// The pairing timing log "pairing-timing.jsonl" beside the session file: one JSON line per
// measured step, {"at", "elapsedMs", "stage"}. Each line is one write() on an appending
// descriptor created 0600; a file past 64 KiB is emptied before the next line. Nothing about
// a failed write reaches the command.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cloud/engine_clock.hpp"

namespace cloud::pairing {

inline constexpr std::string_view kTimingFileName = "pairing-timing.jsonl";
inline constexpr std::uintmax_t kTimingLimit = 65'536;

// RFC 3339 UTC with "+00:00", the fraction in 3, 6 or 9 digits (the shortest exact), none
// when it is zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point at);

// The line, "\n" included.
std::string timing_line(std::chrono::system_clock::time_point at, Millis elapsed, std::string_view stage);

// Appends the line of `stage`, measured from `start` on `clock`.
void pair_timing(const std::filesystem::path& path, const EngineClock& clock, Instant start, std::string_view stage);

}  // namespace cloud::pairing
