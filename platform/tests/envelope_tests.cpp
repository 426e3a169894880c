// The five entry points over the fake system: request envelope, reply envelope, the operation
// table, parameter checks and the hand-off to the main thread.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "fake_system.hpp"
#include "qn_platform/qn_mac.h"
#include "request.hpp"

namespace {

using nlohmann::json;

// Takes the length separately from the data, so a test can pass lengths that do not fit it. The
// reply belongs to the caller, so it is copied and then given back through qn_mac_free.
std::string raw_call(const void* data, std::ptrdiff_t length) {
  char* reply = qn_mac_call(static_cast<const std::uint8_t*>(data), length);
  if (reply == nullptr) return "<null>";
  std::string text(reply);
  qn_mac_free(reply);
  return text;
}

// A null reply arrives here as "<null>", which is not JSON, so parsing throws and the test fails.
json call(std::string_view request) { return json::parse(raw_call(request.data(), request.size())); }

// An error reply must hold the error and nothing else. If there is no error, the returned text
// contains the whole reply, so the failed comparison shows what came back.
std::string error_of(std::string_view request) {
  json reply = call(request);
  EXPECT_EQ(reply.size(), 1u) << reply.dump();
  return reply.value("error", "<no error: " + reply.dump() + ">");
}

constexpr const char* kUnsupported = "系统操作失败：unsupportedContent";

// Gives each test a new fake system. The thread that runs the test counts as the main thread,
// which is why some tests start another one.
class Envelope : public ::testing::Test {
 protected:
  fake::FakeSystem fake;
};

TEST_F(Envelope, RequestSizeBoundaries) {
  EXPECT_EQ(error_of(""), kUnsupported);
  // A missing buffer and a negative length get the same answer as an empty request.
  EXPECT_EQ(json::parse(raw_call(nullptr, 5)).value("error", ""), kUnsupported);
  EXPECT_EQ(json::parse(raw_call("{}", -1)).value("error", ""), kUnsupported);

  // One byte reaches the reader (and is not a JSON object).
  std::string one = error_of("[");
  EXPECT_NE(one.find("系统操作失败：Error Domain=QuillNestPlatform Code=2"), std::string::npos) << one;

  fake.pasteboard.set_change_count(7);
  std::string largest = R"({"operation":"sequence"})";
  // 67,108,864 bytes are 64 MiB, the largest size accepted. JSON allows spaces after the value, so
  // the padded request still parses and can be answered.
  largest.resize(67'108'864, ' ');
  EXPECT_EQ(call(largest), json({{"value", 7}}));

  // One byte more is refused, although the text would still be valid JSON.
  largest.push_back(' ');
  EXPECT_EQ(error_of(largest), kUnsupported);
}

TEST_F(Envelope, TopLevelShapes) {
  struct Case {
    const char* request;
    const char* error_start;
  } cases[] = {
      {R"([{"operation":"sequence"}])", kUnsupported},
      {"[]", kUnsupported},
      {R"("sequence")", "系统操作失败：Error Domain=QuillNestPlatform Code=2"},
      {"5", "系统操作失败：Error Domain=QuillNestPlatform Code=2"},
      {"null", "系统操作失败：Error Domain=QuillNestPlatform Code=2"},
      {R"({"operation":"sequence"} x)", "系统操作失败：Error Domain=QuillNestPlatform Code=2"},
      {"{\"operation\":\"seq\xff\"}", "系统操作失败：Error Domain=QuillNestPlatform Code=2"},
  };
  // Arrays are read but are no request, so they count as unsupported content. Bare values, text
  // after the object and ill-formed UTF-8 get the error of the reader. Only the start is compared,
  // as the rest of that message varies.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.request).rfind(c.error_start, 0), 0u) << c.request << " -> " << error_of(c.request);
  }
}

TEST_F(Envelope, OperationNamesMatchExactly) {
  for (const char* request : {R"({"operation":"Sequence"})", R"({"operation":"unknown"})", R"({"operation":""})"}) {
    EXPECT_EQ(error_of(request), kUnsupported) << request;
  }
  // A missing or non-text operation is a parameter error, whereas a text that names no operation
  // is unsupported content.
  EXPECT_EQ(error_of("{}"), "系统操作失败：Error Domain=QuillNestPlatform Code=1 \"系统请求参数无效：operation\"");
  EXPECT_EQ(error_of(R"({"operation":5})"),
            "系统操作失败：Error Domain=QuillNestPlatform Code=1 \"系统请求参数无效：operation\"");
}

TEST_F(Envelope, ReadSequenceParameterIsChecked) {
  // The sequence must be a whole number that fits 32 unsigned bits: 4294967296 is 2^32, one too
  // many.
  for (const char* request :
       {R"({"operation":"read"})", R"({"operation":"read","sequence":null})", R"({"operation":"read","sequence":"1"})",
        R"({"operation":"read","sequence":-1})", R"({"operation":"read","sequence":4294967296})",
        R"({"operation":"read","sequence":1.5})", R"({"operation":"read","sequence":true})"}) {
    std::string error = error_of(request);
    EXPECT_EQ(error.rfind("系统操作失败：", 0), 0u) << request;
    EXPECT_NE(error.find("系统请求参数无效：sequence"), std::string::npos) << request << " -> " << error;
  }
  // The largest 32-bit value passes the check and reaches the operation, which answers null and
  // not an error.
  EXPECT_EQ(call(R"({"operation":"read","sequence":4294967295})"), json({{"value", nullptr}}));
}

TEST_F(Envelope, SequenceAnswersTheLow32Bits) {
  fake.pasteboard.set_change_count((std::uint64_t{1} << 32) + 9);
  // Keys the operation does not use are ignored.
  EXPECT_EQ(call(R"({"operation":"sequence","ignored":[1,2]})"), json({{"value", 9}}));
  EXPECT_EQ(qn_mac_sequence_if_main(), 9);
}

TEST_F(Envelope, ServiceOperationsCheckTheirParameters) {
  EXPECT_NE(error_of(R"({"operation":"setAutostart"})").find("系统请求参数无效：enabled"), std::string::npos);
  EXPECT_NE(error_of(R"({"operation":"setAutostart","enabled":"yes"})").find("系统请求参数无效：enabled"),
            std::string::npos);
  // "***" is text, so it passes the parameter check and fails later as an image. A missing or
  // numeric png is stopped by the check itself.
  EXPECT_EQ(error_of(R"({"operation":"recognize","png":"***"})"), "系统操作失败：invalidImage");
  EXPECT_NE(error_of(R"({"operation":"recognize"})").find("系统请求参数无效：png"), std::string::npos);
  EXPECT_NE(error_of(R"({"operation":"recognize","png":5})").find("系统请求参数无效：png"), std::string::npos);
}

TEST_F(Envelope, PasteIsRefusedOnTheMainThread) {
  // The three parameters are well formed, so no parameter error can explain the refusal.
  EXPECT_EQ(error_of(R"({"operation":"paste","pid":1,"launched":1.0,"sequence":1})"), "无法恢复原应用焦点，请手动粘贴");
}

TEST_F(Envelope, PasteReportsItsFirstMissingParameterOffMain) {
  struct Case {
    const char* request;
    const char* key;
  } cases[] = {
      {R"({"operation":"paste"})", "pid"},
      {R"({"operation":"paste","pid":2147483648,"launched":1,"sequence":1})", "pid"},
      {R"({"operation":"paste","pid":1,"sequence":1})", "launched"},
      {R"({"operation":"paste","pid":1,"launched":"x","sequence":1})", "launched"},
      {R"({"operation":"paste","pid":1,"launched":1.5})", "sequence"},
  };
  for (const Case& c : cases) {
    // launch::async forces a new thread, since a deferred call would run on this one, where paste
    // is refused. Nothing pumps the main loop during get(), so the parameters must be checked
    // before any hand-off or this would hang.
    std::string error = std::async(std::launch::async, [&] { return error_of(c.request); }).get();
    EXPECT_NE(error.find(std::string("系统请求参数无效：") + c.key), std::string::npos) << c.request << " -> " << error;
  }
}

TEST_F(Envelope, MainThreadOperationsAreHandedOver) {
  fake.pasteboard.set_change_count(41);
  // Atomic because this thread reads it while the worker runs. The other two results are plain
  // variables and are read after the join.
  std::atomic<bool> finished = false;
  std::int64_t off_main = 0;
  std::string reply;
  std::thread worker([&] {
    off_main = qn_mac_sequence_if_main();
    // 24 is the length of the request text in bytes and must follow any change to it.
    reply = raw_call(R"({"operation":"sequence"})", 24);
    finished = true;
  });
  // The worker waits for its task to run on this thread, so joining without pumping first would
  // block both.
  fake.loop.pump_until([&] { return finished.load(); });
  worker.join();
  EXPECT_EQ(off_main, -1);
  EXPECT_EQ(reply, R"({"value":41})");
}

TEST_F(Envelope, StartKeepsTheFirstMonitorAndCallback) {
  // The callbacks become plain function pointers and cannot capture, so they write to static
  // vectors. Those outlive the test and are emptied first in case it runs again.
  static std::vector<std::uint32_t> first, second;
  first.clear();
  second.clear();
  fake.pasteboard.set_change_count(3);
  EXPECT_EQ(qn_mac_start([](std::uint32_t s) { first.push_back(s); }), 3u);
  fake.pasteboard.copy({{"UTF8_STRING", fake::bytes("a")}});
  // The second start answers the current count, 4, but adds no timer and does not replace the
  // callback.
  EXPECT_EQ(qn_mac_start([](std::uint32_t s) { second.push_back(s); }), 4u);
  EXPECT_EQ(fake.loop.timer_count(), 1u);
  // The monitor started at 3, so its next look finds 4 and tells the first callback once.
  fake.loop.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(first, std::vector<std::uint32_t>{4});
  EXPECT_TRUE(second.empty());
}

TEST_F(Envelope, FreeAcceptsNull) { qn_mac_free(nullptr); }

TEST(Required, ConvertsOnlyExactValues) {
  const json request = json::parse(R"({"i":-5,"u":4294967295,"f":2.0,"half":0.5,"big":9007199254740993,
      "neg":-1,"s":"x","b":true,"n":null,"o":{"a":"1"},"bad":{"a":1}})");
  EXPECT_EQ(*bridge::required_int32(request, "i"), -5);
  // 2.0 is accepted as the integer 2 because nothing is lost, while 0.5 is refused.
  EXPECT_EQ(*bridge::required_int32(request, "f"), 2);
  // 4294967295 fits 32 unsigned bits but is beyond the signed maximum of 2147483647.
  EXPECT_FALSE(bridge::required_int32(request, "u"));
  EXPECT_FALSE(bridge::required_int32(request, "half"));
  EXPECT_EQ(*bridge::required_uint32(request, "u"), 4294967295u);
  EXPECT_FALSE(bridge::required_uint32(request, "neg"));
  EXPECT_EQ(*bridge::required_double(request, "half"), 0.5);
  EXPECT_EQ(*bridge::required_double(request, "i"), -5.0);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so it is refused and not
  // rounded.
  EXPECT_FALSE(bridge::required_double(request, "big"));
  EXPECT_FALSE(bridge::required_double(request, "s"));
  EXPECT_TRUE(*bridge::required_bool(request, "b"));
  EXPECT_FALSE(bridge::required_bool(request, "i"));
  EXPECT_FALSE(bridge::required_text(request, "n"));
  EXPECT_FALSE(bridge::required_text(request, "missing"));
  EXPECT_EQ(bridge::required_strings(request, "o")->at("a"), "1");
  // One value that is not text refuses the whole map, and the message names the outer key "bad".
  EXPECT_FALSE(bridge::required_strings(request, "bad"));
  EXPECT_EQ(bridge::required_strings(request, "bad").message(),
            "系统操作失败：Error Domain=QuillNestPlatform Code=1 \"系统请求参数无效：bad\"");
}

}  // namespace
