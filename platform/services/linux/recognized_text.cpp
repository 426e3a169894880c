/*
 * Decodes a line of UTF-8 into code points, so that the neighbours of a space can be tested as
 * whole characters, trims white space at both ends, and encodes the rest again without the space
 * runs that stand between two wide characters.
 */
#include "recognized_text.hpp"

#include <vector>

#include "clipboard_core/utf8.hpp"

namespace platform_services::linux_os {
namespace {

bool is_wide(char32_t c) {
  return (c >= 0x2E80 && c <= 0x2FDF) ||  // radicals
         (c >= 0x3000 && c <= 0x30FF) ||  // CJK punctuation, kana
         (c >= 0x3400 && c <= 0x4DBF) ||  // extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||  // unified ideographs
         (c >= 0xF900 && c <= 0xFAFF) ||  // compatibility ideographs
         (c >= 0xFF00 && c <= 0xFFEF) ||  // full-width forms
         (c >= 0x20000 && c <= 0x3134F);  // supplementary ideographs
}

bool is_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\r' || c == U'\n' || c == 0x3000 || c == 0xA0; }

}  // namespace

std::string tidy_line(std::string_view line) {
  std::vector<char32_t> chars;
  for (std::size_t pos = 0; pos < line.size();) chars.push_back(clipboard_core::next_code_point(line, pos));

  std::size_t begin = 0, end = chars.size();
  while (begin < end && is_space(chars[begin])) ++begin;
  while (end > begin && is_space(chars[end - 1])) --end;

  std::string out;
  for (std::size_t i = begin; i < end;) {
    if (chars[i] != U' ') {
      clipboard_core::append_utf8(out, chars[i++]);
      continue;
    }
    std::size_t run_end = i;
    while (run_end < end && chars[run_end] == U' ') ++run_end;
    // Both neighbours must be wide: "中 文 a" becomes "中文 a", as the second run borders on Latin
    // text. Only U+0020 runs are tested, so a tab or an ideographic space inside the line stays.
    const bool between_wide = i > begin && is_wide(chars[i - 1]) && run_end < end && is_wide(chars[run_end]);
    if (!between_wide) out.append(run_end - i, ' ');
    i = run_end;
  }
  return out;
}

}  // namespace platform_services::linux_os
