// The session record's JSON: writer order, reader rules, and the independent vectors' texts.
#include <gtest/gtest.h>

#include <string>

#include "cloud/secrets.hpp"
#include "vectors.hpp"

namespace cloud {
namespace {

using test::vectors;

// Copies the wiped buffer into an ordinary string, which gtest can compare and print.
std::string text_of(const WipedString& text) { return {text.begin(), text.end()}; }

// Equality on the whole text pins key order, spacing and escaping at once; comparing parsed values
// would let a change in any of them through.
TEST(SecretsTest, VectorTextsReadAndWriteBackByteForByte) {
  for (const auto& v : vectors()["sessionFiles"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto read = parse_secrets(v["plaintext"].get<std::string>());
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(text_of(write_secrets(*read)), v["plaintext"].get<std::string>());
  }
}

TEST(SecretsTest, AbsentKeyAndGrantWriteAsNullAndRoundTrip) {
  // The initializers are positional and follow the JSON order: cookie, owner, email, key, enabled,
  // device, environment, temporary. Moving a field in Secrets changes what these values mean.
  const Secrets logged_out{"", "", "", std::nullopt, false, "device-1", "env:v1", std::nullopt};
  const std::string text = text_of(write_secrets(logged_out));
  EXPECT_EQ(text, R"({"cookie":"","owner":"","email":"","key":null,"enabled":false,"device":"device-1",)"
                  R"("environment":"env:v1","temporary":null})");
  auto read = parse_secrets(text);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, logged_out);
}

// A negative expiresAt must survive both directions, so the time is signed. The closing "}}" in
// the searched text also shows that `temporary` is the last key of the session object.
TEST(SecretsTest, GrantKeysInOrderAndRoundTrip) {
  const Secrets held{"", "owner", "临时授权连接", "k", true, "d", "e", TemporaryGrant{"id", "tok", "sec", -5, 2}};
  const std::string text = text_of(write_secrets(held));
  EXPECT_NE(
      text.find(R"("temporary":{"id":"id","token":"tok","signingSecret":"sec","expiresAt":-5,"transportVersion":2}})"),
      std::string::npos);
  auto read = parse_secrets(text);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, held);
}

// Left without its closing brace, so that a case can append more fields before adding "}" itself.
// It has no transportVersion.
const std::string kGrant = R"({"id":"i","token":"t","signingSecret":"s","expiresAt":9)";

// Gives `depth` arrays inside one another: 2 makes "[[]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A readable session without `key` and `temporary`. `fields` goes in straight after the
// environment value, so it must be empty or start with a comma.
std::string session_with(const std::string& fields) {
  return R"({"cookie":"c","owner":"o","email":"e","enabled":true,"device":"d","environment":"env")" + fields + "}";
}

// `name` becomes part of the gtest test name, which may hold only letters, digits and underscores.
struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: reads
};

class SecretsReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SecretsReadTest, FollowsTheReaderRules) {
  auto read = parse_secrets(GetParam().text);
  // The success branch checks only that the text reads; the values that come out are checked in
  // the separate tests.
  if (GetParam().error.empty()) {
    EXPECT_TRUE(read.ok()) << read.message();
  } else {
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.message(), GetParam().error);
  }
}

// Refusals quote numbers but not strings: the cases holding "secret" expect a message without it.
// 256 is one past the largest u8. {"cookie":5} lacks most fields, yet its type error is the one
// reported. The malformed text is 17 bytes long, so byte 18 is the position just after its end.
// Depth counts inside ignored keys as well: 1 + 63 arrays is 64 levels and reads, 1 + 64 is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecretsReadTest,
    ::testing::Values(
        ReadCase{"KeyAndTemporaryAbsent", session_with(""), ""},
        ReadCase{"UnknownKeyIgnored", session_with(R"(,"later":{"x":[1]})"), ""},
        ReadCase{"GrantWithVersion", session_with(R"(,"temporary":)" + kGrant + R"(,"transportVersion":2})"), ""},
        ReadCase{"GrantVersion256", session_with(R"(,"temporary":)" + kGrant + R"(,"transportVersion":256})"),
                 "invalid value: integer `256`, expected u8"},
        ReadCase{"GrantVersionNegative", session_with(R"(,"temporary":)" + kGrant + R"(,"transportVersion":-1})"),
                 "invalid value: integer `-1`, expected u8"},
        ReadCase{"GrantWithoutId", session_with(R"(,"temporary":{"token":"t","signingSecret":"s","expiresAt":9})"),
                 "missing field `id`"},
        ReadCase{"GrantRepeatedKey", session_with(R"(,"temporary":)" + kGrant + R"(,"id":"j"})"),
                 "duplicate field `id`"},
        ReadCase{"GrantNotAnObject", session_with(R"(,"temporary":"secret")"),
                 "invalid type: string, expected struct TemporaryGrant"},
        ReadCase{"NoOwner", R"({"cookie":"c","email":"e","enabled":true,"device":"d","environment":"env"})",
                 "missing field `owner`"},
        ReadCase{"NoEnvironment", R"({"cookie":"c","owner":"o","email":"e","enabled":true,"device":"d"})",
                 "missing field `environment`"},
        ReadCase{"RepeatedCookie", session_with(R"(,"cookie":"c2")"), "duplicate field `cookie`"},
        ReadCase{"CookieNotText", R"({"cookie":5})", "invalid type: integer `5`, expected a string"},
        ReadCase{"KeyNotTextIsNotQuoted", session_with(R"(,"key":["secret"])"),
                 "invalid type: sequence, expected a string"},
        ReadCase{"EnabledAsText",
                 R"({"cookie":"c","owner":"o","email":"e","enabled":"secret","device":"d","environment":"x"})",
                 "invalid type: string, expected a boolean"},
        ReadCase{"ExpiresAtFraction",
                 session_with(R"(,"temporary":{"id":"i","token":"t","signingSecret":"s","expiresAt":1.5})"),
                 "invalid type: floating point `1.5`, expected i64"},
        ReadCase{"NotAnObject", R"("secret")", "invalid type: string, expected struct Secrets"},
        ReadCase{"Malformed", R"({"cookie":"secret)", "Malformed JSON at byte 18"},
        // The session object is the first of 64 levels.
        ReadCase{"UnknownKeyNested64Levels", session_with(R"(,"later":)" + nested_arrays(63)), ""},
        ReadCase{"UnknownKeyNested65Levels", session_with(R"(,"later":)" + nested_arrays(64)),
                 "JSON nested deeper than 64 levels"},
        ReadCase{"UnknownKeyNested100000Levels", session_with(R"(,"later":)" + nested_arrays(100'000)),
                 "JSON nested deeper than 64 levels"}),
    [](const auto& info) { return std::string(info.param.name); });

// The version is the one grant field tested here as optional, falling back to 0, whereas a grant
// without `id` is refused. An explicit null key reads as no key, the same as an absent one.
TEST(SecretsTest, GrantWithoutTransportVersionReadsZero) {
  auto read = parse_secrets(session_with(R"(,"key":null,"temporary":)" + kGrant + "}"));
  ASSERT_TRUE(read.ok()) << read.message();
  ASSERT_TRUE(read->temporary);
  EXPECT_EQ(read->temporary->transport_version, 0);
  EXPECT_EQ(read->temporary->expires_at, 9);
  EXPECT_FALSE(read->key);
}

}  // namespace
}  // namespace cloud
