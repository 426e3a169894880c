// The encodings other X clients put on the CLIPBOARD.
#include <gtest/gtest.h>

#include "text_encoding.hpp"

namespace {

using linux_platform::latin1_to_utf8;
using linux_platform::utf16_with_bom_to_utf8;
using linux_platform::utf8_to_latin1;
using Bytes = std::vector<std::uint8_t>;

TEST(TextEncoding, Latin1) {
  EXPECT_EQ(latin1_to_utf8("caf\xe9"), "café");
  // The explicit length keeps the NUL inside the string, where a plain literal would end at it.
  EXPECT_EQ(latin1_to_utf8(std::string("\x00\xff", 2)), std::string("\x00", 1) + "ÿ");
  EXPECT_EQ(utf8_to_latin1("café"), "caf\xe9");
  EXPECT_EQ(utf8_to_latin1("中"), std::nullopt);
  EXPECT_EQ(utf8_to_latin1("\xff"), std::nullopt) << "broken UTF-8 has no Latin-1 form";
}

TEST(TextEncoding, Utf16WithByteOrderMark) {
  // The surrogate pair 3D D8 00 DE reads, low byte first, as D83D DE00, which is U+1F600. EF BF BD
  // is U+FFFD, the replacement character, expected once for each broken unit. An empty string and
  // nullopt are different answers: the mark alone is valid, empty UTF-16, while input without a
  // mark is not taken as UTF-16.
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::string> expected;
  } cases[] = {
      {"little endian", {0xFF, 0xFE, 'a', 0, 0x2D, 0x4E}, "a中"},
      {"big endian", {0xFE, 0xFF, 0, 'a', 0x4E, 0x2D}, "a中"},
      {"surrogate pair", {0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}, "😀"},
      {"lone high surrogate",
       {0xFF, 0xFE, 0x3D, 0xD8, 'a', 0},
       "\xEF\xBF\xBD"
       "a"},
      {"lone low surrogate", {0xFF, 0xFE, 0x00, 0xDE}, "\xEF\xBF\xBD"},
      {"odd trailing byte", {0xFF, 0xFE, 'a', 0, 'b'}, "a\xEF\xBF\xBD"},
      {"only the mark", {0xFF, 0xFE}, ""},
      {"no mark: not UTF-16", {'<', 'p', '>'}, std::nullopt},
      {"too short", {0xFF}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16_with_bom_to_utf8(c.bytes), c.expected) << c.name;
  }
}

}  // namespace
