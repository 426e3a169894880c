// The GLib main loop as the bridge's main thread: hand-offs, waits that keep the loop running
// without letting one operation run inside another, and timers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "glib_main_loop.hpp"

namespace {

using linux_platform::GlibMainLoop;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(GlibMainLoop, HandOffRunsOnTheMainThread) {
  GlibMainLoop loop;
  ASSERT_TRUE(loop.is_main_thread());
  std::atomic<bool> ran_on_main = false, finished = false;
  std::thread worker([&] {
    EXPECT_FALSE(loop.is_main_thread());
    loop.run_on_main([&] { ran_on_main = loop.is_main_thread(); });
    finished = true;
    g_main_context_wakeup(nullptr);
  });
  // A heartbeat keeps the iteration from blocking for good should the wake-up land between
  // the check of `finished` and the poll.
  const guint heartbeat = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!finished) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(heartbeat);
  worker.join();
  EXPECT_TRUE(ran_on_main);
}

TEST(GlibMainLoop, HandOffsWaitForTheRunningOperation) {
  GlibMainLoop loop;
  std::atomic<bool> queued = false, ran = false;
  std::thread worker([&] {
    queued = true;
    loop.run_on_main([&] { ran = true; });
  });
  // The main thread is inside an operation that waits with the loop running; other sources
  // get several turns once the hand-off is queued, the hand-off none.
  int turns = 0;
  const auto ticker = loop.add_timer(milliseconds(2), true, [&] {
    if (queued) ++turns;
  });
  loop.wait_until([&] { return ran.load() || turns >= 10; }, Clock::now() + std::chrono::seconds(10));
  loop.cancel_timer(ticker);
  EXPECT_GE(turns, 10);
  EXPECT_FALSE(ran) << "the hand-off ran inside the wait";
  // Outside any wait the queued hand-off runs.
  while (!ran) g_main_context_iteration(nullptr, TRUE);
  worker.join();
}

TEST(GlibMainLoop, WaitKeepsOtherSourcesRunning) {
  GlibMainLoop loop;
  int ticks = 0;
  const auto id = loop.add_timer(milliseconds(10), true, [&] { ++ticks; });
  EXPECT_TRUE(loop.wait_until([&] { return ticks >= 3; }, Clock::now() + std::chrono::seconds(10)));
  loop.cancel_timer(id);
}

TEST(GlibMainLoop, TimersFireAndCancel) {
  GlibMainLoop loop;
  int once = 0, repeating = 0;
  loop.add_timer(milliseconds(1), false, [&] { ++once; });
  GlibMainLoop::TimerId self = 0;
  self = loop.add_timer(milliseconds(1), true, [&] {
    if (++repeating == 3) loop.cancel_timer(self);  // cancelling itself while it fires
  });
  const auto cancelled = loop.add_timer(milliseconds(1), false, [] { ADD_FAILURE() << "a cancelled timer fired"; });
  loop.cancel_timer(cancelled);
  loop.cancel_timer(cancelled);  // twice is harmless
  int idle = 0;
  const auto watch = loop.add_timer(milliseconds(5), true, [&] { ++idle; });
  EXPECT_TRUE(loop.wait_until([&] { return idle >= 10; }, Clock::now() + std::chrono::seconds(10)));
  loop.cancel_timer(watch);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(repeating, 3);
}

}  // namespace
