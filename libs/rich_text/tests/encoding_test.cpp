/*
 * Checks the decoders and the two ways of choosing one, by code page number and by label. A
 * generated table feeds bytes through encoding_for_label and decode and compares the result as
 * UTF-8, and a second test makes sure the table covers the listed encodings. The remaining tests
 * pin down the byte order mark and the numbers and labels that must give no encoding.
 */
#include "rich_text/encoding.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace rich_text {
namespace {

using testing::from_hex;
using testing::utf8;

// input_hex holds bytes in the labelled encoding and expected_hex the same text as UTF-8.
struct DecoderVector {
  const char* label;
  const char* input_hex;
  const char* expected_hex;
};

// Produced by tools/gen_tables.mjs from an independent WHATWG decoder.
const DecoderVector kVectors[] = {
#include "decoder_vectors.inc"
};

TEST(Decoder, MatchesTheGoldenVectorsOfTheGenerator) {
  int checked = 0;
  for (const DecoderVector& vector : kVectors) {
    std::optional<Encoding> encoding = encoding_for_label(vector.label);
    // Stops the test here, since the optional is dereferenced below.
    ASSERT_TRUE(encoding) << vector.label;
    std::u16string out;
    decode(*encoding, from_hex(vector.input_hex), out);
    std::vector<std::uint8_t> expected = from_hex(vector.expected_hex);
    EXPECT_EQ(utf8(out), std::string(expected.begin(), expected.end())) << vector.label << " " << vector.input_hex;
    ++checked;
  }
  // An empty table would otherwise pass without testing anything.
  EXPECT_GT(checked, 0);
}

TEST(Decoder, EveryDecoderEncodingHasGoldenVectors) {
  for (Encoding encoding :
       {Encoding::windows_874, Encoding::windows_1250, Encoding::windows_1251, Encoding::windows_1252,
        Encoding::windows_1253, Encoding::windows_1254, Encoding::windows_1255, Encoding::windows_1256,
        Encoding::windows_1257, Encoding::windows_1258, Encoding::shift_jis, Encoding::gbk, Encoding::euc_kr,
        Encoding::big5, Encoding::utf_8}) {
    bool found = false;
    // An unknown label gives an empty optional, which equals no encoding and so cannot count as
    // coverage.
    for (const DecoderVector& vector : kVectors) found = found || encoding_for_label(vector.label) == encoding;
    EXPECT_TRUE(found) << encoding_name(encoding);
  }
}

TEST(Decoder, KeepsAByteOrderMarkAsACharacter) {
  std::u16string out;
  // EF BB BF must come out as U+FEFF in front of the A, not be swallowed as a signature.
  decode(Encoding::utf_8, from_hex("efbbbf41"), out);
  EXPECT_EQ(out, u"\uFEFFA");
}

TEST(Codepage, ResolvesTheCodePagesWithAWhatwgEncoding) {
  struct Case {
    std::int32_t number;
    std::optional<Encoding> encoding;
  };
  // 1249 and 1259 lie just outside the run from 1250 to 1258, and INT32_MIN covers the lowest
  // parameter the RTF reader can pass on.
  const Case cases[] = {
      {874, Encoding::windows_874},
      {932, Encoding::shift_jis},
      {936, Encoding::gbk},
      {949, Encoding::euc_kr},
      {950, Encoding::big5},
      {1250, Encoding::windows_1250},
      {1251, Encoding::windows_1251},
      {1252, Encoding::windows_1252},
      {1253, Encoding::windows_1253},
      {1254, Encoding::windows_1254},
      {1255, Encoding::windows_1255},
      {1256, Encoding::windows_1256},
      {1257, Encoding::windows_1257},
      {1258, Encoding::windows_1258},
      {65001, Encoding::utf_8},
      {10000, std::nullopt},
      {1200, std::nullopt},
      {0, std::nullopt},
      {-1, std::nullopt},
      {1249, std::nullopt},
      {1259, std::nullopt},
      {437, std::nullopt},
      {31, std::nullopt},
      {INT32_MIN, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(codepage(c.number), c.encoding) << c.number;
}

TEST(Label, FollowsTheWhatwgLookupRules) {
  // Surrounding white space and letter case do not matter, and latin1 is a WHATWG label of
  // windows-1252.
  EXPECT_EQ(encoding_for_label(" \tLATIN1\n"), Encoding::windows_1252);
  EXPECT_EQ(encoding_for_label("Shift_JIS"), Encoding::shift_jis);
  EXPECT_EQ(encoding_for_label("GB2312"), Encoding::gbk);
  EXPECT_EQ(encoding_for_label("windows-949"), Encoding::euc_kr);
  EXPECT_EQ(encoding_for_label("iso-8859-11"), Encoding::windows_874);
  EXPECT_EQ(encoding_for_label("utf-16le"), std::nullopt);
  // 936 is accepted as a code page number, yet this spelling is not a label; the next line shows
  // that inner spaces are not removed.
  EXPECT_EQ(encoding_for_label("windows-936"), std::nullopt);
  EXPECT_EQ(encoding_for_label("latin 1"), std::nullopt);
}

}  // namespace
}  // namespace rich_text
