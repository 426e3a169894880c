// The client and the bridge together on the in-memory system: what one side writes the other
// reads, with the thread hand-off in between.
#include <gtest/gtest.h>

#include <future>

#include "fake_system.hpp"
#include "platform/bridge_client.hpp"
#include "platform/clipboard.hpp"
#include "platform/html_format.hpp"

namespace {

using fake::bytes;

// A new in-memory system for each test. platform::SEQUENCE is a global outside it, so a test that
// relies on the count sets it first.
class RoundTrip : public ::testing::Test {
 protected:
  fake::FakeSystem fake;
};

// A copy by another program travels from the fake pasteboard through the monitor to a snapshot on
// the client side.
TEST_F(RoundTrip, ForeignCopyReadsWithStoredFormatNames) {
  platform::SEQUENCE.store(0);
  ASSERT_EQ(platform::start_monitor(), 0u);
  fake.applications.front = bridge::FrontApplication{false, "Browser", "Browser"};
  fake.pasteboard.copy({{"UTF8_STRING", bytes("hi")}, {"text/html", bytes("<b>hi</b>")}});
  // Advancing the fake loop by 250 ms is enough for the monitor to notice the copy, which takes
  // the count from 0 to 1.
  fake.loop.advance(std::chrono::milliseconds(250));
  ASSERT_EQ(platform::SEQUENCE.load(), 1u) << "the monitor reported the change";

  auto snapshot = platform::read_content(1);
  ASSERT_TRUE(snapshot && *snapshot) << snapshot.message();
  EXPECT_EQ((*snapshot)->text, "hi");
  EXPECT_EQ((*snapshot)->source, "Browser（前台推定）");
  // The identifier is the application's name in lower case.
  EXPECT_EQ((*snapshot)->source_id, "browser");
  // The pasteboard holds bare HTML; the header appears on the client's side of the exchange.
  EXPECT_EQ((*snapshot)->formats.at("HTML Format"), platform::html_format(bytes("<b>hi</b>")));
}

TEST_F(RoundTrip, OwnWriteFromAWorkerThreadReadsAsNothing) {
  auto written = std::async(std::launch::async, [] {
    return platform::write_content("mine", {{"HTML Format", platform::html_format(bytes("<i>m</i>"))}}, std::nullopt);
  });
  // The write needs this thread's loop to be served, so the loop is run until the future is ready.
  // Calling get() first would block the very thread the worker is waiting for.
  fake.loop.pump_until([&] { return written.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  auto sequence = written.get();
  ASSERT_TRUE(sequence) << sequence.message();
  EXPECT_EQ(*sequence, fake.pasteboard.change_count());
  EXPECT_EQ(fake.pasteboard.written()->html, bytes("<i>m</i>")) << "the stored header is taken off again";
  EXPECT_EQ(fake.pasteboard.written()->text, "mine");

  // The program's own write gives a success without a snapshot, so it is not taken for a new copy.
  auto snapshot = platform::read_content(*sequence);
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(*snapshot);
}

// No text, format or image is left to write, and the refusal comes from the bridge, not from a
// check in the client. The last two calls show that an unknown request key is ignored and that a
// reply which is not a bool fails conversion.
TEST_F(RoundTrip, PlatformErrorsReachTheCallerUnchanged) {
  auto result = platform::write_content("", {}, std::nullopt);
  EXPECT_EQ(result.message(), "系统操作失败：unsupportedContent");
  EXPECT_EQ(platform::call<std::string>({{"operation", "device"}, {"ignored", 1}}).value(), "测试电脑");
  EXPECT_EQ(platform::call<bool>({{"operation", "target"}}).message(), "系统响应格式错误");
}

}  // namespace
