// The reply writer: the text a client parses is the reply, with bytes as base64 strings, also
// when escaping makes the text outgrow the writer's first estimate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "clipboard_core/base64.hpp"
#include "reply_text.hpp"

namespace {

using bridge::Json;
using Bytes = std::vector<std::uint8_t>;

// Checks the reply writer by parsing its text again and comparing the result with the expected
// JSON, so spacing and the choice of escapes don't matter. Each reply goes through this helper,
// which copies the C string and releases it with `std::free`, and which turns a null result into a
// text that is not valid JSON. A table covers padding, nesting, escaping and ill-formed UTF-8; a
// separate test covers a reply of several megabytes.
std::string written(const Json& reply) {
  char* text = bridge::write_reply(reply);
  if (text == nullptr) return "<null>";
  std::string out(text);
  std::free(text);
  return out;
}

TEST(ReplyText, ReadsBackAsTheReplyWithBytesInBase64) {
  // 10,000 control characters become 60,000 characters of output.
  const std::string controls(10'000, '\x01');  // six characters each once escaped
  struct Case {
    const char* name;
    Json reply;
    Json expected;
  };
  const Case cases[] = {
      {"bytes of every padding",
       Json{{"value",
             {{"a", Json::binary({})},
              {"b", Json::binary({1})},
              {"c", Json::binary({1, 2})},
              {"d", Json::binary({1, 2, 3})}}}},
       Json{{"value", {{"a", ""}, {"b", "AQ=="}, {"c", "AQI="}, {"d", "AQID"}}}}},
      {"bytes in arrays and beside scalars", Json{{"value", {Json::binary({0xff}), 5, -1, 1.5, true, nullptr, "x"}}},
       Json{{"value", {"/w==", 5, -1, 1.5, true, nullptr, "x"}}}},
      {"escapes outgrowing the estimate", Json{{"value", {{"text", controls}, {"png", Json::binary({7})}}}},
       Json{{"value", {{"text", controls}, {"png", "Bw=="}}}}},
      {"keys that need escaping", Json{{"va\"lue", Json::object()}}, Json{{"va\"lue", Json::object()}}},
      {"ill-formed UTF-8", Json{{"error", std::string("a\xff")}}, Json{{"error", "a\xEF\xBF\xBD"}}},
  };
  for (const Case& c : cases) {
    // Parsing without exceptions yields a discarded value for invalid text, so a broken reply
    // fails the comparison under its case name instead of ending the loop.
    const std::string text = written(c.reply);
    EXPECT_EQ(Json::parse(text, nullptr, false), c.expected) << c.name << ": " << text.substr(0, 200);
  }
}

TEST(ReplyText, ALargeImageIsWrittenWhole) {
  // One byte over a multiple of three, so the base64 ends in a padded group after 1,048,576 full
  // ones.
  Bytes png(3 * 1024 * 1024 + 1);
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::string text = written(Json{{"value", {{"png", Json::binary(png)}, {"sequence", 5}}}});
  const Json parsed = Json::parse(text);
  EXPECT_EQ(parsed["value"]["png"], clipboard_core::base64_encode(png));
  EXPECT_EQ(parsed["value"]["sequence"], 5);
}

}  // namespace
