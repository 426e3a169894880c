// The blocking pool: threads for work that waits (the store, the pasteboard, the network,
// recognition, a paste that waits for the main thread).
//
// It never starves: a job never waits behind another queued job, because a new thread starts
// whenever a job arrives and no thread is idle. Threads that stay idle for `idle_timeout` end.
// A job's exception is caught and written to standard error; it never ends the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "clipboard_core/result.hpp"

namespace quill_nest_app {

class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  // Runs the jobs already queued, then waits until every thread has ended.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` without waiting. Fails only when no thread is idle and none can be started.
  clipboard_core::Status spawn(std::function<void()> job);

  // Threads alive now (running or idle).
  std::size_t thread_count() const;

  struct State;  // defined by the implementation

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quill_nest_app
