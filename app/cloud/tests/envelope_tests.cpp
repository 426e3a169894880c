// Sealing and opening envelopes: the independent vectors, the reader's strictness and the
// order in which open reports its errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clipboard_core/base64.hpp"
#include "clipboard_core/digest.hpp"
#include "clipboard_core/hex.hpp"
#include "cloud/envelope.hpp"
#include "vectors.hpp"

namespace cloud {
namespace {

using test::bytes_of;
using test::from_hex;
using test::vectors;

// OpenTest opens this entry with key_text(), so the first envelope in the vectors has to stay one
// sealed with the recovery key's "text".
const nlohmann::json& text_vector() { return vectors()["envelopes"][0]; }
std::string key_text() { return vectors()["recoveryKey"]["text"]; }
// Has to be a well-formed key: the AnotherKey case expects the mismatch sentence, and a malformed
// key would end earlier with the length error.
std::string other_key() { return vectors()["recoveryKey"]["other"]; }
// One sentence covers a wrong key, a wrong aad, changed bytes and a ciphertext too short to hold
// its tag, so the caller can't tell these apart.
const std::string kMismatch = "恢复密钥不匹配或内容已损坏";

// The texts go in unchecked. Cases rely on this to build envelopes that are valid JSON of version
// 1 but carry broken base64 or a nonce of the wrong length.
std::string envelope_of(const std::string& nonce, const std::string& ciphertext) {
  return write_envelope(Envelope{1, nonce, ciphertext});
}

// Sealing normally draws a fresh nonce, so the random source is fixed to the vector's nonce to
// make the whole text comparable. Opening then reads the stored envelope rather than the one just
// sealed, which checks the two directions independently.
TEST(EnvelopeVectorsTest, SealWithTheVectorsNonceGivesTheVectorAndOpens) {
  for (const auto& v : vectors()["envelopes"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const auto plaintext = from_hex(v["plaintextHex"].get<std::string>());
    auto sealed = seal(v["key"].get<std::string>(), plaintext, v["aad"].get<std::string>(),
                       test::fixed_random(from_hex(v["nonceHex"].get<std::string>())));
    ASSERT_TRUE(sealed.ok()) << sealed.message();
    EXPECT_EQ(*sealed, v["envelope"].get<std::string>());
    auto opened = open(v["key"].get<std::string>(), v["envelope"].get<std::string>(), v["aad"].get<std::string>());
    ASSERT_TRUE(opened.ok()) << opened.message();
    EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), plaintext);
  }
}

TEST(EnvelopeVectorsTest, OneMebibyteBinaryPlaintextMatchesTheIndependentEnvelope) {
  const auto& v = vectors()["largeEnvelope"];
  const auto plaintext = test::pattern(v["plaintextSeed"].get<std::string>(), v["plaintextLength"].get<std::size_t>());
  auto sealed = seal(v["key"].get<std::string>(), plaintext, v["aad"].get<std::string>(),
                     test::fixed_random(from_hex(v["nonceHex"].get<std::string>())));
  ASSERT_TRUE(sealed.ok()) << sealed.message();
  // The vectors hold only the length and SHA-256 of this large envelope. The text opened below is
  // therefore the one sealed here, which the digest has tied to the vector.
  EXPECT_EQ(sealed->size(), v["envelopeLength"].get<std::size_t>());
  EXPECT_EQ(clipboard_core::to_hex(clipboard_core::sha256(*sealed)), v["envelopeSha256"].get<std::string>());
  auto opened = open(v["key"].get<std::string>(), *sealed, v["aad"].get<std::string>());
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plaintext.begin(), plaintext.end()));
}

// The three parts are joined with colons and not escaped. Parts may hold colons themselves, as
// "env:v1" and "device:d1" do, so the text can't be split back reliably. Empty parts keep their
// separators, which gives "::".
TEST(EnvelopeVectorsTest, AadIsEnvironmentOwnerAndPurpose) {
  EXPECT_EQ(aad_text("env:v1", "owner", "device:d1"), "env:v1:owner:device:d1");
  EXPECT_EQ(aad_text("", "", ""), "::");
}

TEST(SealTest, TwoSealsOfOnePlaintextDiffer) {
  const auto plaintext = bytes_of("same");
  // No random source is passed, so the default one supplies each nonce. Equal results would mean
  // that a nonce was used twice under one key.
  auto first = seal(key_text(), plaintext, "aad");
  auto second = seal(key_text(), plaintext, "aad");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
}

TEST(SealTest, FailingRandomSourceAndBadKeyAreReported) {
  EXPECT_EQ(seal(key_text(), bytes_of("x"), "aad", test::failing_random()).message(), "随机数不可用");
  // "short" has 5 characters where 43 are required, so the error concerns the key and not the
  // random source.
  EXPECT_EQ(seal("short", bytes_of("x"), "aad").message(), "恢复密钥格式不正确，应为 43 个字符");
}

TEST(SealTest, EmptyOneByteAndOneMebibytePlaintextsRoundTrip) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20}) {
    const auto plaintext = test::pattern("round trip", size);
    auto sealed = seal(key_text(), plaintext, "env:o:p");
    ASSERT_TRUE(sealed.ok()) << sealed.message();
    auto opened = open(key_text(), *sealed, "env:o:p");
    ASSERT_TRUE(opened.ok()) << opened.message();
    // The form of std::equal with four iterators also compares lengths, so a shortened or
    // lengthened result fails too. For size 0 both ranges are empty.
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plaintext.begin(), plaintext.end())) << size;
  }
}

// One row of the open table. The name becomes part of the test's name, so it must be unique in the
// table and use only letters and digits.
struct OpenCase {
  const char* name;
  std::string key;
  std::string envelope;
  std::string aad;
  std::string error;  // empty: opens to the text vector's plaintext
};

class OpenTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenTest, ReportsInOrder) {
  auto opened = open(GetParam().key, GetParam().envelope, GetParam().aad);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(opened.ok()) << opened.message();
    EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()),
              from_hex(text_vector()["plaintextHex"].get<std::string>()));
  } else {
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.message(), GetParam().error);
  }
}

std::string vector_envelope() { return text_vector()["envelope"]; }
std::string vector_aad() { return text_vector()["aad"]; }
// The conversion to std::string copies the text before the temporary parsed document is destroyed.
std::string vector_nonce() { return nlohmann::json::parse(vector_envelope())["nonce"]; }
std::string vector_ciphertext() { return nlohmann::json::parse(vector_envelope())["ciphertext"]; }

// The vector's envelope with its ciphertext bit `bit` flipped.
std::string flipped(std::size_t bit) {
  auto sealed = *clipboard_core::base64_decode(vector_ciphertext());
  // Bits count from the lowest of each byte: bit 3 is mask 8 in byte 0. Encoding the result again
  // keeps the base64 valid, so the failure comes from authentication and not from decoding.
  sealed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  return envelope_of(vector_nonce(), clipboard_core::base64_encode(sealed));
}

std::string owner_swapped_aad() {
  std::string aad = vector_aad();
  // The replacement has the same length, so only the owner's last digit differs. The vector's aad
  // must contain "owner-0001", otherwise replace throws std::out_of_range.
  return aad.replace(aad.find("owner-0001"), 10, "owner-0002");
}

const std::string kFormat = "密文格式无效";
const std::string kUnsupported = "密文版本或大小不支持";
// Nine characters, so it fails as soon as the key is looked at. Any other error reported with it
// shows that the failing check runs before the key's.
const std::string kBadKey = "not a key";
const std::string kKeyLength = "恢复密钥格式不正确，应为 43 个字符";

// Rows mostly break one thing each. VersionTwoBeforeTheKey breaks two, and the version wins.
// Twenty-two 'A's with "==" decode to 16 bytes: valid base64, wrong nonce length. Fourteen 'A's
// with "==" decode to 10 bytes, less than a tag. "AA-A" shows that the URL-safe alphabet is
// refused. FlippedTagBit halves the hex length to get the plaintext's byte count n, and bit 8n + 5
// lies in the first byte after the encrypted text, where the tag begins. ExtraMemberIgnored drops
// the envelope's opening brace with substr(1) and puts a new member in front.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenTest,
    ::testing::Values(
        OpenCase{"NotJson", key_text(), "sealed", vector_aad(), kFormat},
        OpenCase{"VersionAsText", key_text(), R"({"v":"1","nonce":"","ciphertext":""})", vector_aad(), kFormat},
        OpenCase{"NoNonce", key_text(), R"({"v":1,"ciphertext":""})", vector_aad(), kFormat},
        OpenCase{"RepeatedVersion", key_text(), R"({"v":1,"v":1,"nonce":"","ciphertext":""})", vector_aad(), kFormat},
        OpenCase{"VersionTwoBeforeTheKey", kBadKey, R"({"v":2,"nonce":"","ciphertext":""})", vector_aad(),
                 kUnsupported},
        OpenCase{"BadNonceText", key_text(), envelope_of("AAA", vector_ciphertext()), vector_aad(),
                 "Invalid base64 length"},
        OpenCase{"BadCiphertextText", key_text(), envelope_of(vector_nonce(), "AA-A"), vector_aad(),
                 "Invalid base64 character at offset 2"},
        OpenCase{"SixteenByteNonce", key_text(), envelope_of(std::string(22, 'A') + "==", vector_ciphertext()),
                 vector_aad(), "密文随机数无效"},
        OpenCase{"EmptyCiphertext", key_text(), envelope_of(vector_nonce(), ""), vector_aad(), kMismatch},
        OpenCase{"CiphertextShorterThanTheTag", key_text(), envelope_of(vector_nonce(), "AAAAAAAAAAAAAA=="),
                 vector_aad(), kMismatch},
        OpenCase{"AnotherKey", other_key(), vector_envelope(), vector_aad(), kMismatch},
        OpenCase{"AnotherOwner", key_text(), vector_envelope(), owner_swapped_aad(), kMismatch},
        OpenCase{"AnotherPurpose", key_text(), vector_envelope(), vector_aad() + "x", kMismatch},
        OpenCase{"FlippedCiphertextBit", key_text(), flipped(3), vector_aad(), kMismatch},
        OpenCase{"FlippedTagBit", key_text(),
                 flipped(8 * (text_vector()["plaintextHex"].get<std::string>().size() / 2) + 5), vector_aad(),
                 kMismatch},
        OpenCase{"Vector", key_text(), vector_envelope(), vector_aad(), ""},
        OpenCase{"ExtraMemberIgnored", key_text(),
                 R"({"later":{"a":[1,2.5e3,null,true,"\u00e9"]},)" + vector_envelope().substr(1), vector_aad(), ""},
        OpenCase{
            "KeysInAnyOrderWithSpace", key_text(),
            " {\n\"ciphertext\" : \"" + vector_ciphertext() + "\", \"nonce\":\"" + vector_nonce() + "\",\"v\":1 }\t",
            vector_aad(), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Built here rather than in the table, so only this test pays for two 128 MiB texts.
TEST(OpenSizeTest, CiphertextTextLimitIsTestedBeforeTheKey) {
  // One character over the limit is refused although the key is bad as well, so the size is
  // checked first.
  EXPECT_EQ(open(kBadKey, envelope_of("", std::string(kMaxCiphertextText + 1, 'A')), vector_aad()).message(),
            kUnsupported);
  // Exactly at the limit the size passes and the key is reported, ahead of the empty nonce, which
  // is also wrong.
  EXPECT_EQ(open(kBadKey, envelope_of("", std::string(kMaxCiphertextText, 'A')), vector_aad()).message(), kKeyLength);
}

struct ReaderCase {
  const char* name;
  std::string text;
  bool reads;
};

class EnvelopeReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(EnvelopeReaderTest, AcceptsExactlyOneObjectWithTheThreeMembers) {
  auto read = parse_envelope(GetParam().text);
  // Only acceptance is compared here; UnescapesTexts checks the values read.
  EXPECT_EQ(read.ok(), GetParam().reads) << GetParam().text;
  if (!read.ok()) {
    EXPECT_EQ(read.message(), "密文格式无效");
  }
}

// The version must be a plain unsigned 64-bit integer: 18446744073709551615 reads, one more does
// not, and 1.0 and 1e0 are refused although they equal 1. Whether a version is supported is left
// to open. Repeated keys are refused at any depth, even in members that are otherwise ignored.
// ControlCharacterInText is not a raw string, so its \t is a real tab inside the JSON text. In
// IllFormedUtf8 the byte C3 starts a two-byte character but a quote follows. TooDeep closes all
// its 200 brackets, so only the nesting is at fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeReaderTest,
    ::testing::Values(
        ReaderCase{"Minimal", R"({"v":1,"nonce":"","ciphertext":""})", true},
        ReaderCase{"LargeVersionStillReads", R"({"v":18446744073709551615,"nonce":"","ciphertext":""})", true},
        ReaderCase{"VersionBeyond64Bits", R"({"v":18446744073709551616,"nonce":"","ciphertext":""})", false},
        ReaderCase{"NegativeVersion", R"({"v":-1,"nonce":"","ciphertext":""})", false},
        ReaderCase{"FractionalVersion", R"({"v":1.0,"nonce":"","ciphertext":""})", false},
        ReaderCase{"ExponentVersion", R"({"v":1e0,"nonce":"","ciphertext":""})", false},
        ReaderCase{"LeadingZeroVersion", R"({"v":01,"nonce":"","ciphertext":""})", false},
        ReaderCase{"NullNonce", R"({"v":1,"nonce":null,"ciphertext":""})", false},
        ReaderCase{"NoCiphertext", R"({"v":1,"nonce":""})", false},
        ReaderCase{"NoVersion", R"({"nonce":"","ciphertext":""})", false}, ReaderCase{"Array", R"([1])", false},
        ReaderCase{"TrailingText", R"({"v":1,"nonce":"","ciphertext":""}x)", false},
        ReaderCase{"TrailingComma", R"({"v":1,"nonce":"","ciphertext":"",})", false},
        ReaderCase{"RepeatedUnknownKey", R"({"a":1,"a":2,"v":1,"nonce":"","ciphertext":""})", false},
        ReaderCase{"RepeatedNestedKey", R"({"a":{"b":1,"b":1},"v":1,"nonce":"","ciphertext":""})", false},
        ReaderCase{"EscapedText", R"({"v":1,"nonce":"\u0041\/","ciphertext":"\ud83d\ude00"})", true},
        ReaderCase{"LoneSurrogate", R"({"v":1,"nonce":"\ud83d","ciphertext":""})", false},
        ReaderCase{"BadEscape", R"({"v":1,"nonce":"\x","ciphertext":""})", false},
        ReaderCase{"ControlCharacterInText", "{\"v\":1,\"nonce\":\"\t\",\"ciphertext\":\"\"}", false},
        ReaderCase{"IllFormedUtf8", "{\"v\":1,\"nonce\":\"\xC3\",\"ciphertext\":\"\"}", false},
        ReaderCase{"TooDeep",
                   "{\"a\":" + std::string(200, '[') + std::string(200, ']') + R"(,"v":1,"nonce":"","ciphertext":""})",
                   false},
        ReaderCase{"BadLiteral", R"({"a":tru,"v":1,"nonce":"","ciphertext":""})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST without parameters, registered outside the "Cases/" prefix, so the filter
// "EnvelopeReaderTest.*" selects this test and not the table.
TEST(EnvelopeReaderTest, UnescapesTexts) {
  auto read = parse_envelope(R"({"v":1,"nonce":"\u0041\/\n","ciphertext":"\ud83d\ude00\u00e9"})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->nonce, "A/\n");
  EXPECT_EQ(read->ciphertext, "\xF0\x9F\x98\x80\xC3\xA9");
}

}  // namespace
}  // namespace cloud
