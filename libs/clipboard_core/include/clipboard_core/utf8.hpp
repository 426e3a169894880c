// UTF-8 checks and repair. Text from outside (pasteboard, page, cloud, recognition) passes
// through here before it is stored or written, so the JSON writer never meets broken text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace clipboard_core {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Decodes the code point at `pos` and moves `pos` past it. An ill-formed sequence yields
// U+FFFD and consumes its maximal well-formed prefix (at least one byte), the rule that
// ICU and the WHATWG decoder follow. `pos` must be below `text.size()`.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD; valid text comes back unchanged.
std::string repair_utf8(std::string_view text);

// Appends the UTF-8 form of a scalar value; surrogates and values above U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// Number of code points, counting each ill-formed sequence as one U+FFFD.
std::size_t count_code_points(std::string_view text);

}  // namespace clipboard_core
