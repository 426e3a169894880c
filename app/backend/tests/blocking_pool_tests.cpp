// The blocking pool never starves: a job that waits for a later job still sees it run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "quill_nest_app/blocking_pool.hpp"

namespace {

using namespace std::chrono_literals;
using quill_nest_app::BlockingPool;

TEST(BlockingPool, GrowsWhenEveryThreadIsBusy) {
  BlockingPool pool;
  // Each job waits for the one after it; a fixed pool of fewer threads would hang.
  constexpr int kChain = 6;
  std::promise<void> released[kChain];
  std::future<void> done[kChain];
  for (int i = 0; i < kChain; ++i) {
    std::packaged_task<void()> job([&, i] {
      if (i + 1 < kChain) released[i + 1].get_future().wait();
      released[i].set_value();
    });
    done[i] = job.get_future();
    ASSERT_TRUE(pool.spawn([job = std::make_shared<std::packaged_task<void()>>(std::move(job))] { (*job)(); }));
  }
  for (int i = 0; i < kChain; ++i) ASSERT_EQ(done[i].wait_for(10s), std::future_status::ready) << "job " << i;
  EXPECT_GE(pool.thread_count(), 1u);
}

TEST(BlockingPool, AFailingJobDoesNotStopThePool) {
  BlockingPool pool;
  ASSERT_TRUE(pool.spawn([] { throw std::runtime_error("job failed"); }));
  std::promise<int> later;
  ASSERT_TRUE(pool.spawn([&] { later.set_value(42); }));
  auto value = later.get_future();
  ASSERT_EQ(value.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(value.get(), 42);
}

TEST(BlockingPool, DestructionRunsTheQueuedJobs) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.spawn([&] { ran.fetch_add(1); }));
  }
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
