// Start-up with the real change listener of the platform client on the in-memory platform.
// The listener exists once per process, so this binary holds a single test.
#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "fake_application.hpp"
#include "fake_system.hpp"
#include "quill_nest_app/startup.hpp"

namespace {

using namespace quill_nest_app;

TEST(Listener, CopiesAreCapturedDroppedNotificationsReportedAndASecondListenerRefused) {
  fake::FakeSystem fake;
  core_test::TempDir dir;
  // The capture thread is never joined: its application outlives the test.
  auto* app = new fakes::FakeApplication(dir.path() / "data");
  StartupPlatform platform;
  platform.start_monitor = platform::start_monitor;
  platform.load_database_key = [](const std::filesystem::path&) -> clipboard_core::Result<platform_services::Key32> {
    return core_test::test_key();
  };
  platform.device_name = [] { return std::string("测试电脑"); };
  platform.current_sequence = platform::current_sequence;
  ASSERT_TRUE(setup(*app, {"prog", "--background"}, platform, default_components()));
  auto state = app->try_state<AppState>();

  // A copy travels from the monitor through the channel to the store.
  fake.pasteboard.copy({{"UTF8_STRING", fake::bytes("through the channel")}});
  fake.loop.advance(std::chrono::milliseconds(250));
  fake.loop.pump_until([&] { return app->count("history_changed") >= 1; });

  // The next copy's read waits for this (main) thread; meanwhile 65 notifications arrive and
  // the channel of 64 overflows. They carry old counts, so the thread skips them unread.
  fake.pasteboard.copy({{"UTF8_STRING", fake::bytes("while busy")}});
  fake.loop.advance(std::chrono::milliseconds(250));
  for (int i = 0; i < 65; ++i) platform::clipboard_changed(0);
  EXPECT_TRUE(platform::OVERFLOW.load());
  fake.loop.pump_until([&] { return app->count("history_changed") >= 2; });
  ASSERT_TRUE(app->wait_for("capture_status_changed", 2));
  auto status = state->status();
  EXPECT_EQ(status->capture_state, "error");
  EXPECT_EQ(status->last_error, std::string(kNotificationsDropped)) << "even though the copy was stored";
  EXPECT_FALSE(platform::OVERFLOW.load());

  // A second start in this process finds the listener taken.
  fakes::FakeApplication second(dir.path() / "second");
  ASSERT_TRUE(setup(second, {"prog"}, platform, default_components()));
  auto refused = second.try_state<AppState>()->status();
  EXPECT_EQ(refused->capture_state, "error");
  EXPECT_EQ(refused->last_error, "无法启动剪贴板监听，请退出后重试");
  EXPECT_TRUE(second.panel()->visible());
}

}  // namespace
