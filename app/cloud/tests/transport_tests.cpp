// Reading replies and picking the session cookie.
#include <gtest/gtest.h>

#include "cloud/transport.hpp"
#include "fake_transport.hpp"

namespace cloud {
namespace {

using testing::json_reply;

// One row of the reply table; `name` is streamed into failed checks, since every row runs through
// the same assertions.
struct ResponseCase {
  const char* name;
  long status;
  std::string body;
  std::optional<std::string> error;  // none: accepted
};

// Builds valid JSON exactly `depth` arrays deep with the innermost empty: depth 2 gives [[]]. The
// rows with 64 and 65 pin the nesting limit from both sides.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Response, MapsStatusAndBodyToValueOrSentence) {
  // Two bytes short of the limit because the rows add the quotes of a JSON string: quoted, the
  // body is exactly kReplyLimit bytes, and one more 'a' makes it kReplyLimit + 1.
  const std::string full(kReplyLimit - 2, 'a');
  // Serves two rows: with status 200 the depth must be refused as invalid data, with 500 the same
  // body must still end in the sentence for its status.
  const std::string deep_profile = R"({"devices":[{"id":"d","profile":)" + nested_arrays(100'000) + "}]}";
  const ResponseCase cases[] = {
      {"exactly the limit", 200, "\"" + full + "\"", std::nullopt},
      {"one byte over the limit", 200, "\"" + full + "a\"", "云端响应超过限制"},
      {"over the limit with an error status", 500, "\"" + full + "a\"", "云端响应超过限制"},
      {"2xx not JSON", 200, "<html>", "云端返回了无效数据"},
      {"2xx with a repeated key", 204, R"({"a":1,"a":2})", "云端返回了无效数据"},
      {"2xx nested 64 levels", 200, nested_arrays(64), std::nullopt},
      {"2xx nested 65 levels", 200, nested_arrays(65), "云端返回了无效数据"},
      {"2xx with a member nested 100,000 levels", 200, deep_profile, "云端返回了无效数据"},
      {"500 with a member nested 100,000 levels", 500, deep_profile,
       "云端请求失败（HTTP 500），请检查登录状态或稍后重试"},
      {"expired code", 400, R"({"code":"OTP_EXPIRED"})", "验证码无效或已过期，请重新获取"},
      {"invalid code", 400, R"({"code":"INVALID_OTP"})", "验证码无效或已过期，请重新获取"},
      {"too many attempts", 429, R"({"code":"TOO_MANY_ATTEMPTS","message":"Cloud quota reached"})",
       "尝试次数过多，请稍后重新获取验证码"},
      {"unknown code, quota message", 403, R"({"code":"X","message":"Cloud quota reached"})",
       "开发环境云存储已达容量上限，本机数据仍可使用"},
      {"project quota", 403, R"({"message":"Project cloud quota reached"})",
       "开发环境云存储已达容量上限，本机数据仍可使用"},
      {"quota in other case", 403, R"({"message":"cloud quota reached"})",
       "云端请求失败（HTTP 403），请检查登录状态或稍后重试"},
      {"500 not JSON", 500, "oops", "云端请求失败（HTTP 500），请检查登录状态或稍后重试"},
      {"redirect", 302, "", "云端请求失败（HTTP 302），请检查登录状态或稍后重试"},
      {"interim status", 101, "{}", "云端请求失败（HTTP 101），请检查登录状态或稍后重试"},
  };
  for (const auto& c : cases) {
    auto value = response(json_reply(c.status, c.body), kReplyLimit);
    if (c.error) {
      // ASSERT leaves the test at a wrongly accepted row, because the next line reads the message
      // of a refused reply; a failed EXPECT lets the remaining rows run.
      ASSERT_FALSE(value) << c.name;
      EXPECT_EQ(value.message(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(value) << c.name << ": " << (value ? "" : value.message());
    }
  }
}

TEST(Response, ReadErrorAfterTheStatusIsTheClientsText) {
  // The body breaks off after the colon, so status 200 alone would lead to the invalid data
  // sentence; expecting the client's text shows that read_error takes precedence.
  HttpReply reply = json_reply(200, "{\"a\":");
  reply.read_error = "Transferred a partial file";
  auto value = response(reply, kReplyLimit);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.message(), "Transferred a partial file");
}

TEST(SessionCookie, TakesTheLastValidSessionToken) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::optional<std::string> cookie;
  };
  // A match keeps name and value and drops everything from the semicolon on: "b.session_token=2;
  // HttpOnly" gives "b.session_token=2". An invalid later value leaves the earlier match in place.
  const Case cases[] = {
      {"two matches: the second", {"a.session_token=1; Path=/", "b.session_token=2; HttpOnly"}, "b.session_token=2"},
      {"no attributes", {"x.session_token=v"}, "x.session_token=v"},
      {"name without the dot", {"session_token=v"}, std::nullopt},
      {"empty value", {"a.session_token=; Path=/"}, std::nullopt},
      {"carriage return inside", {"a.session_token=v\rx"}, std::nullopt},
      {"line feed inside", {"a.session_token=v\nx"}, std::nullopt},
      {"not visible text", {"a.session_token=v\x01"}, std::nullopt},
      {"later invalid does not replace", {"a.session_token=1", "b.session_token="}, "a.session_token=1"},
      {"other cookies", {"theme=dark", "a.session_data=x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<WipedString> values;
    // The table holds plain strings, so each value is copied by iterators into the WipedString
    // that session_cookie takes.
    for (const auto& v : c.values) values.emplace_back(v.begin(), v.end());
    auto cookie = session_cookie(values);
    if (c.cookie) {
      ASSERT_TRUE(cookie) << c.name;
      EXPECT_EQ(std::string(cookie->begin(), cookie->end()), *c.cookie) << c.name;
    } else {
      EXPECT_FALSE(cookie) << c.name;
    }
  }
}

}  // namespace
}  // namespace cloud
