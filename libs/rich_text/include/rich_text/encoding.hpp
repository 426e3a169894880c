// The text encodings an RTF code page can name, decoded the way the WHATWG Encoding Standard
// decodes them (the tables in generated/ come from a WHATWG decoder, not from iconv).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rich_text {

enum class Encoding {
  windows_874,
  windows_1250,
  windows_1251,
  windows_1252,
  windows_1253,
  windows_1254,
  windows_1255,
  windows_1256,
  windows_1257,
  windows_1258,
  shift_jis,
  gbk,
  euc_kr,
  big5,
  utf_8,
};

// The encoding's WHATWG name, e.g. "windows-1252", "Shift_JIS", "GBK".
std::string_view encoding_name(Encoding encoding);

// WHATWG "get an encoding": ASCII white space trimmed, letters compared without case. Labels of
// encodings outside the list above give nothing.
std::optional<Encoding> encoding_for_label(std::string_view label);

// An RTF \ansicpg number: 932, 936, 949, 950 and 65001 by name, any other n as "windows-n".
std::optional<Encoding> codepage(std::int32_t number);

// Decodes `bytes` and appends the UTF-16 code units to `out`. Malformed sequences become
// U+FFFD; a byte-order mark is kept as a character.
void decode(Encoding encoding, std::span<const std::uint8_t> bytes, std::u16string& out);

}  // namespace rich_text
