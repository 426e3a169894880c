// The harness's shell: emitting never waits, not for a stuck reader of its output and not for
// the main thread, so the capture thread can emit while it holds the data mutex.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "core_test_support.hpp"
#include "headless_application.hpp"

namespace {

using namespace std::chrono_literals;

TEST(HeadlessApplication, AnEmitUnderTheDataMutexCompletesWhileTheMainThreadWaitsForIt) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  core_test::TempDir dir;
  auto state = core_test::make_state(dir.path(), clipboard_core::system_clock());
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto out = std::make_unique<harness::LineOutput>(fds[1]);
  harness::HeadlessApplication app(dir.path(), *out, loop);

  std::promise<void> held, main_waiting, emitted, main_locked;
  // The capture thread: holds the mutex and emits far more than the pipe holds unread.
  std::thread capture([&] {
    auto inner = state->inner->lock();
    held.set_value();
    main_waiting.get_future().wait();
    for (int i = 0; i < 20000; ++i) (void)app.emit("history_changed", nullptr);
    emitted.set_value();
  });
  // The stand-in main thread: waits for the data mutex (as show_panel does).
  std::thread main_thread([&] {
    held.get_future().wait();
    main_waiting.set_value();
    auto inner = state->inner->lock();
    main_locked.set_value();
  });

  auto emitted_future = emitted.get_future();
  auto locked_future = main_locked.get_future();
  const bool emit_done = emitted_future.wait_for(10s) == std::future_status::ready;
  const bool main_done = locked_future.wait_for(10s) == std::future_status::ready;
  if (!emit_done || !main_done) {
    capture.detach();
    main_thread.detach();
    FAIL() << "an emission waited";
  }
  capture.join();
  main_thread.join();

  // Drain the pipe so the writer can finish: every line arrives.
  std::size_t lines = 0;
  std::thread drain([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    }
  });
  out.reset();
  ::close(fds[1]);
  drain.join();
  ::close(fds[0]);
  EXPECT_EQ(lines, 20000u);
  g_main_loop_unref(loop);
}

}  // namespace
