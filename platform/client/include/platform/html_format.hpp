// The stored "HTML Format" value: a 105-byte header of byte offsets, then the HTML.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// Header and HTML, the whole HTML being both the HTML part and the fragment; one trailing NUL
// of the HTML is left out.
std::vector<std::uint8_t> html_format(const std::vector<std::uint8_t>& html);

// The HTML to put on the pasteboard from a stored value: its fragment, else its HTML part,
// else none; a value without the header goes whole.
std::optional<std::vector<std::uint8_t>> html_for_pasteboard(std::vector<std::uint8_t> value);

// The number after `key` on the first header line that starts with it and holds one, looking
// only at the first 8,192 bytes.
std::optional<std::uint64_t> html_fragment(const std::vector<std::uint8_t>& html, std::string_view key);

}  // namespace platform
