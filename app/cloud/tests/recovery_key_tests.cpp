// The recovery key's text form and its conversion to key bytes.
#include <gtest/gtest.h>

#include <string>

#include "cloud/recovery_key.hpp"
#include "vectors.hpp"

namespace cloud {
namespace {

using test::vectors;

// Reads the shared vectors afresh on each call and converts the JSON string to a std::string, so
// the cases below can cut and rejoin their own copies.
std::string key_text() { return vectors()["recoveryKey"]["text"]; }

TEST(KeyBytesTest, WhiteSpaceAroundTheKeyIsIgnored) {
  const auto expected = test::from_hex(vectors()["recoveryKey"]["bytesHex"].get<std::string>());
  // The bare text comes first as the reference case. U+3000 (ideographic space) and U+2028 (line
  // separator) show that trimming is not limited to ASCII blanks.
  for (const std::string& text :
       {key_text(), " " + key_text() + "\n", "\u3000" + key_text(), "\t" + key_text() + "\u2028"}) {
    auto key = key_bytes(text);
    ASSERT_TRUE(key.ok()) << key.message();
    EXPECT_EQ(std::vector<std::uint8_t>(key->bytes().begin(), key->bytes().end()), expected);
  }
}

struct RefusedKey {
  const char* name;
  std::string text;
  std::string error;
};

class KeyBytesRefusedTest : public ::testing::TestWithParam<RefusedKey> {};

TEST_P(KeyBytesRefusedTest, GivesTheSentence) {
  auto key = key_bytes(GetParam().text);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.message(), GetParam().error);
}

// Expected when the trimmed text is not 43 bytes long: three spaces trim down to nothing and land
// here too.
const std::string kLength = "恢复密钥格式不正确，应为 43 个字符";
// Expected when the length is right but the text does not decode. "\xC3\xA9" is one character in
// two bytes, so 2 + 41 makes 43 bytes and passes the length check, which therefore counts bytes.
const std::string kFormat = "恢复密钥格式不正确";

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyBytesRefusedTest,
    ::testing::Values(RefusedKey{"FortyTwo", key_text().substr(0, 42), kLength},
                      RefusedKey{"FortyFourEndingInPadding", key_text() + "=", kLength},
                      RefusedKey{"Empty", "   ", kLength},
                      RefusedKey{"StandardAlphabetPlus", "+" + key_text().substr(1), kFormat},
                      RefusedKey{"TrailingPadding", key_text().substr(0, 42) + "=", kFormat},
                      // 43 characters carry 258 bits: the last one's 2 low bits must be zero.
                      RefusedKey{"TrailingBitsSet", key_text().substr(0, 42) + "B", kFormat},
                      RefusedKey{"FortyThreeBytesFortyTwoCharacters", "\xC3\xA9" + key_text().substr(0, 41), kFormat},
                      RefusedKey{"InnerSpace", key_text().substr(0, 20) + " " + key_text().substr(21), kFormat}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cloud
