/*
 * Runs queued jobs on detached threads that start on demand and end after an idle timeout. spawn
 * queues a job, then wakes a waiting thread or starts another; workers take jobs from the front of
 * the queue. One mutex guards the queue and the counters, and the destructor blocks until every
 * thread has ended and the queue is empty.
 */
#include "quill_nest_app/blocking_pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace quill_nest_app {

struct BlockingPool::State {
  std::chrono::milliseconds idle_timeout;
  std::mutex mutex;
  std::condition_variable work;   // a job arrived, or the pool stops
  std::condition_variable ended;  // a thread ended
  std::deque<std::function<void()>> jobs;
  // Threads not yet ended, busy or waiting; the destructor waits for zero.
  std::size_t live = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

void run_job(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "blocking pool: a job failed: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "blocking pool: a job failed\n");
  }
}

void worker(const std::shared_ptr<BlockingPool::State>& state) {
  pthread_setname_np(pthread_self(), "qn-blocking");
  std::unique_lock lock(state->mutex);
  for (;;) {
    while (state->jobs.empty() && !state->stopping) {
      ++state->idle;
      const bool woke =
          state->work.wait_for(lock, state->idle_timeout, [&] { return !state->jobs.empty() || state->stopping; });
      --state->idle;
      if (!woke) break;
    }
    // Reached with an empty queue after a timeout or a stop. A stop with jobs still queued goes on
    // running them first.
    if (state->jobs.empty()) break;
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    run_job(job);
    job = nullptr;  // the job's captures go before the thread counts as idle
    lock.lock();
  }
  // The thread's own shared pointer keeps State alive while it unlocks, even if the destructor has
  // already returned.
  --state->live;
  state->ended.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout) : state_(std::make_shared<State>()) {
  state_->idle_timeout = idle_timeout;
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work.notify_all();
  state_->ended.wait(lock, [&] { return state_->live == 0; });
  // A job queued while the last thread was ending still runs.
  while (!state_->jobs.empty()) {
    std::function<void()> job = std::move(state_->jobs.front());
    state_->jobs.pop_front();
    lock.unlock();
    run_job(job);
    lock.lock();
  }
}

clipboard_core::Status BlockingPool::spawn(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  // The queue already includes the new job, and a notified thread counts as idle until it wakes.
  // With 2 idle threads, two quick jobs give 2 >= 1 and 2 >= 2, but a third gives 2 >= 3 and
  // starts a thread.
  if (state_->idle >= state_->jobs.size()) {
    state_->work.notify_one();
    return {};
  }
  try {
    std::thread(worker, state_).detach();
    // Counted after the start, yet in time: the new worker needs the mutex held here before it can
    // lower the count.
    ++state_->live;
  } catch (const std::system_error& error) {
    // With no thread left nobody would take the job, so it is removed again and the caller is
    // told.
    if (state_->live == 0) {
      state_->jobs.pop_back();
      return clipboard_core::fail(error.what());
    }
    // The busy threads take it when they are done.
  }
  return {};
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

}  // namespace quill_nest_app
