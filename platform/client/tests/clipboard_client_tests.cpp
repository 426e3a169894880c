// The client's pasteboard functions against scripted replies: snapshot conversion and its
// limits, the write's wire formats, the change count and the notification channel.
#include <gtest/gtest.h>

#include "clipboard_core/base64.hpp"
#include "platform/bridge_client.hpp"
#include "platform/clipboard.hpp"
#include "stub_bridge.hpp"

namespace {

using nlohmann::json;
using platform::Bytes;

// Takes the length from the view, so NULs inside it are kept. A plain literal stops at its first
// NUL, which is why values with a trailing NUL below are built as std::string with an explicit
// length.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string b64(const Bytes& b) { return clipboard_core::base64_encode(b); }
std::string b64(std::string_view t) { return b64(bytes(t)); }

// A complete, valid snapshot for sequence 7 with chosen fields replaced, so a case states just
// what differs. An override of nullptr puts a JSON null in the field, which is not the same as a
// missing field.
json snapshot_reply(json overrides = json::object()) {
  json value = {{"sequence", 7},
                {"text", "hi"},
                {"formats", json::object()},
                {"source", "Editor（前台推定）"},
                {"source_id", "editor"}};
  for (auto& [k, v] : overrides.items()) {
    // The text "<absent>" is a marker for removing the key, so it cannot be used as a real field
    // value in these tests.
    if (v.is_string() && v == "<absent>") {
      value.erase(k);
    } else {
      value[k] = v;
    }
  }
  return {{"value", value}};
}

// Resets the stub before each test. Tests that check platform::SEQUENCE against earlier values
// store their own starting count, since it is a global that outlives a test.
class Client : public ::testing::Test {
 protected:
  void SetUp() override { stub::reset(); }
};

// Replies name formats by MIME type and the snapshot by the stored names: text/rtf becomes "Rich
// Text Format" and text/html becomes "HTML Format". text/other has no stored name and is left out,
// hence two formats from three.
TEST_F(Client, ReadContentConvertsTheSnapshot) {
  stub::reply =
      snapshot_reply({{"formats", {{"text/html", b64("<b>")}, {"text/rtf", b64("{\\rtf1}")}, {"text/other", b64("x")}}},
                      {"png", b64("PNG")}})
          .dump();
  auto snapshot = platform::read_content(7);
  ASSERT_TRUE(snapshot && *snapshot) << snapshot.message();
  EXPECT_EQ(stub::requests.at(0), R"({"operation":"read","sequence":7})");
  EXPECT_EQ(stub::frees, 1);
  const platform::Snapshot& s = **snapshot;
  EXPECT_EQ(s.sequence, 7u);
  EXPECT_EQ(s.text, "hi");
  EXPECT_EQ(s.source, "Editor（前台推定）");
  EXPECT_EQ(s.source_id, "editor");
  EXPECT_EQ(s.png, bytes("PNG"));
  ASSERT_EQ(s.formats.size(), 2u);
  EXPECT_EQ(s.formats.at("Rich Text Format"), bytes("{\\rtf1}"));
  const Bytes& html = s.formats.at("HTML Format");
  // The 3 bytes of "<b>" behind a 105-byte header, which the client puts in front of the bare
  // HTML.
  EXPECT_EQ(html.size(), 108u);
  EXPECT_EQ(std::string(html.begin() + 13, html.begin() + 35), "StartHTML:0000000105\r\n");
}

// A null value, or a snapshot numbered 8 when 7 was asked for, is a success holding no snapshot.
// Callers must tell this apart from an error, so the result and the optional inside it are checked
// separately.
TEST_F(Client, ReadContentAnswersNothing) {
  for (std::string reply : {std::string(R"({"value":null})"), snapshot_reply({{"sequence", 8}}).dump()}) {
    stub::reset();
    stub::reply = reply;
    auto snapshot = platform::read_content(7);
    ASSERT_TRUE(snapshot) << reply;
    EXPECT_FALSE(*snapshot) << reply;
    EXPECT_EQ(stub::frees, 1);
  }
}

// Each case breaks one rule of an otherwise valid reply. The oversized ones are one byte past
// their limit: 1,048,577 for text, 4,194,305 for a format and 33,554,433 for the image. The format
// limit covers "x/any" too, a type the client does not otherwise know. The repeated key is written
// out as raw text because a json object cannot hold the same key twice.
TEST_F(Client, ReadContentRefusals) {
  const std::string big_text(1'048'577, 'a');
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  } cases[] = {
      {"not an object", R"({"value":[]})", "系统响应格式错误"},
      {"sequence missing", snapshot_reply({{"sequence", "<absent>"}}).dump(), "系统响应格式错误"},
      {"sequence as text", snapshot_reply({{"sequence", "7"}}).dump(), "系统响应格式错误"},
      {"sequence negative", snapshot_reply({{"sequence", -1}}).dump(), "系统响应格式错误"},
      {"text missing", snapshot_reply({{"text", "<absent>"}}).dump(), "系统响应格式错误"},
      {"formats not strings", snapshot_reply({{"formats", {{"text/html", 1}}}}).dump(), "系统响应格式错误"},
      {"source missing", snapshot_reply({{"source", "<absent>"}}).dump(), "系统响应格式错误"},
      {"source_id null", snapshot_reply({{"source_id", nullptr}}).dump(), "系统响应格式错误"},
      {"png a number", snapshot_reply({{"png", 5}}).dump(), "系统响应格式错误"},
      {"repeated key", R"({"value":{"sequence":7,"text":"a","text":"b","formats":{},"source":"","source_id":""}})",
       "系统响应格式错误"},
      {"text over 1 MiB", snapshot_reply({{"text", big_text}}).dump(), "文字超过 1 MiB 限制"},
      {"any format over 4 MiB", snapshot_reply({{"formats", {{"x/any", b64(Bytes(4'194'305, 1))}}}}).dump(),
       "富文本超过大小限制"},
      {"image over 32 MiB", snapshot_reply({{"png", b64(Bytes(33'554'433, 1))}}).dump(), "图片超过 32 MiB 限制"},
      {"platform error", R"({"error":"系统操作失败：unsupportedContent"})", "系统操作失败：unsupportedContent"},
  };
  for (const Case& c : cases) {
    stub::reset();
    stub::reply = c.reply;
    auto snapshot = platform::read_content(7);
    ASSERT_FALSE(snapshot) << c.name;
    EXPECT_EQ(snapshot.message(), c.error) << c.name;
    // The reply is released even when its content is refused.
    EXPECT_EQ(stub::frees, 1) << c.name;
  }
  // Not valid base64. The decoder's own message must come through, so the expectation is taken
  // from the decoder instead of a fixed sentence.
  stub::reply = snapshot_reply({{"formats", {{"text/html", "@@@"}}}}).dump();
  auto undecodable = platform::read_content(7);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.message(), clipboard_core::base64_decode("@@@").message());

  // Text of exactly 1 MiB is accepted, and a null "png" means no image, unlike the number 5
  // refused above.
  stub::reply = snapshot_reply({{"text", std::string(1'048'576, 'a')}, {"png", nullptr}}).dump();
  auto limit = platform::read_content(7);
  ASSERT_TRUE(limit && *limit);
  EXPECT_FALSE((*limit)->png);
}

// The reverse mapping of names on writing. The NUL that ends the RTF and HTML values is cut off
// before encoding, while the event marker is sent byte for byte with its NUL. "Other" has no wire
// name and is dropped without an error.
TEST_F(Client, WriteContentSendsTheWireFormats) {
  stub::reply = R"({"value":12})";
  platform::SEQUENCE.store(3);
  // Seven characters and a NUL make 8 bytes; the explicit length keeps the NUL in.
  const Bytes marker = bytes(std::string("{\"v\":1}\0", 8));
  auto sequence = platform::write_content("text",
                                          {{"Rich Text Format", bytes(std::string("{\\rtf1}\0", 8))},
                                           {"HTML Format", platform::Bytes(bytes(std::string("<i>x</i>\0", 9)))},
                                           {"application/x-quillnest-event", marker},
                                           {"Other", bytes("dropped")}},
                                          std::nullopt);
  ASSERT_TRUE(sequence) << sequence.message();
  EXPECT_EQ(*sequence, 12u);
  // The count in the reply replaces the stored 3, so the client already knows the number of its
  // own write.
  EXPECT_EQ(platform::SEQUENCE.load(), 12u);
  const json sent = json::parse(stub::requests.at(0));
  // Compared as parsed JSON, so key order does not matter. A missing image is sent as an explicit
  // null, not left out.
  EXPECT_EQ(sent, json({{"operation", "write"},
                        {"text", "text"},
                        {"png", nullptr},
                        {"formats",
                         {{"text/rtf", b64("{\\rtf1}")},
                          {"text/html", b64("<i>x</i>")},
                          {"application/x-quillnest-event", b64(marker)}}}}));
}

// A format that cannot be sent is skipped and the write still goes ahead: RTF that is empty once
// its NUL is gone, HTML with a header but no offsets, and a marker one byte over 4 MiB. Text and
// image are handled differently, as their limits refuse the whole write.
TEST_F(Client, WriteContentLeavesOutUnusableFormats) {
  stub::reply = R"({"value":1})";
  ASSERT_TRUE(platform::write_content("",
                                      {{"Rich Text Format", Bytes{0}},
                                       {"HTML Format", bytes("Version:1.0\r\n<p>")},
                                       {"application/x-quillnest-event", Bytes(4'194'305, '{')}},
                                      bytes("PNG")));
  const json sent = json::parse(stub::requests.at(0));
  EXPECT_EQ(sent["formats"], json::object());
  EXPECT_EQ(sent["png"], b64("PNG"));
}

// Text and image one byte over their limits fail without a request. A write that the platform
// refuses does reach the bridge, but leaves SEQUENCE at 5, as no new count came back.
TEST_F(Client, WriteContentRefusesBeforeSending) {
  EXPECT_EQ(platform::write_content(std::string(1'048'577, 'a'), {}, std::nullopt).message(), "文字超过 1 MiB 限制");
  EXPECT_EQ(platform::write_content("a", {}, Bytes(33'554'433, 0)).message(), "图片超过大小限制");
  EXPECT_EQ(stub::calls, 0);
  stub::reply = R"({"error":"系统操作失败：writeFailed"})";
  platform::SEQUENCE.store(5);
  EXPECT_EQ(platform::write_content("a", {}, std::nullopt).message(), "系统操作失败：writeFailed");
  EXPECT_EQ(platform::SEQUENCE.load(), 5u);
}

TEST_F(Client, SequenceOnlyMovesForward) {
  platform::SEQUENCE.store(10);
  platform::clipboard_changed(9);
  EXPECT_EQ(platform::SEQUENCE.load(), 10u) << "a late, older count";
  platform::clipboard_changed(11);
  EXPECT_EQ(platform::SEQUENCE.load(), 11u);
  // The count is 32 bits wide and wraps. From 0xFFFFFFF0 to 5 is 21 steps forward (16 to reach
  // zero, then 5), so 5 is the newer count although it is the smaller number. Comparing with a
  // plain greater-than would reject it.
  platform::SEQUENCE.store(0xFFFFFFF0u);
  platform::clipboard_changed(5);
  EXPECT_EQ(platform::SEQUENCE.load(), 5u) << "across the wrap";

  // The stub's direct answer is preferred when there is one; -1 stands for no answer, and
  // current_sequence then falls back to the stored count, 41 here.
  stub::sequence_if_main = 40;
  EXPECT_EQ(platform::current_sequence(), 40u);
  stub::sequence_if_main = -1;
  platform::clipboard_changed(41);
  EXPECT_EQ(platform::current_sequence(), 41u);

  // refresh_sequence sends a request for the count and stores what it gets.
  stub::reply = R"({"value":50})";
  EXPECT_EQ(*platform::refresh_sequence(), 50u);
  EXPECT_EQ(platform::SEQUENCE.load(), 50u);
  EXPECT_EQ(stub::requests.back(), R"({"operation":"sequence"})");

  // Seen from 50, a count of 3 would be an older one and be ignored by clipboard_changed.
  // start_monitor stores it all the same.
  stub::start_answer = 3;
  EXPECT_EQ(platform::start_monitor(), 3u);
  EXPECT_EQ(platform::SEQUENCE.load(), 3u) << "start-up sets the starting point";
}

// The listener is set once per process, so its whole life is one test.
TEST_F(Client, NotificationChannel) {
  // Count 1 arrives before there is a listener, so it is not queued and must not turn up among the
  // received counts below.
  platform::SEQUENCE.store(0);
  platform::clipboard_changed(1);
  EXPECT_EQ(platform::SEQUENCE.load(), 1u) << "before the listener only the count changes";

  auto receiver = platform::start_listener();
  ASSERT_TRUE(receiver);
  auto second = platform::start_listener();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.message(), "剪贴板监听已启动");

  // Cleared first because the flag is global, so that it reports just the sends that follow.
  platform::OVERFLOW.store(false);
  // Counts 2 to 65 are 64 notifications, which fill the channel exactly without overflow.
  for (std::uint32_t s = 2; s < 2 + 64; ++s) platform::clipboard_changed(s);
  EXPECT_FALSE(platform::OVERFLOW.load());
  // The queue has no room for 66, but SEQUENCE still advances to it, so the newest count is known
  // even though its notification is lost.
  platform::clipboard_changed(66);
  EXPECT_TRUE(platform::OVERFLOW.load()) << "the 65th unread notification is dropped";
  EXPECT_EQ(platform::SEQUENCE.load(), 66u);

  // A deadline that has already passed by the time it is used: recv_until hands over what is
  // queued and otherwise times out at once, so the test does not wait.
  const auto now = std::chrono::steady_clock::now();
  // Counts come out in the order they went in. The dropped 66 is absent, so the next receive is a
  // timeout.
  for (std::uint32_t s = 2; s < 2 + 64; ++s) {
    auto got = receiver->recv_until(now);
    ASSERT_EQ(got.kind, platform::Received::Kind::value);
    EXPECT_EQ(got.sequence, s);
  }
  EXPECT_EQ(receiver->recv_until(now).kind, platform::Received::Kind::timeout);
  // Draining has made room again, and the refused second start_listener has not replaced the first
  // channel.
  platform::clipboard_changed(67);
  EXPECT_EQ(receiver->recv_until(now).sequence, 67u) << "the first channel keeps working";
}

// Each side learns that the other is gone. Moving an end into a block-scoped variable destroys it
// at the closing brace, without ending the test.
TEST(ChangeChannel, EndsWhenEverySenderIsGone) {
  auto [sender, receiver] = platform::change_channel(2);
  EXPECT_EQ(sender.try_send(1), platform::SendResult::sent);
  { platform::ChangeSender gone = std::move(sender); }
  // The queue is emptied before the disconnection is reported, so a last change is not lost.
  EXPECT_EQ(receiver.recv().sequence, 1u) << "queued counts are still delivered";
  EXPECT_EQ(receiver.recv().kind, platform::Received::Kind::disconnected);

  auto [lonely, dropped] = platform::change_channel(2);
  { platform::ChangeReceiver gone = std::move(dropped); }
  // The channel is empty with room for 2, so the refusal comes from the missing receiver and not
  // from a full queue.
  EXPECT_EQ(lonely.try_send(1), platform::SendResult::disconnected);
}

}  // namespace
