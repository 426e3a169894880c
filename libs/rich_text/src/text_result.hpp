// The rule both branches end with: trailing white space goes, leading white space stays.
#pragma once

#include <string>

#include "clipboard_core/result.hpp"

namespace rich_text {

// `text` (valid UTF-8) without trailing Unicode White_Space; empty when nothing else is left;
// "提取的文字超过 1 MiB 限制" when still longer than 1 MiB.
clipboard_core::Result<std::string> finish_text(std::string text);

}  // namespace rich_text
