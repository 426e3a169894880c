// The monitor: polls on its timer unless every change is reported, checks soon after a change
// report, and reports each new count once, newest first.
#include <gtest/gtest.h>

#include "fake_system.hpp"

namespace {

using fake::bytes;
using std::chrono::milliseconds;

// Runs the clipboard monitor on a fake loop and a fake pasteboard, so a test decides when time
// passes and when a change report arrives. Two hooks record what comes out: the one given to the
// constructor fills `observed`, the one given to `start` fills `reported`. A test changes the
// pasteboard, optionally sends a change report, advances the loop and compares the recorded
// counts. The last test goes through the C entry points instead and follows one copy from the
// callback to the read request.
class Monitor : public ::testing::Test {
 protected:
  fake::FakeSystem fake;
  std::vector<std::uint64_t> observed, reported;
  // Declared last because it is built from `fake` and its hook writes to `observed`; members are
  // destroyed in reverse order, so the monitor goes before both.
  bridge::ClipboardMonitor monitor{fake.loop, fake.pasteboard, [this](std::uint64_t s) { observed.push_back(s); }};

  // The copy comes before `start`, so count 1 is already there when monitoring begins and later
  // copies count from 2.
  void SetUp() override {
    fake.pasteboard.copy({{"UTF8_STRING", bytes("already there")}});
    monitor.start([this](std::uint64_t s) { reported.push_back(s); });
  }
  void copy() { fake.pasteboard.copy({{"UTF8_STRING", bytes("x")}}); }
};

TEST_F(Monitor, ExistingContentIsNotReported) {
  fake.loop.advance(milliseconds(1000));
  EXPECT_TRUE(reported.empty());
}

// Polling has a 250 ms period: nothing at 249 ms, one report at 250. The copies raise the count
// from 1 to 3, and 2 is never reported since the poll sees just the current count.
TEST_F(Monitor, TwoCopiesBetweenTicksAreOneChange) {
  copy();
  copy();
  fake.loop.advance(milliseconds(249));
  EXPECT_TRUE(reported.empty());
  fake.loop.advance(milliseconds(1));
  EXPECT_EQ(reported, std::vector<std::uint64_t>{3});
  EXPECT_EQ(observed, reported) << "the source is recorded before the change is reported";
  fake.loop.advance(milliseconds(500));
  EXPECT_EQ(reported.size(), 1u);
}

TEST_F(Monitor, ChangeReportsAtHandAreCheckedOnTheLoopsNextTurn) {
  copy();
  fake.pasteboard.notify_change();
  copy();
  fake.pasteboard.notify_change();
  EXPECT_TRUE(reported.empty()) << "checked inside the report, before the reports that came with it";
  // Advancing by zero runs what is already due without reaching the 250 ms poll, so this report
  // can come just from the change reports.
  fake.loop.advance(milliseconds(0));
  EXPECT_EQ(reported, std::vector<std::uint64_t>{3}) << "a burst gives one report with the newest count";
  fake.loop.advance(milliseconds(200));
  EXPECT_EQ(reported.size(), 1u) << "the tick finds nothing new";
}

TEST_F(Monitor, AnyDifferenceCountsAndSourceIsAskedOnlyOnChange) {
  fake.loop.advance(milliseconds(250));
  EXPECT_EQ(fake.applications.queries, 0);
  // The count goes down from 1 to 0, which must still be reported: the comparison is for
  // inequality, not for a larger number.
  fake.pasteboard.set_change_count(0);
  fake.loop.advance(milliseconds(250));
  EXPECT_EQ(reported, std::vector<std::uint64_t>{0});
  EXPECT_EQ(fake.applications.queries, 0) << "the monitor here observes through its own hook";
}

TEST_F(Monitor, StopEndsPollingAndHints) {
  monitor.stop();
  copy();
  fake.pasteboard.notify_change();
  fake.loop.advance(milliseconds(1000));
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(fake.loop.timer_count(), 0u);
}

TEST(MonitorWithAReportForEveryChange, SetsNoPollAndChecksOnlyAfterReports) {
  fake::FakeSystem fake;
  // Must precede `start`, after which the test expects no poll timer to exist.
  fake.pasteboard.set_hints_every_change(true);
  std::vector<std::uint64_t> reported;
  bridge::ClipboardMonitor monitor{fake.loop, fake.pasteboard, nullptr};
  monitor.start([&](std::uint64_t s) { reported.push_back(s); });
  EXPECT_EQ(fake.loop.timer_count(), 0u) << "nothing wakes the loop while the pasteboard is untouched";

  fake.pasteboard.copy({{"UTF8_STRING", bytes("x")}});
  fake.pasteboard.notify_change();
  fake.loop.advance(milliseconds(0));
  EXPECT_EQ(reported, std::vector<std::uint64_t>{1});
  EXPECT_EQ(fake.loop.timer_count(), 0u);

  monitor.stop();
  fake.pasteboard.copy({{"UTF8_STRING", bytes("y")}});
  fake.pasteboard.notify_change();
  fake.loop.advance(milliseconds(1000));
  EXPECT_EQ(reported.size(), 1u) << "a report after stop was acted on";
  EXPECT_EQ(fake.loop.timer_count(), 0u);
}

TEST(MonitorThroughStart, CallbackGetsTheLow32BitsAndTheSourceIsObserved) {
  // Static so that the captureless lambda, which converts to a plain function pointer, can reach
  // it. Cleared because statics survive when the test is repeated in one process.
  static std::vector<std::uint32_t> counts;
  counts.clear();
  fake::FakeSystem fake;
  // The next copy takes the count to 0x100000000, whose low 32 bits are 0. The callback delivers
  // that 0, and the read request below has to be accepted with the same 0.
  fake.pasteboard.set_change_count(0xFFFFFFFFu);
  ASSERT_EQ(qn_mac_start([](std::uint32_t s) { counts.push_back(s); }), 0xFFFFFFFFu);
  fake.applications.front = bridge::FrontApplication{false, "Editor", "Editor"};
  fake.pasteboard.copy({{"UTF8_STRING", bytes("wrapped")}});
  fake.pasteboard.notify_change();
  fake.loop.advance(milliseconds(0));
  ASSERT_EQ(counts, std::vector<std::uint32_t>{0});
  EXPECT_EQ(fake.applications.queries, 1);

  const std::string request = R"({"operation":"read","sequence":0})";
  char* reply = qn_mac_call(reinterpret_cast<const std::uint8_t*>(request.data()), std::ssize(request));
  ASSERT_NE(reply, nullptr);
  auto value = nlohmann::json::parse(reply)["value"];
  qn_mac_free(reply);
  EXPECT_EQ(value["text"], "wrapped");
  EXPECT_EQ(value["source"], "Editor（前台推定）");
  EXPECT_EQ(value["source_id"], "editor");
}

}  // namespace
