// The keyed digest that lets the cloud service recognise equal contents of one account without
// learning them: HMAC-SHA-256 over the de-duplication label and three texts, each after a zero
// byte, as 64 lower-case hex digits. The zero bytes keep ("xy", "z") apart from ("x", "yz").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace clipboard_core::sync {

// With the build's de-duplication label.
std::string content_token(std::span<const std::uint8_t> key, std::string_view first, std::string_view second,
                          std::string_view third);

// With the label given explicitly (tests and vectors use a fixed one).
std::string content_token(std::string_view label, std::span<const std::uint8_t> key, std::string_view first,
                          std::string_view second, std::string_view third);

}  // namespace clipboard_core::sync
