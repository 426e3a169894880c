// The strict reader toolkit: repeated keys, malformed text, integer ranges, field order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "clipboard_core/strict_json.hpp"

namespace clipboard_core {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Checks strict JSON handling from the outside: parse_strict_json on whole texts, ObjectReader on
// one object at a time, and dump_json on the way out. The integer tests send a literal through
// both reading steps, text to DOM and DOM to field, and fold the outcome into a value or an error
// message. Other ObjectReader tests build the DOM in code and skip the parser. Many refusals are
// matched by a fragment of the message, so that wording is part of what these tests hold in place.
TEST(StrictParse, RefusesRepeatedKeysAndMalformedText) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // null: parses
  };
  // A key counts as repeated within one object only: [{"a":1},{"a":2}] and {"a":{"a":1}} pass
  // because each object has its own keys. The two values need not differ, as {"k":1,"k":1} is
  // refused too.
  const Case cases[] = {
      {"repeated top-level key", R"({"a":1,"a":2})", R"(Repeated key "a")"},
      {"repeated nested key", R"({"x":{"b":1,"b":null}})", R"(Repeated key "b")"},
      {"repeated key in array element", R"([{"k":1,"k":1}])", R"(Repeated key "k")"},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", nullptr},
      {"same key at two levels", R"({"a":{"a":1}})", nullptr},
      {"white space between tokens", " { \"a\" : [ 1 , 2.5 , null , true , \"s\" ] } ", nullptr},
      {"trailing text", R"({"a":1}x)", "Malformed JSON"},
      {"unterminated", R"({"a":)", "Malformed JSON"},
      {"empty", "", "Malformed JSON"},
      {"ill-formed UTF-8 in a string", "{\"a\":\"\xFF\"}", "Malformed JSON"},
      {"trailing comma", R"({"a":1,})", "Malformed JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json> parsed = parse_strict_json(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.ok()) << parsed.message();
      // nlohmann's own parser does not refuse repeated keys, so it can serve as the reference only
      // for rows that are expected to parse.
      EXPECT_EQ(*parsed, json::parse(c.text));
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_THAT(parsed.message(), HasSubstr(c.error));
    }
  }
}

// Outside text nests at most 64 levels: deeper text is refused while it is read, so no deep
// value is ever built, copied or written (their recursion would overflow the stack).
TEST(StrictParse, NestingDeeperThan64LevelsIsRefusedWhileReading) {
  // arrays(2) gives [[]], so the innermost empty array counts as a level of its own.
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // objects(2) gives {"a":{"a":1}}. The number in the middle adds no level, which is why
  // objects(64) still parses.
  auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
  };
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // Objects and arrays share one count: a member holding 63 arrays reaches 1 + 63 = 64 and parses,
  // while 64 arrays reach 65 and are refused. The text that is never closed must report its depth,
  // not malformed JSON, which shows that reading stops before the end of the text.
  const Case cases[] = {
      {"64 arrays", arrays(64), true},
      {"64 objects", objects(64), true},
      {"63 arrays in a member", "{\"skip\":" + arrays(63) + "}", true},
      {"65 arrays", arrays(65), false},
      {"65 objects", objects(65), false},
      {"64 arrays in a member", "{\"skip\":" + arrays(64) + "}", false},
      {"100,000 arrays in a member", "{\"skip\":" + arrays(100'000) + "}", false},
      {"100,000 objects", objects(100'000), false},
      {"100,000 arrays never closed", std::string(100'000, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json> parsed = parse_strict_json(c.text);
    if (c.parses) {
      ASSERT_TRUE(parsed.ok()) << parsed.message();
      EXPECT_EQ(*parsed, json::parse(c.text));
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.message(), "JSON nested deeper than 64 levels");
    }
  }
}

// One field read from `{"n": literal}`: either its value or the error message.
template <class Int>
std::variant<Int, std::string> read_number(const std::string& literal) {
  // The literal goes in without added quotes, so "\"5\"" becomes a JSON string and [1] an array.
  Result<json> parsed = parse_strict_json("{\"n\":" + literal + "}");
  if (!parsed) return parsed.message();
  Int value{};
  // The reader writes through the reference it is given, and finish() hands back the outcome, so
  // value is looked at after the status has been checked.
  Status status = ObjectReader(*parsed, "").required("n", value).finish();
  if (!status) return status.message();
  return value;
}

// One literal with its expected outcome. The error is a fragment, checked in addition to the key
// name that check_numbers demands in each failure message.
template <class Int>
struct NumberCase {
  std::string literal;
  std::optional<Int> value;  // none: fails
  const char* error = "";
};

// Callers must name Int themselves, because it cannot be deduced from a braced list of rows.
template <class Int>
void check_numbers(const std::vector<NumberCase<Int>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    auto result = read_number<Int>(c.literal);
    // This tests whether a value is present, not whether it is non-zero, so the row {"0", 0} takes
    // the success branch.
    if (c.value) {
      // The streamed std::get runs only when the assertion fails, and then the variant does hold
      // the message.
      ASSERT_TRUE(std::holds_alternative<Int>(result)) << std::get<std::string>(result);
      EXPECT_EQ(std::get<Int>(result), *c.value);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_THAT(std::get<std::string>(result), HasSubstr("\"n\""));
      EXPECT_THAT(std::get<std::string>(result), HasSubstr(c.error));
    }
  }
}

// 9223372036854775808 is one past INT64_MAX but still fits an unsigned 64-bit number, so it has to
// fail on range. 1.0 and 1e2 are whole numbers by value and are refused for the way they are
// written.
TEST(IntegerFields, SignedSixtyFourBit) {
  check_numbers<std::int64_t>({
      {"0", 0},
      {"-0", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt, "out of range"},
      {"-9223372036854775809", std::nullopt, ""},  // rounds to INT64_MIN as a float
      {"1.5", std::nullopt, "integer"},
      {"1e2", std::nullopt, "integer"},
      {"1.0", std::nullopt, "integer"},
      {"\"5\"", std::nullopt, "integer"},
      {"null", std::nullopt, "null"},
      {"true", std::nullopt, "integer"},
  });
}

// 4294967295 is 2^32 - 1, the last value that fits. Narrowing without a range check would turn
// 4294967296 into 0 and -1 into 4294967295.
TEST(IntegerFields, UnsignedThirtyTwoBit) {
  check_numbers<std::uint32_t>({
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt, "out of range"},
      {"-1", std::nullopt, "out of range"},
      {"2.5", std::nullopt, "integer"},
      {"[1]", std::nullopt, "integer"},
  });
}

// 18446744073709551616 is 2^64 and fits no 64-bit integer, yet it must be reported as out of
// range, while 2.5 and 1e2 must be reported as not being integers.
TEST(IntegerFields, UnsignedSixtyFourBit) {
  check_numbers<std::uint64_t>({
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt, "out of range"},
      {"-1", std::nullopt, "out of range"},
      {"2.5", std::nullopt, "integer"},
      {"1e2", std::nullopt, "integer"},
      {"\"7\"", std::nullopt, "integer"},
  });
}

TEST(IntegerFields, BuiltValuesReadLikeParsedOnes) {
  // A DOM built in code stores positive numbers as signed integers.
  std::uint32_t small = 0;
  EXPECT_TRUE(ObjectReader(json{{"n", 5}}, "").required("n", small).finish().ok());
  EXPECT_EQ(small, 5u);
  EXPECT_FALSE(ObjectReader(json{{"n", -5}}, "").required("n", small).finish().ok());
  // 5.0 is held as a floating-point number and is refused although its value is whole, just like
  // the literal 1.0 in parsed text.
  EXPECT_FALSE(ObjectReader(json{{"n", 5.0}}, "").required("n", small).finish().ok());
}

TEST(ObjectReader, WrongValueWinsOverMissingKeyAndFirstMissingIsNamed) {
  struct Fields {
    bool a = false;
    std::string b;
    std::optional<std::string> c;
    std::uint64_t d = 9;
  };
  // The reader fills f through references, so the finished struct is returned next to the status
  // for the caller to inspect both.
  auto read = [](const json& value) {
    Fields f;
    Status status =
        ObjectReader(value, "").required("a", f.a).required("b", f.b).nullable("c", f.c).defaulted("d", f.d).finish();
    return std::pair(status, f);
  };
  EXPECT_THAT(read(json::object()).first.message(), HasSubstr(R"(Missing key "a")"));
  EXPECT_THAT(read(json{{"a", true}}).first.message(), HasSubstr(R"(Missing key "b")"));
  // Key "a" is missing here and is asked for before "b", yet the wrong type of "b" is reported.
  // The reader therefore cannot stop at the first missing key.
  EXPECT_THAT(read(json{{"b", 1}}).first.message(), HasSubstr(R"(Key "b" must be text)"));
  // A default stands in for an absent key, not for null: "d" set to null is an error.
  EXPECT_THAT(read(json{{"a", true}, {"b", "x"}, {"d", nullptr}}).first.message(), HasSubstr("\"d\""));
  EXPECT_THAT(read(json::array()).first.message(), HasSubstr("JSON object"));
  EXPECT_THAT(read(json(nullptr)).first.message(), HasSubstr("not null"));

  // Null is a legal value for the nullable "c", the absent "d" keeps its initial 9, and the
  // unknown key "zzz" with its nested value is ignored.
  auto [status, fields] = read(json{{"a", true}, {"b", "x"}, {"c", nullptr}, {"zzz", {{"deep", {1, 2}}}}});
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_FALSE(fields.c.has_value());
  EXPECT_EQ(fields.d, 9u);
}

TEST(ObjectReader, ListElementsAndNestedKeysAreNamedByPath) {
  std::vector<std::string> names;
  // The second constructor argument is the path put before the key. The number 3 stands at index
  // 1, counted from zero, which gives outer.names[1].
  Status status = ObjectReader(json{{"names", {"ok", 3}}}, "outer").required("names", names).finish();
  EXPECT_THAT(status.message(), HasSubstr(R"("outer.names[1]")"));
}

TEST(DumpJson, IllFormedTextIsWrittenAsReplacementCharacter) {
  // ordered_json keeps "b" before "a", where plain json would sort them. The literal is split
  // after \xFF because the following c would otherwise be read as a third hex digit.
  nlohmann::ordered_json value = {{"b",
                                   "a\xFF"
                                   "c"},
                                  {"a", 1}};
  std::string text;
  // nlohmann's dump() throws on ill-formed UTF-8 by default, so dump_json must handle such text
  // differently.
  ASSERT_NO_THROW(text = dump_json(value));
  EXPECT_EQ(text,
            "{\"b\":\"a\xEF\xBF\xBD"
            "c\",\"a\":1}");
  // The strict reader refuses ill-formed UTF-8, so this also shows that the written text can be
  // read back.
  EXPECT_TRUE(parse_strict_json(text).ok());
}

}  // namespace
}  // namespace clipboard_core
