/*
 * Tests and trims white space in UTF-8 text, and normalises or lower-cases text through ICU. The
 * white-space functions walk the bytes with next_code_point, which advances pos; the other two
 * convert to UTF-16 and back. to_nfkc reports ICU failures as errors, while lower_case_full
 * returns a plain string.
 */
#include "clipboard_core/unicode.hpp"

#include <cstdint>
#include <limits>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include "clipboard_core/utf8.hpp"

namespace clipboard_core {

bool is_white_space(char32_t c) {
  // These are the code points with the Unicode White_Space property; U+200B, zero width space, is
  // not one of them.
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return false;
  }
}

bool contains_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // An ill-formed sequence decodes as U+FFFD, which is not white space.
    if (is_white_space(next_code_point(text, pos))) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen_content = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (is_white_space(next_code_point(text, pos))) continue;
    if (!seen_content) begin = start;
    seen_content = true;
    // end moves only past content, so inner spaces stay: " a b " gives begin 1 and end 4, hence "a
    // b". The result is a view into text.
    end = pos;
  }
  return seen_content ? text.substr(begin, end - begin) : std::string_view{};
}

Result<std::string> to_nfkc(std::string_view text) {
  // ICU takes the length as a signed 32-bit number, so longer text is refused before the cast
  // below.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail("Text is too long to normalise");
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) {
    return fail(std::string("Unicode normalisation is unavailable: ") + u_errorName(status));
  }
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  const icu::UnicodeString normalized = normalizer->normalize(source, status);
  if (U_FAILURE(status)) {
    return fail(std::string("Unicode normalisation failed: ") + u_errorName(status));
  }
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

std::string lower_case_full(std::string_view text) {
  icu::UnicodeString value =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  value.toLower(icu::Locale::getRoot());
  std::string out;
  value.toUTF8String(out);
  return out;
}

}  // namespace clipboard_core
