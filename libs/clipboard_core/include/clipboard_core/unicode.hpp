// The Unicode rules the records depend on: the White_Space set, NFKC normalisation and the full
// lower-case mapping.
#pragma once

#include <string>
#include <string_view>

#include "clipboard_core/result.hpp"

namespace clipboard_core {

// The 25 code points of Unicode's White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Our own table, so the link
// rule cannot drift with the ICU version (U+200B and U+FEFF are not in it).
bool is_white_space(char32_t code_point);

// True when any code point of `text` is white space.
bool contains_white_space(std::string_view text);

// `text` without leading and trailing white space; ill-formed bytes are never trimmed.
std::string_view trim_white_space(std::string_view text);

// Unicode Normalization Form KC through ICU. Ill-formed input is read with U+FFFD in place of
// each bad sequence. Fails only when ICU's normalisation data cannot be loaded.
Result<std::string> to_nfkc(std::string_view text);

// The default full lower-case mapping of ICU's root locale, context-sensitive Final_Sigma
// included ("ΟΔΟΣ" gives "οδος"). Ill-formed input is read with U+FFFD in place of each bad
// sequence.
std::string lower_case_full(std::string_view text);

}  // namespace clipboard_core
