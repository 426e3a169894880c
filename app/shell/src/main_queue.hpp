// Work handed to the main loop from any thread, run in the order it was handed over.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace shell {

class MainQueue {
 public:
  // Queues `task` for the main loop without waiting; false once the loop has stopped.
  bool post(std::function<void()> task);
  // Refuses further tasks.
  void stop();
  // Runs `task` now when on the main thread, else posts it and waits for it to have run.
  void run_and_wait(const std::function<void()>& task);

 private:
  static int drain(void* self);

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool stopped_ = false;
};

// True on the thread that runs the GLib default main context (the process's initial thread).
bool on_main_thread();

}  // namespace shell
