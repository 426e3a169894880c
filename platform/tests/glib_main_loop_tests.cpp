// The GLib main loop as the bridge's main thread: hand-offs, waits that keep the loop running
// and decide which hand-offs may run inside them, and timers.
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
  const guint heartbeat = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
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

// A wait that admits prompt hand-offs runs them between its steps; an "alone" hand-off still
// waits for its end, and no hand-off runs while a wait inside it holds them back.
TEST(GlibMainLoop, PromptHandOffsRunInsideAnAdmittingWait) {
  using HandOff = GlibMainLoop::HandOff;
  using Admit = GlibMainLoop::Admit;
  struct Case {
    const char* name;
    HandOff when;
    bool inner_hold;  // a holding wait inside the admitting one, entered before the hand-off
    bool runs_inside;
  };
  const Case cases[] = {
      {"prompt", HandOff::prompt, false, true},
      {"alone", HandOff::alone, false, false},
      {"prompt after a holding wait", HandOff::prompt, true, true},
  };
  for (const Case& c : cases) {
    GlibMainLoop loop;
    std::atomic<bool> queued = false, ran = false;
    bool ran_while_held = false;
    int turns = 0;
    const auto ticker = loop.add_timer(milliseconds(2), true, [&] { ++turns; });
    std::thread worker;
    bool held = false;
    loop.wait_until(
        [&] {
          if (!worker.joinable()) {
            worker = std::thread([&] {
              queued = true;
              loop.run_on_main([&] { ran = true; }, c.when);
            });
          }
          if (c.inner_hold && !held) {
            held = true;
            int start = -1;
            loop.wait_until(
                [&] {
                  if (queued && start < 0) start = turns;
                  return start >= 0 && turns >= start + 10;
                },
                Clock::now() + std::chrono::seconds(10));
            ran_while_held = ran;
          }
          return ran.load() || turns >= 40;
        },
        Clock::now() + std::chrono::seconds(10), Admit::prompt_hand_offs);
    loop.cancel_timer(ticker);
    EXPECT_EQ(ran.load(), c.runs_inside) << c.name;
    EXPECT_FALSE(ran_while_held) << c.name << ": ran inside the holding wait";
    while (!ran) g_main_context_iteration(nullptr, TRUE);
    worker.join();
  }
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
