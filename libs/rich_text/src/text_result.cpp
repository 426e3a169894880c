/*
 * Walks the text once to find where its last visible character ends, cuts there, and then applies
 * the size limit, so trimmed white space does not count toward it.
 */
#include "text_result.hpp"

#include "clipboard_core/unicode.hpp"
#include "clipboard_core/utf8.hpp"
#include "messages.hpp"
#include "rich_text/plain_text.hpp"

namespace rich_text {

clipboard_core::Result<std::string> finish_text(std::string text) {
  std::size_t content_end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = clipboard_core::next_code_point(text, pos);
    // pos has already moved past this code point, so it marks its end.
    if (!clipboard_core::is_white_space(cp)) content_end = pos;
  }
  text.resize(content_end);
  if (text.size() > kMaxTextBytes) return clipboard_core::fail(messages::kTextTooLong);
  return text;
}

}  // namespace rich_text
