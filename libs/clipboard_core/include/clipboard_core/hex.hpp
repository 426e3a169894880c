// Lower-case hexadecimal, the form of every digest the system writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace clipboard_core {

std::string to_hex(std::span<const std::uint8_t> bytes);

// True when `text` has exactly `length` characters, each of 0-9 or a-f.
bool is_lower_hex(std::string_view text, std::size_t length);

}  // namespace clipboard_core
