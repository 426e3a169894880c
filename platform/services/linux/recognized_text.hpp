// Clean-up of the recogniser's lines: the Chinese model separates every character by a space,
// which is no part of the text.
#pragma once

#include <string>
#include <string_view>

namespace platform_services::linux_os {

// The line without surrounding white space and without the spaces between two CJK characters
// (ideographs, kana, CJK and full-width punctuation); spaces next to Latin text stay.
std::string tidy_line(std::string_view line);

}  // namespace platform_services::linux_os
