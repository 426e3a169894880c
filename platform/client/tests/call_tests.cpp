// call: the request it sends, and every way a reply converts (or fails), with the reply
// released exactly once on every path.
#include <gtest/gtest.h>

#include "platform/bridge_client.hpp"
#include "stub_bridge.hpp"

namespace {

using nlohmann::json;

// One shape for the results of call<T> at three different types, so a single table can compare
// them all.
struct Outcome {
  bool ok;
  std::string text;  // the value as text, or the error message
};

// Calls with T and flattens the answer: a string stays as it is, a bool becomes "true" or "false",
// and a number goes through std::to_string. On failure the text is the error message, so a case
// needs just one expected string.
template <class T>
Outcome run(const json& request) {
  auto result = platform::call<T>(request);
  if (!result) return {false, result.message()};
  if constexpr (std::is_same_v<T, std::string>) {
    return {true, *result};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {true, *result ? "true" : "false"};
  } else {
    return {true, std::to_string(*result)};
  }
}

// The stub's reply, recorded requests and counters are shared by the tests in this program, so
// each test starts by resetting them.
class Call : public ::testing::Test {
 protected:
  void SetUp() override { stub::reset(); }
};

// Covers the order of the checks as well as the types. A string under "error" wins even when a
// value is present, while the non-string error 5 is passed over and the value used. Numbers must
// be whole and fit 32 bits: 4294967295 passes and 4294967296 fails, and 1.0 fails too because it
// is written as a floating-point number. A repeated key fails the reply instead of letting the
// last one win.
TEST_F(Call, ReplyConversions) {
  enum class Kind { text, boolean, number };
  struct Case {
    std::optional<std::string> reply;
    // Picks the T that call is instantiated with; number stands for std::uint32_t.
    Kind kind;
    bool ok;
    std::string text;
  } cases[] = {
      {std::nullopt, Kind::boolean, false, "系统接口未返回结果"},
      {R"({"error":"x"})", Kind::text, false, "x"},
      {R"({"error":"剪贴板已变化","value":1})", Kind::number, false, "剪贴板已变化"},
      {R"({"error":5,"value":true})", Kind::boolean, true, "true"},
      {"{}", Kind::boolean, false, "系统响应缺少结果"},
      {"[1]", Kind::boolean, false, "系统响应缺少结果"},
      {R"({"value":"yes"})", Kind::boolean, false, "系统响应格式错误"},
      {R"({"value":1})", Kind::boolean, false, "系统响应格式错误"},
      {R"({"value":null})", Kind::text, false, "系统响应格式错误"},
      {R"({"value":"Linux 6.1.0"})", Kind::text, true, "Linux 6.1.0"},
      {R"({"value":4294967295})", Kind::number, true, "4294967295"},
      {R"({"value":0})", Kind::number, true, "0"},
      {R"({"value":4294967296})", Kind::number, false, "系统响应格式错误"},
      {R"({"value":-1})", Kind::number, false, "系统响应格式错误"},
      {R"({"value":1.5})", Kind::number, false, "系统响应格式错误"},
      {R"({"value":1.0})", Kind::number, false, "系统响应格式错误"},
      {R"({"value":"7"})", Kind::number, false, "系统响应格式错误"},
      {R"({"value":1,"value":2})", Kind::number, false, "系统响应格式错误"},
  };
  for (const Case& c : cases) {
    // Reset for each case, so that the call and release counts below start from zero.
    stub::reset();
    stub::reply = c.reply;
    const json request = {{"operation", "x"}};
    Outcome got = c.kind == Kind::text      ? run<std::string>(request)
                  : c.kind == Kind::boolean ? run<bool>(request)
                                            : run<std::uint32_t>(request);
    const std::string label = c.reply.value_or("<null>");
    EXPECT_EQ(got.ok, c.ok) << label;
    EXPECT_EQ(got.text, c.text) << label;
    EXPECT_EQ(stub::calls, 1) << label;
    // A null reply hands over nothing to release, so the expected count is 0 there and 1 for every
    // other case, failing ones included.
    EXPECT_EQ(stub::frees, c.reply ? 1 : 0) << label;
  }
}

// Malformed JSON is reported with the parser's own message, which differs from the fixed sentence
// for well-formed replies of the wrong shape. The empty reply counts as malformed, and text after
// a complete object is not ignored.
TEST_F(Call, UnparsableReplyGivesTheReaderTextAndIsReleased) {
  for (const char* reply : {"not json", "", "{\"value\":", "{\"value\":1} trailing"}) {
    stub::reset();
    stub::reply = reply;
    auto result = platform::call<bool>({{"operation", "x"}});
    ASSERT_FALSE(result) << reply;
    EXPECT_FALSE(result.message().empty());
    EXPECT_NE(result.message(), "系统响应格式错误") << reply;
    EXPECT_EQ(stub::frees, 1) << reply;
  }
}

// The request is written with "operation" first, yet "enabled" leads on the wire, because
// nlohmann::json keeps object keys sorted. The exact text can therefore be compared.
TEST_F(Call, RequestIsCompactWithSortedKeys) {
  stub::reply = R"({"value":true})";
  ASSERT_TRUE(platform::call<bool>({{"operation", "setAutostart"}, {"enabled", true}}));
  EXPECT_EQ(stub::requests.at(0), R"({"enabled":true,"operation":"setAutostart"})");
}

TEST_F(Call, RequestSizeLimit) {
  stub::reply = R"({"value":true})";
  // The request without its padding, 26 bytes long. A pad of 67,108,864 - 26 = 67,108,838
  // characters brings the serialised request to exactly 64 MiB, which is still accepted.
  const std::string frame = R"({"operation":"x","pad":""})";
  json request = {{"operation", "x"}, {"pad", std::string(67'108'864 - frame.size(), 'a')}};
  ASSERT_TRUE(platform::call<bool>(request));
  EXPECT_EQ(stub::requests.at(0).size(), 67'108'864u);

  // One more character makes 67,108,865 bytes. The call count stays at the 1 from the accepted
  // request.
  request["pad"] = std::string(67'108'865 - frame.size(), 'a');
  auto refused = platform::call<bool>(request);
  EXPECT_EQ(refused.message(), "系统请求超过大小限制");
  EXPECT_EQ(stub::calls, 1) << "nothing is sent";
}

// The byte 0xff cannot occur in UTF-8, so the request cannot be serialised and the call fails with
// a message that names the encoding.
TEST_F(Call, UnwritableRequestFailsBeforeSending) {
  auto result = platform::call<bool>({{"operation", "x"}, {"text", "\xff"}});
  ASSERT_FALSE(result);
  EXPECT_NE(result.message().find("UTF-8"), std::string::npos) << result.message();
  EXPECT_EQ(stub::calls, 0);
}

// Replies with values long enough to be read apart from the rest: the value is the one the
// reply holds, whatever sits around or inside it.
TEST_F(Call, LongValuesReadAsTheReplyHoldsThem) {
  std::string base64(200'000, 'A');
  // Puts a different character at every seventh place, in the order + = z / 9, so the long run is
  // not uniform and has "=" in its middle as well.
  for (std::size_t i = 0; i < base64.size(); i += 7) base64[i] = "+/=9z"[i % 5];
  // A backslash and an n, which JSON reads as one newline: the value must come back unescaped, not
  // as the raw characters of the reply.
  const std::string with_escape = base64.substr(0, 100'000) + "\\n" + base64.substr(100'000);
  const std::string with_space = base64.substr(0, 100'000) + " " + base64.substr(100'000);
  const std::string cases[] = {
      R"({"value":{"png":")" + base64 + R"(","formats":{"text/html":")" + base64 + R"("},"text":"hi"}})",
      R"({"value":[")" + base64 + R"(" , ")" + base64.substr(1) + R"("]})",
      R"({"value":{")" + base64 + R"(" : 1}})",  // a long key
      R"({"value":{"a":")" + with_escape + R"(","b":")" + base64 + R"("}})",
      R"({"value":{"a":")" + with_space + R"("}})",
      R"({"value":{"text":"\u0001qn-lifted-0","png":")" + base64 + R"("}})",  // looks like a stand-in
      R"({"value":{"text":"x\"","png":")" + base64 + R"("}})",
  };
  for (const std::string& reply : cases) {
    stub::reset();
    stub::reply = reply;
    auto value = platform::detail::exchange({{"operation", "x"}});
    ASSERT_TRUE(value) << value.message() << " for " << reply.substr(0, 40);
    // A plain parse of the same reply is the reference, so nested objects, arrays and long keys
    // are compared in full.
    EXPECT_TRUE(*value == json::parse(reply)["value"]) << reply.substr(0, 40);
    EXPECT_EQ(stub::frees, 1);
  }

  // A long value does not hide a repeated key or a broken reply.
  stub::reset();
  // The long "png" is followed by a short one in the same object. The repetition is refused here
  // too, although it sits below "value" and not at the top level.
  stub::reply = R"({"value":{"png":")" + base64 + R"(","png":"x"}})";
  EXPECT_EQ(platform::detail::exchange({{"operation", "x"}}).message(), "系统响应格式错误");
  stub::reset();
  // The inner object is closed but the outer one is not, so the error must be the parser's text
  // and not the format sentence.
  stub::reply = R"({"value":{"png":")" + base64 + R"("})";
  auto broken = platform::detail::exchange({{"operation", "x"}});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.message(), "系统响应格式错误");
}

}  // namespace
