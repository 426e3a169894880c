// Small helpers shared by the rich-text tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "clipboard_core/result.hpp"
#include "clipboard_core/utf8.hpp"

namespace rich_text::testing {

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Reads two digits per byte, so "c3a9" gives C3 A9. A lone last digit is ignored, and std::stoi
// throws when a pair does not start with a hexadecimal digit.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string utf8(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment
      // of i skips the low half. An unpaired surrogate goes on to append_utf8 as it is.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    clipboard_core::append_utf8(out, cp);
  }
  return out;
}

// A text when `error` is empty, else exactly that error.
inline void expect_outcome(const clipboard_core::Result<std::string>& result, const std::string& text,
                           const std::string& error, const char* name) {
  if (error.empty()) {
    // A failed ASSERT returns from this helper alone, so the result is not dereferenced and a
    // caller's loop still goes on to its next case.
    ASSERT_TRUE(result) << name << ": " << result.message();
    EXPECT_EQ(*result, text) << name;
  } else {
    ASSERT_FALSE(result) << name << " gave " << *result;
    EXPECT_EQ(result.message(), error) << name;
  }
}

}  // namespace rich_text::testing
