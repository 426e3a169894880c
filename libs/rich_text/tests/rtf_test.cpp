/*
 * Runs rtf_text over small documents written out in full and compares the text or the exact error
 * message. The tests share one Case layout and go through check, so a row with an error expects
 * failure and a row without one expects that text. Two tables cover reading and refusal, and the
 * last two tests build large inputs around the nesting and size limits.
 */
#include <gtest/gtest.h>

#include "rich_text/plain_text.hpp"
#include "test_util.hpp"

namespace rich_text {
namespace {

using testing::bytes;

struct Case {
  const char* name;
  std::string rtf;
  std::string text;  // expected text, when `error` is empty
  std::string error = {};
};

// The document is turned into raw bytes first, so a case may hold NUL or bytes that are not valid
// UTF-8. The case name goes along to label a failure.
void check(const Case& c) { testing::expect_outcome(rtf_text(bytes(c.rtf)), c.text, c.error, c.name); }

TEST(RtfReader, ReadsTheVisibleText) {
  // Values of the u control word are signed 16-bit numbers: -10179 + 65536 is 0xD83D and -8704 +
  // 65536 is 0xDE00, which together make U+1F600. The uc count says how many fallback characters
  // to skip after such a value. A count of 20 is cut to 16, so of the letters a to u the first
  // sixteen go and qrstu stays. The NUL case passes its length, 11, because a string built from
  // the bare literal would stop at the NUL.
  const Case cases[] = {
      {"paragraph", R"({\rtf1\ansi Hello\par World})", "Hello\nWorld"},
      {"tab and line", R"({\rtf1 a\tab b\line c})", "a\tb\nc"},
      {"raw line breaks add nothing", "{\\rtf1 a\nb\r\nc\\\nd}", "abcd"},
      {"font table skipped", R"({\rtf1 {\fonttbl{\f0 Arial;}}Text})", "Text"},
      {"starred group skipped", R"({\rtf1 {\*\generator Arial;}Text})", "Text"},
      {"destination skips the rest of its group", R"({\rtf1 a{b\info c}d})", "abd"},
      {"unicode with fallback", R"({\rtf1\uc1 caf\u233e})", "caf\u00e9"},
      {"unicode without fallback", R"({\rtf1\uc0 caf\u233e})", "caf\u00e9e"},
      {"surrogate pair", R"({\rtf1 \u-10179\u-8704?})", "\U0001F600"},
      {"surrogate pair then text", R"({\rtf1 \u-10179?\u-8704?A})", "\U0001F600A"},
      {"negative unicode value", R"({\rtf1 \u-4000?})", "\uF060"},
      {"unpaired surrogate", R"({\rtf1 \u-10179?x})", "\uFFFDx"},
      {"fallback length clamped to 16", R"({\rtf1\uc20\u233 abcdefghijklmnopqrstu})", "\u00e9qrstu"},
      {"uc without parameter is 1", R"({\rtf1\uc0\uc\u233 xy})", "\u00e9y"},
      {"closing a group ends the fallback", R"({\rtf1 {\u233}x})", "\u00e9x"},
      {"control symbol counts as fallback", R"({\rtf1 \u233\~x})", "\u00e9x"},
      {"control symbols", R"({\rtf1 a\-b\_c\~d})", "a\u00adb\u2011c\u00a0d"},
      {"escaped specials", R"({\rtf1 \\ \{ \}})", "\\ { }"},
      {"symbol words", R"({\rtf1 \emdash\endash\bullet\lquote\rquote\ldblquote\rdblquote})",
       "\u2014\u2013\u2022\u2018\u2019\u201c\u201d"},
      {"hex escape in windows-1252", R"({\rtf1 \'80\'e9})", "\u20ac\u00e9"},
      {"hex escape with plus", R"({\rtf1 \'+4\'41})",
       "\x04"
       "A"},
      {"gbk code page", R"({\rtf1\ansi\ansicpg936 \'c4\'e3})", "\u4f60"},
      {"ansicpg without parameter is 1252", R"({\rtf1\ansicpg936\ansicpg \'e9})", "\u00e9"},
      {"code page ends with its group", R"({\rtf1 {\ansicpg1251 \'c0}\'c0})", "\u0410\u00c0"},
      {"character split by a control word", R"({\rtf1\ansicpg936 \'c4\par\'e3})", "\uFFFD\n\uFFFD"},
      {"text after the outer group is ignored", "{\\rtf1 x}trailing bytes {", "x"},
      {"second closing brace ignored", R"({\rtf1 x}})", "x"},
      {"bin skips its bytes", R"({\rtf1 \bin3 abcZ})", "Z"},
      {"bin works while skipping", R"({\rtf1 {\*\bin1 }}Z})", "Z"},
      {"parameter overflow counts as none", R"({\rtf1\uc99999999999 \u233 ab})", "\u00e9b"},
      {"lone minus counts as no parameter", R"({\rtf1\uc- \u233 ab})", "\u00e9b"},
      {"delimiter space consumed once", R"({\rtf1 a\par  b})", "a\n b"},
      {"only spaces give no text", R"({\rtf1    })", ""},
      {"leading spaces kept, trailing trimmed", R"({\rtf1   word  \par })", "  word"},
      {"tab byte is text", "{\\rtf1 a\tb}", "a\tb"},
      {"nul bytes ignored", std::string("{\\rtf1 a\0b}", 11), "ab"},
      {"unknown control symbol dropped", R"({\rtf1 a\|b\:c})", "abc"},
  };
  for (const Case& c : cases) check(c);
}

TEST(RtfReader, RefusesBrokenDocuments) {
  // For a hex escape the two bytes must first be valid UTF-8 and are then read as digits. C3 A9 is
  // a valid character and so gets the digit message, while FF gets the UTF-8 one. Some literals
  // are split after a byte such as \xff because the following A would otherwise be read as part of
  // the C++ escape.
  const Case cases[] = {
      {"too short", "{\\rt", "", "RTF 剪贴板头不完整"},
      {"header is case-sensitive", "{\\RTF1 x}", "", "RTF 剪贴板头不完整"},
      {"bare header", "{\\rtf", "", "RTF 分组未结束"},
      {"missing closing brace", "{\\rtf1 x", "", "RTF 分组未结束"},
      {"backslash at the end", "{\\rtf1 x\\", "", "RTF 控制序列不完整"},
      {"escape without two bytes", "{\\rtf1 \\'4", "", "RTF 转义字符不完整"},
      {"escape not hexadecimal", "{\\rtf1 \\'zz}", "", "invalid digit found in string"},
      {"escape with minus", "{\\rtf1 \\'-1}", "", "invalid digit found in string"},
      {"escape with two plus signs", "{\\rtf1 \\'++}", "", "invalid digit found in string"},
      {"escape of a two-byte character", "{\\rtf1 \\'\xc3\xa9}", "", "invalid digit found in string"},
      {"escape with a bad first byte",
       "{\\rtf1 \\'\xff"
       "A}",
       "", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"escape with a bad second byte", "{\\rtf1 \\'A\x80}", "", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"escape with a broken pair",
       "{\\rtf1 \\'\xc3"
       "A}",
       "", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"escape ending in a lead byte", "{\\rtf1 \\'A\xc3}", "", "incomplete utf-8 byte sequence from index 1"},
      {"escape of a cut three-byte character", "{\\rtf1 \\'\xe4\xb8}", "",
       "incomplete utf-8 byte sequence from index 0"},
      {"bin without length", "{\\rtf1 \\bin abc}", "", "RTF 二进制长度缺失"},
      {"negative bin", "{\\rtf1 \\bin-1 abc}", "", "number too small to fit in target type"},
      {"bin past the end", "{\\rtf1 \\bin9 abc}", "", "RTF 二进制数据不完整"},
      {"unknown code page", "{\\rtf1\\ansicpg10000 x}", "", "暂不支持这个 RTF 文字编码"},
      {"utf-16 code page", "{\\rtf1\\ansicpg1200 x}", "", "暂不支持这个 RTF 文字编码"},
      {"unicode without value", "{\\rtf1 \\u x}", "", "RTF Unicode 值缺失"},
      {"negative uc", "{\\rtf1\\uc-1 x}", "", "number too small to fit in target type"},
  };
  for (const Case& c : cases) check(c);
}

TEST(RtfReader, AcceptsTwoHundredFiftySixGroupsAndNoMore) {
  // The header's own brace counts as the first group, so the loop adds 255 more to reach 256.
  std::string deep = "{\\rtf1 x";
  for (int i = 1; i < 256; ++i) deep += "{";
  // These close the added groups, and the final brace in each document closes the outer one.
  std::string closing(255, '}');
  check({"256 groups", deep + "y" + closing + "}", "xy"});
  // One more pair around the y makes 257 groups, and the document is refused although its braces
  // balance.
  check({"257 groups", deep + "{y" + closing + "}}", "", "RTF 嵌套层级超过限制"});
}

TEST(RtfReader, BoundsTheTextItCollects) {
  // Six bytes below 1 MiB (1,048,576).
  std::string text(1'048'570, 'a');
  check({"just fits", "{\\rtf1 " + text + "}", text});
  // One byte over the limit in a single run, with no control word in between that would end the
  // run early.
  std::string over(1'048'577, 'a');
  check({"pending bytes over the limit", "{\\rtf1 " + over + "}", "", "RTF 文字超过大小限制"});
  std::string words;
  // Each par gives one line feed, so the output would reach 1,048,577 bytes. Trailing line feeds
  // are trimmed from a finished text, so the expected error shows that the limit applies while
  // text is being collected, not to the trimmed result.
  for (int i = 0; i < 1'048'577; ++i) words += "\\par ";
  check({"output over the limit", "{\\rtf1 " + words + "}", "", "RTF 文字超过大小限制"});
}

}  // namespace
}  // namespace rich_text
