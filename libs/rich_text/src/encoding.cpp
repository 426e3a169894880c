/*
 * Turns bytes in a legacy code page or UTF-8 into UTF-16, and resolves labels and code page
 * numbers to the encoding to use. A number goes through codepage to encoding_for_label, which
 * searches the label table; decode then picks the decoder. The windows encodings share one
 * table-driven loop, and Shift_JIS, EUC-KR and Big5 share a two-byte loop that takes their ranges
 * and formulas as functions. GBK has a loop of its own because it also accepts four-byte
 * sequences. No decoder keeps state between calls, so a character split over two calls comes out
 * as malformed pieces.
 */
#include "rich_text/encoding.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "codepage_tables.hpp"

namespace rich_text {
namespace {

// Fits in one UTF-16 unit, which is why decode_single_byte may cast it straight to char16_t.
constexpr char32_t kReplacement = 0xFFFD;

// Code points above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600 after the subtraction,
// whose upper bits give 0xD83D and whose lower ten bits give 0xDE00.
void push(std::u16string& out, char32_t cp) {
  if (cp > 0xFFFF) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

bool between(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; }

// A label must be stored in lower case, because encoding_for_label lowers only the caller's side
// of the comparison.
struct Label {
  std::string_view label;
  Encoding encoding;
};

// The WHATWG label table, restricted to the encodings this module decodes; a run of rows per
// encoding, as the standard lists them.
// clang-format off
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", Encoding::utf_8}, {"unicode11utf8", Encoding::utf_8},
    {"unicode20utf8", Encoding::utf_8}, {"utf-8", Encoding::utf_8}, {"utf8", Encoding::utf_8},
    {"x-unicode20utf8", Encoding::utf_8},
    {"dos-874", Encoding::windows_874}, {"iso-8859-11", Encoding::windows_874},
    {"iso8859-11", Encoding::windows_874}, {"iso885911", Encoding::windows_874},
    {"tis-620", Encoding::windows_874}, {"windows-874", Encoding::windows_874},
    {"cp1250", Encoding::windows_1250}, {"windows-1250", Encoding::windows_1250},
    {"x-cp1250", Encoding::windows_1250},
    {"cp1251", Encoding::windows_1251}, {"windows-1251", Encoding::windows_1251},
    {"x-cp1251", Encoding::windows_1251},
    {"ansi_x3.4-1968", Encoding::windows_1252}, {"ascii", Encoding::windows_1252},
    {"cp1252", Encoding::windows_1252}, {"cp819", Encoding::windows_1252},
    {"csisolatin1", Encoding::windows_1252}, {"ibm819", Encoding::windows_1252},
    {"iso-8859-1", Encoding::windows_1252}, {"iso-ir-100", Encoding::windows_1252},
    {"iso8859-1", Encoding::windows_1252}, {"iso88591", Encoding::windows_1252},
    {"iso_8859-1", Encoding::windows_1252}, {"iso_8859-1:1987", Encoding::windows_1252},
    {"l1", Encoding::windows_1252}, {"latin1", Encoding::windows_1252},
    {"us-ascii", Encoding::windows_1252}, {"windows-1252", Encoding::windows_1252},
    {"x-cp1252", Encoding::windows_1252},
    {"cp1253", Encoding::windows_1253}, {"windows-1253", Encoding::windows_1253},
    {"x-cp1253", Encoding::windows_1253},
    {"cp1254", Encoding::windows_1254}, {"csisolatin5", Encoding::windows_1254},
    {"iso-8859-9", Encoding::windows_1254}, {"iso-ir-148", Encoding::windows_1254},
    {"iso8859-9", Encoding::windows_1254}, {"iso88599", Encoding::windows_1254},
    {"iso_8859-9", Encoding::windows_1254}, {"iso_8859-9:1989", Encoding::windows_1254},
    {"l5", Encoding::windows_1254}, {"latin5", Encoding::windows_1254},
    {"windows-1254", Encoding::windows_1254}, {"x-cp1254", Encoding::windows_1254},
    {"cp1255", Encoding::windows_1255}, {"windows-1255", Encoding::windows_1255},
    {"x-cp1255", Encoding::windows_1255},
    {"cp1256", Encoding::windows_1256}, {"windows-1256", Encoding::windows_1256},
    {"x-cp1256", Encoding::windows_1256},
    {"cp1257", Encoding::windows_1257}, {"windows-1257", Encoding::windows_1257},
    {"x-cp1257", Encoding::windows_1257},
    {"cp1258", Encoding::windows_1258}, {"windows-1258", Encoding::windows_1258},
    {"x-cp1258", Encoding::windows_1258},
    {"chinese", Encoding::gbk}, {"csgb2312", Encoding::gbk}, {"csiso58gb231280", Encoding::gbk},
    {"gb2312", Encoding::gbk}, {"gb_2312", Encoding::gbk}, {"gb_2312-80", Encoding::gbk},
    {"gbk", Encoding::gbk}, {"iso-ir-58", Encoding::gbk}, {"x-gbk", Encoding::gbk},
    {"big5", Encoding::big5}, {"big5-hkscs", Encoding::big5}, {"cn-big5", Encoding::big5},
    {"csbig5", Encoding::big5}, {"x-x-big5", Encoding::big5},
    {"cseuckr", Encoding::euc_kr}, {"csksc56011987", Encoding::euc_kr},
    {"euc-kr", Encoding::euc_kr}, {"iso-ir-149", Encoding::euc_kr}, {"korean", Encoding::euc_kr},
    {"ks_c_5601-1987", Encoding::euc_kr}, {"ks_c_5601-1989", Encoding::euc_kr},
    {"ksc5601", Encoding::euc_kr}, {"ksc_5601", Encoding::euc_kr},
    {"windows-949", Encoding::euc_kr},
    {"csshiftjis", Encoding::shift_jis}, {"ms932", Encoding::shift_jis},
    {"ms_kanji", Encoding::shift_jis}, {"shift-jis", Encoding::shift_jis},
    {"shift_jis", Encoding::shift_jis}, {"sjis", Encoding::shift_jis},
    {"windows-31j", Encoding::shift_jis}, {"x-sjis", Encoding::shift_jis},
};
// clang-format on

const std::uint16_t* single_byte_table(Encoding encoding) {
  // The null result stands for the multi-byte encodings; decode handles those in their own cases
  // before it asks for a table.
  switch (encoding) {
    case Encoding::windows_874: return tables::windows_874;
    case Encoding::windows_1250: return tables::windows_1250;
    case Encoding::windows_1251: return tables::windows_1251;
    case Encoding::windows_1252: return tables::windows_1252;
    case Encoding::windows_1253: return tables::windows_1253;
    case Encoding::windows_1254: return tables::windows_1254;
    case Encoding::windows_1255: return tables::windows_1255;
    case Encoding::windows_1256: return tables::windows_1256;
    case Encoding::windows_1257: return tables::windows_1257;
    case Encoding::windows_1258: return tables::windows_1258;
    default: return nullptr;
  }
}

void decode_single_byte(const std::uint16_t* table, std::span<const std::uint8_t> in, std::u16string& out) {
  for (std::uint8_t b : in) {
    if (b < 0x80) {
      out.push_back(b);
    } else {
      // The tables start at byte 0x80, and a zero entry marks a byte with no character assigned.
      std::uint16_t cp = table[b - 0x80];
      out.push_back(cp ? cp : static_cast<char16_t>(kReplacement));
    }
  }
}

void decode_utf8(std::span<const std::uint8_t> in, std::u16string& out) {
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t b = in[i++];
    if (b < 0x80) {
      out.push_back(b);
      continue;
    }
    int needed;
    char32_t cp;
    // Bounds for the next continuation byte. Some leads narrow them for the first one: E0 and F0
    // to refuse overlong forms, ED to refuse surrogates, F4 to stay at or below U+10FFFF.
    std::uint8_t lower = 0x80, upper = 0xBF;
    if (between(b, 0xC2, 0xDF)) {
      needed = 1;
      cp = b & 0x1F;
    } else if (between(b, 0xE0, 0xEF)) {
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
      needed = 2;
      cp = b & 0x0F;
    } else if (between(b, 0xF0, 0xF4)) {
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
      needed = 3;
      cp = b & 0x07;
    } else {
      // Reached by a stray continuation byte, by C0 and C1, which could only start overlong forms,
      // and by F5 to FF. One such byte gives one U+FFFD.
      push(out, kReplacement);
      continue;
    }
    // A byte that does not continue the sequence ends it with U+FFFD and is read again.
    bool complete = true;
    for (int k = 0; k < needed; ++k) {
      // The offending byte is not consumed: E2 82 41 gives one U+FFFD for the first two bytes and
      // then "A". Input that ends inside a sequence also gives a single U+FFFD.
      if (i >= n || !between(in[i], lower, upper)) {
        complete = false;
        break;
      }
      cp = (cp << 6) | (in[i++] & 0x3F);
      // The narrowed range applies to the first continuation byte alone; the later ones may be
      // anything from 80 to BF.
      lower = 0x80;
      upper = 0xBF;
    }
    push(out, complete ? cp : kReplacement);
  }
}

// The shape of a two-byte decoder: lead range check and pointer formula per encoding.
template <class Pointer, class Lookup>
void decode_double_byte(std::span<const std::uint8_t> in, std::u16string& out, bool (*is_lead)(std::uint8_t),
                        char32_t (*single)(std::uint8_t), Pointer pointer, Lookup lookup) {
  // `pointer` returns -1 for a trail byte out of range. `lookup` appends the character and returns
  // true, or appends nothing and returns false. The lookups index their tables without a bounds
  // check, so lead and trail checks together must keep the pointer inside the table.
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t b = in[i++];
    if (!is_lead(b)) {
      push(out, single(b));
      continue;
    }
    // A lead byte at the very end of the input has no trail and becomes U+FFFD.
    if (i >= n) {
      push(out, kReplacement);
      break;
    }
    std::uint8_t trail = in[i++];
    int p = pointer(b, trail);
    // When this fails, a trail byte of 0x80 or more is used up together with its lead, so the pair
    // gives one U+FFFD rather than two.
    if (p >= 0 && lookup(p, out)) continue;
    push(out, kReplacement);
    if (trail < 0x80) --i;  // an ASCII trail byte is a character of its own
  }
}

// For encodings whose leads are 81 to FE, this leaves 80 and FF as the single bytes that are
// errors.
char32_t ascii_or_error(std::uint8_t b) { return b < 0x80 ? b : kReplacement; }

void decode_shift_jis(std::span<const std::uint8_t> in, std::u16string& out) {
  decode_double_byte(
      in, out, [](std::uint8_t b) { return between(b, 0x81, 0x9F) || between(b, 0xE0, 0xFC); },
      [](std::uint8_t b) -> char32_t {
        if (b <= 0x80) return b;
        // Half-width katakana occupy one byte and map linearly: 0xB1 becomes U+FF71.
        if (between(b, 0xA1, 0xDF)) return 0xFF61 - 0xA1 + b;
        return kReplacement;
      },
      [](std::uint8_t l, std::uint8_t b) {
        if (!between(b, 0x40, 0x7E) && !between(b, 0x80, 0xFC)) return -1;
        // A lead covers 188 trails, with 0x7F left out, hence the two trail offsets. The lead
        // offsets close the gap between 9F and E0, which become rows 30 and 31. For 82 A0 the
        // pointer is 1 * 188 + 95 = 283; the largest possible is 59 * 188 + 187 = 11279.
        return (l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + b - (b < 0x7F ? 0x40 : 0x41);
      },
      [](int p, std::u16string& o) {
        std::uint16_t cp = tables::shift_jis[p];
        if (cp) o.push_back(cp);
        return cp != 0;
      });
}

void decode_euc_kr(std::span<const std::uint8_t> in, std::u16string& out) {
  decode_double_byte(
      in, out, [](std::uint8_t b) { return between(b, 0x81, 0xFE); }, ascii_or_error,
      [](std::uint8_t l, std::uint8_t b) {
        if (!between(b, 0x41, 0xFE)) return -1;
        // Rows hold 190 trails without a gap: B0 A1 gives 47 * 190 + 96 = 9026.
        return (l - 0x81) * 190 + (b - 0x41);
      },
      [](int p, std::u16string& o) {
        std::uint16_t cp = tables::euc_kr[p];
        if (cp) o.push_back(cp);
        return cp != 0;
      });
}

void decode_big5(std::span<const std::uint8_t> in, std::u16string& out) {
  decode_double_byte(
      in, out, [](std::uint8_t b) { return between(b, 0x81, 0xFE); }, ascii_or_error,
      [](std::uint8_t l, std::uint8_t b) {
        if (!between(b, 0x40, 0x7E) && !between(b, 0xA1, 0xFE)) return -1;
        // A row has 157 trails, 63 from 40 to 7E and 94 from A1 to FE. Subtracting 0x62 makes A1
        // follow 7E directly, at position 63.
        return (l - 0x81) * 157 + (b - (b < 0x7F ? 0x40 : 0x62));
      },
      [](int p, std::u16string& o) {
        std::uint32_t cp = tables::big5[p];
        // The entry 1 is a marker, not a character: this pointer decodes to two UTF-16 units,
        // which are looked up in big5_pairs.
        if (cp == 1) {
          for (const auto& pair : tables::big5_pairs) {
            if (pair.pointer == p) {
              o.push_back(pair.first);
              o.push_back(pair.second);
            }
          }
        } else if (cp) {
          // Entries are 32 bits wide and may lie above U+FFFF, so they go through push to be split
          // into surrogates.
          push(o, cp);
        }
        return cp != 0;
      });
}

// Maps the pointer of a four-byte sequence to its code point. Pointers from 189000 on run linearly
// from U+10000, so 1237575 reaches U+10FFFF; the gap from 39420 to 188999 and anything higher have
// no character.
std::optional<char32_t> gb18030_range_code_point(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
  if (pointer >= 189000) return 0x10000 + pointer - 189000;
  const auto* end = std::end(tables::gb18030_ranges);
  // Finds the first range that starts beyond the pointer; the one before it contains the pointer.
  // This needs gb18030_ranges sorted by ascending pointer.
  const auto* it = std::upper_bound(std::begin(tables::gb18030_ranges), end, pointer,
                                    [](std::uint32_t p, const tables::PointerRange& r) { return p < r.pointer; });
  --it;  // the first range starts at pointer 0
  return it->code_point + (pointer - it->pointer);
}

void decode_gbk(std::span<const std::uint8_t> in, std::u16string& out) {
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t first = in[i++];
    if (first < 0x80) {
      out.push_back(first);
      continue;
    }
    if (first == 0x80) {
      // A lone 0x80 is the euro sign here, not a lead byte.
      out.push_back(0x20AC);
      continue;
    }
    if (first == 0xFF) {
      push(out, kReplacement);
      continue;
    }
    if (i >= n) {
      push(out, kReplacement);
      break;
    }
    std::uint8_t second = in[i++];
    // A digit in second place cannot be a two-byte trail, since those start at 0x40, so it
    // announces the four-byte form.
    if (between(second, 0x30, 0x39)) {
      // A four-byte sequence; on a bad third or fourth byte everything after the first byte is
      // read again.
      if (i >= n) {
        // When the input ends inside a sequence, one U+FFFD stands for the whole remainder and the
        // digit is not read again.
        push(out, kReplacement);
        break;
      }
      std::uint8_t third = in[i++];
      if (!between(third, 0x81, 0xFE)) {
        push(out, kReplacement);
        // Steps back to the second byte: 81 30 41 gives U+FFFD, "0" and "A".
        i -= 2;
        continue;
      }
      if (i >= n) {
        push(out, kReplacement);
        break;
      }
      std::uint8_t fourth = in[i++];
      if (!between(fourth, 0x30, 0x39)) {
        push(out, kReplacement);
        i -= 3;
        continue;
      }
      // Mixed-radix number with 10 values for the second and fourth byte and 126 for the third, so
      // the weights are 12600, 1260, 10 and 1. For 90 30 81 30 it is 15 * 12600 = 189000, which is
      // U+10000.
      std::uint32_t pointer =
          (first - 0x81) * 12600u + (second - 0x30) * 1260u + (third - 0x81) * 10u + (fourth - 0x30);
      push(out, gb18030_range_code_point(pointer).value_or(kReplacement));
      continue;
    }
    if (between(second, 0x40, 0x7E) || between(second, 0x80, 0xFE)) {
      // Rows of 190 trails, with 0x7F left out as in Shift_JIS: 7E is position 62 and 80 is
      // position 63.
      int p = (first - 0x81) * 190 + (second - (second < 0x7F ? 0x40 : 0x41));
      if (std::uint16_t cp = tables::gbk[p]) {
        out.push_back(cp);
        continue;
      }
    }
    push(out, kReplacement);
    // An ASCII second byte is read again as its own character; a higher one is lost with the lead.
    if (second < 0x80) --i;
  }
}

// Leaves non-ASCII bytes alone and does not depend on the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_white_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

std::string_view encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::windows_874: return "windows-874";
    case Encoding::windows_1250: return "windows-1250";
    case Encoding::windows_1251: return "windows-1251";
    case Encoding::windows_1252: return "windows-1252";
    case Encoding::windows_1253: return "windows-1253";
    case Encoding::windows_1254: return "windows-1254";
    case Encoding::windows_1255: return "windows-1255";
    case Encoding::windows_1256: return "windows-1256";
    case Encoding::windows_1257: return "windows-1257";
    case Encoding::windows_1258: return "windows-1258";
    case Encoding::shift_jis: return "Shift_JIS";
    case Encoding::gbk: return "GBK";
    case Encoding::euc_kr: return "EUC-KR";
    case Encoding::big5: return "Big5";
    case Encoding::utf_8: return "UTF-8";
  }
  return "";
}

std::optional<Encoding> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_white_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_white_space(label.back())) label.remove_suffix(1);
  // Lengths are compared first, so a mere prefix of a label does not match.
  for (const Label& entry : kLabels) {
    if (entry.label.size() == label.size() && std::equal(label.begin(), label.end(), entry.label.begin(),
                                                         [](char a, char b) { return ascii_lower(a) == b; })) {
      return entry.encoding;
    }
  }
  return std::nullopt;
}

std::optional<Encoding> codepage(std::int32_t number) {
  switch (number) {
    case 932: return encoding_for_label("shift_jis");
    case 936: return encoding_for_label("gbk");
    case 949: return encoding_for_label("euc-kr");
    case 950: return encoding_for_label("big5");
    case 65001: return encoding_for_label("utf-8");
    // Covers 874 and 1250 to 1258; a number such as 437 builds "windows-437", which is not in the
    // table, and gives nothing.
    default: return encoding_for_label("windows-" + std::to_string(number));
  }
}

void decode(Encoding encoding, std::span<const std::uint8_t> bytes, std::u16string& out) {
  switch (encoding) {
    case Encoding::shift_jis: return decode_shift_jis(bytes, out);
    case Encoding::gbk: return decode_gbk(bytes, out);
    case Encoding::euc_kr: return decode_euc_kr(bytes, out);
    case Encoding::big5: return decode_big5(bytes, out);
    case Encoding::utf_8: return decode_utf8(bytes, out);
    // What lands here must have a single-byte table. An encoding added without one needs its own
    // case above, or the null table would be indexed at the first byte from 0x80 up.
    default: return decode_single_byte(single_byte_table(encoding), bytes, out);
  }
}

}  // namespace rich_text
