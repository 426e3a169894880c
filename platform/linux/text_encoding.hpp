// The text encodings X clients use on the CLIPBOARD besides UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cstdint>

namespace linux_platform {

// STRING is ISO Latin-1 by definition.
std::string latin1_to_utf8(std::string_view latin1);
// The Latin-1 form of UTF-8 text, or none when a character has no Latin-1 form.
std::optional<std::string> utf8_to_latin1(std::string_view utf8);
// Some browsers offer text/html as UTF-16 with a byte-order mark; none when there is no mark.
// Unpaired surrogates become U+FFFD.
std::optional<std::string> utf16_with_bom_to_utf8(const std::vector<std::uint8_t>& bytes);

}  // namespace linux_platform
