// Writing one item: what it carries, what is refused before the pasteboard is touched, and the
// "write" operation's own decoding.
#include <gtest/gtest.h>

#include "clipboard_core/base64.hpp"
#include "fake_system.hpp"
#include "test_images.hpp"

namespace {

using bridge::Bytes;
using fake::bytes;
using Formats = std::map<std::string, Bytes>;

constexpr const char* kUnsupported = "系统操作失败：unsupportedContent";

// The member order matters: clipboard is constructed from fake.system, so fake has to come first.
// Tests either call clipboard directly or go through fake.bridge.dispatch, and both end at the
// same fake pasteboard.
class Write : public ::testing::Test {
 protected:
  fake::FakeSystem fake;
  bridge::Clipboard clipboard{fake.system};

  // Searches the whole log, so a test that has already written must call clear_log before relying
  // on this.
  bool untouched() const {
    const auto& log = fake.pasteboard.log();
    return std::find(log.begin(), log.end(), "write") == log.end();
  }
};

TEST_F(Write, TextAndRichFormats) {
  auto count = clipboard.write("hello", {{"text/html", bytes("<i>h</i>")}, {"text/rtf", {}}, {"other", bytes("x")}},
                               std::nullopt);
  ASSERT_TRUE(count) << count.message();
  // The returned count is the pasteboard's own change count after the write, which is what a later
  // read or clear has to quote.
  EXPECT_EQ(*count, fake.pasteboard.change_count());
  const auto& item = *fake.pasteboard.written();
  EXPECT_EQ(item.owner_token, clipboard.owner_token());
  EXPECT_EQ(item.text, "hello");
  EXPECT_EQ(item.html, bytes("<i>h</i>"));
  EXPECT_FALSE(item.rtf) << "an empty value is left off";
  EXPECT_FALSE(item.png);
  EXPECT_FALSE(item.host_only);
}

// The image wins over everything else: the caption, HTML and RTF are dropped without an error, and
// the PNG bytes are stored unchanged.
TEST_F(Write, AnImageItemCarriesNoText) {
  const Bytes png = test_images::png(4, 4);
  ASSERT_TRUE(clipboard.write("caption", {{"text/html", bytes("<p>")}, {"text/rtf", bytes("{")}}, png));
  const auto& item = *fake.pasteboard.written();
  EXPECT_EQ(item.png, png);
  EXPECT_FALSE(item.text);
  EXPECT_FALSE(item.html);
  EXPECT_FALSE(item.rtf);
}

TEST_F(Write, RefusalsLeaveThePasteboardUntouched) {
  const std::string marker = R"({"event":"0F8FAD5B-D9CB-469F-A165-70867728950E","v":1})";
  // The oversized cases are one byte past their limits: 1 MiB is 1,048,576 bytes and 4 MiB is
  // 4,194,304. The event marker does not count as content by itself, and neither do formats with
  // empty values. The last image has a well-formed header, so it is its width of 16,001 that gets
  // it refused.
  struct Case {
    const char* name;
    std::string text;
    Formats formats;
    std::optional<Bytes> png;
    const char* error;
  } cases[] = {
      {"marker only", "", {{"application/x-quillnest-event", bytes(marker)}}, std::nullopt, kUnsupported},
      {"nothing", "", {}, std::nullopt, kUnsupported},
      {"empty rich formats", "", {{"text/html", {}}, {"text/rtf", {}}}, std::nullopt, kUnsupported},
      {"text over 1 MiB", std::string(1'048'577, 'a'), {}, std::nullopt, kUnsupported},
      {"html over 4 MiB", "a", {{"text/html", Bytes(4'194'305, 'h')}}, std::nullopt, kUnsupported},
      {"rtf over 4 MiB", "a", {{"text/rtf", Bytes(4'194'305, 'r')}}, std::nullopt, kUnsupported},
      {"invalid image", "a", {}, bytes("not a png"), "系统操作失败：invalidImage"},
      {"image too wide", "", {}, test_images::png_header(16001, 1), "系统操作失败：invalidImage"},
  };
  for (auto& c : cases) {
    // Without this, a write logged earlier would make untouched() fail for the case at hand.
    fake.pasteboard.clear_log();
    auto count = clipboard.write(c.text, c.formats, c.png);
    ASSERT_FALSE(count) << c.name;
    EXPECT_EQ(count.message(), c.error) << c.name;
    EXPECT_TRUE(untouched()) << c.name;
  }
  // Exactly 1 MiB of text together with exactly 4 MiB of HTML is accepted, so both limits are
  // inclusive.
  EXPECT_TRUE(clipboard.write(std::string(1'048'576, 'a'), {{"text/html", Bytes(4'194'304, 'h')}}, std::nullopt));
}

TEST_F(Write, EventMarkerKeepsTheItemOnThisComputer) {
  // The longest marker that is kept. It is a run of braces and not valid JSON, so the write must
  // pass it on without parsing it.
  const Bytes small(1023, '{');
  ASSERT_TRUE(clipboard.write("synced", {{"application/x-quillnest-event", small}}, std::nullopt));
  EXPECT_EQ(fake.pasteboard.written()->marker, small);
  EXPECT_TRUE(fake.pasteboard.written()->host_only);

  // One byte more and the marker is dropped, but the write still succeeds and the item stays
  // host-only. The restriction follows from the marker being supplied, not from its being stored.
  ASSERT_TRUE(clipboard.write("synced", {{"application/x-quillnest-event", Bytes(1024, '{')}}, std::nullopt));
  EXPECT_FALSE(fake.pasteboard.written()->marker) << "a marker of 1,024 bytes is left off";
  EXPECT_TRUE(fake.pasteboard.written()->host_only);
}

TEST_F(Write, PasteboardRefusalPassesThrough) {
  // Makes the fake's write step fail, to show that the pasteboard's message reaches the caller
  // unaltered.
  fake.pasteboard.fail("write", clipboard_core::fail("系统操作失败：writeFailed"));
  auto count = clipboard.write("a", {}, std::nullopt);
  EXPECT_EQ(count.message(), "系统操作失败：writeFailed");
}

TEST_F(Write, OurOwnWriteReadsAsNothing) {
  auto count = clipboard.write("mine", {}, std::nullopt);
  ASSERT_TRUE(count);
  auto snapshot = clipboard.read(*count);
  ASSERT_TRUE(snapshot);
  // Two layers are checked: the read succeeds, but the optional inside it is empty. Reading our
  // own item is therefore not an error.
  EXPECT_FALSE(*snapshot);
}

TEST_F(Write, WriteOperationDecodesItsParameters) {
  using nlohmann::json;
  // Places the count just above 32 bits. The write moves it on to 2^32 + 2, and the operation
  // answers with the low 32 bits, hence the 2 expected below.
  fake.pasteboard.set_change_count((std::uint64_t{1} << 32) + 1);
  const std::string html64 = clipboard_core::base64_encode(bytes("<b>x</b>"));
  auto value = fake.bridge.dispatch(
      {{"operation", "write"}, {"text", "x"}, {"formats", {{"text/html", html64}}}, {"png", nullptr}});
  ASSERT_TRUE(value) << value.message();
  EXPECT_EQ(*value, json(2));
  EXPECT_EQ(fake.pasteboard.written()->html, bytes("<b>x</b>"));

  auto undecodable_png =
      fake.bridge.dispatch({{"operation", "write"}, {"text", "y"}, {"formats", json::object()}, {"png", "%%%"}});
  ASSERT_TRUE(undecodable_png) << "an undecodable image is no image";
  EXPECT_FALSE(fake.pasteboard.written()->png);
  EXPECT_EQ(fake.pasteboard.written()->text, "y");

  // The first three requests have a missing or mistyped parameter, and the error names it. The
  // last two are well-formed but carry an unusable format value: one is not base64, the other
  // decodes to one byte over 4 MiB. Both are refused even under an unknown format name, unlike the
  // undecodable image above, which is merely ignored.
  struct Case {
    json request;
    const char* error_part;
  } cases[] = {
      {{{"operation", "write"}, {"formats", json::object()}}, "系统请求参数无效：text"},
      {{{"operation", "write"}, {"text", "a"}}, "系统请求参数无效：formats"},
      {{{"operation", "write"}, {"text", "a"}, {"formats", {{"text/html", 5}}}}, "系统请求参数无效：formats"},
      {{{"operation", "write"}, {"text", "a"}, {"formats", {{"anything", "not base64!"}}}}, kUnsupported},
      {{{"operation", "write"},
        {"text", "a"},
        {"formats", {{"anything", clipboard_core::base64_encode(Bytes(4'194'305, 1))}}}},
       kUnsupported},
  };
  for (const Case& c : cases) {
    fake.pasteboard.clear_log();
    auto result = fake.bridge.dispatch(c.request);
    // Cut to 100 characters because the last request holds several megabytes of base64.
    ASSERT_FALSE(result) << c.request.dump().substr(0, 100);
    EXPECT_NE(result.message().find(c.error_part), std::string::npos) << result.message();
    EXPECT_TRUE(untouched());
  }
}

}  // namespace

namespace {

TEST_F(Write, APasswordHintIsOfferedAndClearRespectsTheCount) {
  auto count = clipboard.write("secret key", {{"x-kde-passwordManagerHint", bytes("secret")}}, std::nullopt);
  ASSERT_TRUE(count) << count.message();
  EXPECT_EQ(fake.pasteboard.written()->password_hint, bytes("secret"));
  const auto types = fake.pasteboard.current_types();
  EXPECT_NE(std::find(types.begin(), types.end(), "x-kde-passwordManagerHint"), types.end());

  // One below the current count, so the clear answers false, which is not an error, and leaves the
  // item in place.
  auto stale = fake.bridge.dispatch({{"operation", "clear"}, {"sequence", static_cast<std::uint32_t>(*count - 1)}});
  ASSERT_TRUE(stale) << stale.message();
  EXPECT_EQ(*stale, false);
  EXPECT_FALSE(fake.pasteboard.current_types().empty());

  auto cleared = fake.bridge.dispatch({{"operation", "clear"}, {"sequence", static_cast<std::uint32_t>(*count)}});
  ASSERT_TRUE(cleared) << cleared.message();
  EXPECT_EQ(*cleared, true);
  EXPECT_TRUE(fake.pasteboard.current_types().empty());

  // Another application's contents are never dropped.
  fake.pasteboard.copy({{"text/plain", bytes("theirs")}});
  // The count is current here, so it is ownership and not a stale sequence that makes the clear
  // answer false.
  auto foreign = fake.bridge.dispatch(
      {{"operation", "clear"}, {"sequence", static_cast<std::uint32_t>(fake.pasteboard.change_count())}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(*foreign, false);
  EXPECT_FALSE(fake.pasteboard.current_types().empty());
}

}  // namespace
