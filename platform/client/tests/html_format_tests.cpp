// The "HTML Format" header: building it and reading its offsets back.
#include <gtest/gtest.h>

#include "platform/html_format.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
// Keeps every byte, NULs included, so the comparisons below see exactly what was built.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The header is 105 bytes: 13 for the version line, then 22, 20, 26 and 24 for the four offset
// lines. Zero-padding each number to ten digits keeps that length fixed, so the offsets can be
// known before they are written. For "<b>" the HTML runs from 105 to 105 + 3 = 108.
TEST(HtmlFormat, HeaderOffsetsCoverTheWholeHtml) {
  const Bytes value = platform::html_format(bytes("<b>"));
  EXPECT_EQ(text(value),
            "Version:1.0\r\nStartHTML:0000000105\r\nEndHTML:0000000108\r\nStartFragment:0000000105\r\n"
            "EndFragment:0000000108\r\n<b>");
  EXPECT_EQ(platform::html_format(Bytes(20, 'x')).size(), 125u);
  EXPECT_EQ(platform::html_fragment(value, "EndFragment:"), 108u);
  EXPECT_EQ(platform::html_for_pasteboard(value), bytes("<b>"));
  // A trailing NUL is not part of the HTML: the same value as without it.
  EXPECT_EQ(platform::html_format(bytes(std::string_view("<b>\0", 4))), value);
}

// The key must begin a line and match in case. Blanks and a plus sign around the number are
// tolerated, a minus sign is not. A line whose number cannot be read is passed over, so the later
// "StartFragment:9" counts. The largest 64-bit value is read, one more gives nothing, and a byte
// that is not UTF-8 makes even a good line unreadable.
TEST(HtmlFormat, FragmentLookup) {
  struct Case {
    std::string value;
    const char* key;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"Version:1.0\r\nStartFragment:42\r\n", "StartFragment:", 42},
      {"Version:1.0\nStartFragment:  +7  \n", "StartFragment:", 7},
      {"StartFragment:x\nStartFragment:9\n", "StartFragment:", 9},
      {" StartFragment:3\n", "StartFragment:", std::nullopt},
      {"startfragment:3\n", "StartFragment:", std::nullopt},
      {"StartFragment:-3\n", "StartFragment:", std::nullopt},
      {"StartFragment:18446744073709551615", "StartFragment:", 18446744073709551615u},
      {"StartFragment:18446744073709551616", "StartFragment:", std::nullopt},
      {"StartFragment:\n", "StartFragment:", std::nullopt},
      {"Version:1.0\r\nStartFragment:5\r\n\xff", "StartFragment:", std::nullopt},
      {"Version:1.0\r\n", "StartFragment:", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::html_fragment(bytes(c.value), c.key), c.expected) << c.value;
  }
}

TEST(HtmlFormat, OnlyTheFirst8192BytesAreScanned) {
  std::string head = "Version:1.0\r\nStartFragment:10\r\n";
  // The filler ends at exactly 8,192 bytes, so the whole EndFragment line lies beyond the scanned
  // part.
  std::string late = head + std::string(8'192 - head.size(), 'x') + "\nEndFragment:20\n";
  EXPECT_EQ(platform::html_fragment(bytes(late), "EndFragment:"), std::nullopt);

  // A character cut at byte 8,192 does not make the header unreadable...
  std::string cut = head + std::string(8'191 - head.size(), 'x') + "\xe4\xb8\xad" + "rest";
  // Checks the test's own arithmetic: the first byte of the three-byte character must be the last
  // one scanned, with its other two outside.
  ASSERT_EQ(static_cast<unsigned char>(cut[8'191]), 0xe4);
  EXPECT_EQ(platform::html_fragment(bytes(cut), "StartFragment:"), 10u);
  // ...but broken text within the scanned bytes does.
  std::string broken = head + "\xe4\xb8" + "x" + std::string(9'000, 'x');
  EXPECT_EQ(platform::html_fragment(bytes(broken), "StartFragment:"), std::nullopt);
}

// Replaces the first occurrence of from, which must be present, or std::string::replace throws.
// Offset lines are swapped for ones of equal length, so the other offsets keep pointing at the
// same bytes.
Bytes replaced(Bytes value, std::string_view from, std::string_view to) {
  std::string t = text(value);
  t.replace(t.find(from), from.size(), to);
  return bytes(t);
}

// The fragment offsets are tried first, then the StartHTML and EndHTML pair. A value without the
// header is passed on whole, less a trailing NUL.
TEST(HtmlFormat, WhatGoesToThePasteboard) {
  const Bytes stored = platform::html_format(bytes("<p>x</p>"));  // offsets 105..113
  const Bytes bad_fragment = replaced(stored, "EndFragment:0000000113", "EndFragment:0000009999");
  // With both end offsets at 9999, past the 113 bytes of the value, there is no pair left to fall
  // back on.
  const Bytes bad_both = replaced(bad_fragment, "EndHTML:0000000113", "EndHTML:0000009999");
  // The opening tag fills bytes 105 to 108, so the range 108 to 109 holds just the "x".
  const Bytes narrow = replaced(replaced(stored, "StartFragment:0000000105", "StartFragment:0000000108"),
                                "EndFragment:0000000113", "EndFragment:0000000109");
  struct Case {
    const char* name;
    Bytes value;
    // Empty means that no HTML can be taken from the value, which differs from empty HTML.
    std::optional<Bytes> expected;
  } cases[] = {
      {"no header goes whole", bytes("<p>hi</p>"), bytes("<p>hi</p>")},
      {"trailing NUL dropped", bytes(std::string("<p>hi</p>\0", 10)), bytes("<p>hi</p>")},
      {"shorter than the header word", bytes("Version"), bytes("Version")},
      {"our own value", stored, bytes("<p>x</p>")},
      {"our own value with a NUL", replaced(stored, "</p>", std::string("</p>\0", 5)), bytes("<p>x</p>")},
      {"the fragment only", narrow, bytes("x")},
      {"fragment beyond the end falls back to the HTML part", bad_fragment, bytes("<p>x</p>")},
      {"neither pair usable", bad_both, std::nullopt},
      {"start after end", bytes("Version:1.0\r\nStartFragment:9\r\nEndFragment:3\r\n"), std::nullopt},
      {"no offsets at all", bytes("Version:1.0\r\n<p>"), std::nullopt},
  };
  for (auto& c : cases) {
    EXPECT_EQ(platform::html_for_pasteboard(c.value), c.expected) << c.name;
  }
}

}  // namespace
