/*
 * Decodes, checks, repairs, encodes and counts UTF-8 in byte strings. Reading, validation and
 * repair share one decoder, which moves the caller's position past one well-formed sequence or
 * past the valid start of a broken one. A broken sequence yields the replacement character, and
 * repair writes that character back through the encoder. The position must be below the text size
 * on entry, because the lead byte is read without a bounds check.
 */
#include "clipboard_core/utf8.hpp"

namespace clipboard_core {
namespace {

// One step of the decoder; `ok` is false for an ill-formed sequence, of which the maximal
// well-formed prefix is consumed.
char32_t decode(std::string_view text, std::size_t& pos, bool& ok) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  ok = false;
  if (lead < 0x80) {
    ++pos;
    ok = true;
    return lead;
  }
  int trailing = 0;
  char32_t code_point = 0;
  // These bounds apply to the first trailing byte; the loop then widens them to 80..BF. For ED A0
  // 80 the limit 9F rejects A0, so ED is consumed alone and A0 and 80 each fail later as leads.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // Stray trailing bytes and impossible leads still consume one byte, so the callers' loops make
    // progress.
    ++pos;
    return kReplacementCharacter;
  }
  std::size_t next = pos + 1;
  for (int i = 0; i < trailing; ++i) {
    if (next >= text.size()) {
      pos = next;
      return kReplacementCharacter;
    }
    const auto byte = static_cast<unsigned char>(text[next]);
    if (byte < low || byte > high) {
      // The offending byte is not consumed, as it may start the next character: E2 82 41 gives one
      // replacement and then A.
      pos = next;
      return kReplacementCharacter;
    }
    low = 0x80;
    high = 0xBF;
    // Each trailing byte adds six bits: E2 82 AC goes 2, 0x82, 0x20AC.
    code_point = (code_point << 6) | (byte & 0x3F);
    ++next;
  }
  pos = next;
  ok = true;
  return code_point;
}

}  // namespace

// Drops the flag, so a caller cannot tell an encoded U+FFFD from a broken sequence.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  bool ok = false;
  return decode(text, pos, ok);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    bool ok = false;
    decode(text, pos, ok);
    if (!ok) return false;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // A replacement takes three bytes and may stand for one, so the result can outgrow the input;
  // eight spare bytes cover four such repairs.
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    bool ok = false;
    decode(text, pos, ok);
    if (ok) {
      out.append(text.substr(start, pos - start));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t code_point) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so the replacement character is
  // written for them.
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    code_point = kReplacementCharacter;
  }
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// A broken sequence counts as one, so the count equals that of the repaired text.
std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    next_code_point(text, pos);
    ++count;
  }
  return count;
}

}  // namespace clipboard_core
