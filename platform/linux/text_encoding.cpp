/*
 * Converts clipboard text between UTF-8 and the other encodings X clients use, building on the
 * code point helpers of clipboard_core. The functions keep no state, and the two that can fail
 * answer none instead of a partial result.
 */
#include "text_encoding.hpp"

#include "clipboard_core/utf8.hpp"

namespace linux_platform {

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  // Read as unsigned, byte 0xE9 becomes U+00E9; a signed char would give a negative value.
  for (unsigned char c : latin1) clipboard_core::append_utf8(out, c);
  return out;
}

std::optional<std::string> utf8_to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  // The loop has no step of its own: next_code_point moves pos on.
  for (std::size_t pos = 0; pos < utf8.size();) {
    const char32_t c = clipboard_core::next_code_point(utf8, pos);
    if (c > 0xFF) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::optional<std::string> utf16_with_bom_to_utf8(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 2) return std::nullopt;
  bool little;
  if (bytes[0] == 0xFF && bytes[1] == 0xFE) {
    little = true;
  } else if (bytes[0] == 0xFE && bytes[1] == 0xFF) {
    little = false;
  } else {
    return std::nullopt;
  }
  auto unit = [&](std::size_t i) -> char16_t {
    return little ? static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8))
                  : static_cast<char16_t>((bytes[i] << 8) | bytes[i + 1]);
  };
  std::string out;
  out.reserve(bytes.size() / 2);
  std::size_t i = 2;
  for (; i + 1 < bytes.size(); i += 2) {
    const char16_t u = unit(i);
    // The bound makes sure the low half can be read. D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char16_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        clipboard_core::append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        i += 2;
        continue;
      }
    }
    clipboard_core::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? clipboard_core::kReplacementCharacter : u);
  }
  if (i < bytes.size()) clipboard_core::append_utf8(out, clipboard_core::kReplacementCharacter);  // odd byte
  return out;
}

}  // namespace linux_platform
