// The GLib default main context as the bridge's main loop. The main thread is the process's
// initial thread, which runs the application's GLib loop.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include <glib.h>

#include "system.hpp"

namespace linux_platform {

class GlibMainLoop : public bridge::MainLoop {
 public:
  ~GlibMainLoop() override;

  bool is_main_thread() const override;
  void run_on_main(const std::function<void()>& task, HandOff when = HandOff::prompt) override;
  TimerId add_timer(std::chrono::milliseconds interval, bool repeating, std::function<void()> fire) override;
  void cancel_timer(TimerId id) override;

  // What a wait lets run meanwhile besides the loop's own sources.
  enum class Admit {
    nothing,           // hand-offs wait until this wait ends
    prompt_hand_offs,  // prompt hand-offs run between the steps of the waiting operation
  };

  // Main thread: keeps the main loop running until `done` holds or the deadline passes, and
  // answers whether `done` holds. Hand-offs that this wait (or one around it) does not admit
  // wait until it ends; "alone" hand-offs wait until the outermost wait ends.
  bool wait_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline,
                  Admit admit = Admit::nothing);

 private:
  struct Job;
  struct Timer;
  static gboolean drain(gpointer self);
  static gboolean fire(gpointer timer);
  void schedule_drain();
  bool may_run(const Job& job) const;

  std::mutex mutex_;
  std::deque<Job*> jobs_;
  int waiting_ = 0;  // main thread only: the waits under way
  int holding_ = 0;  // main thread only: those of them that admit no hand-off
  TimerId next_id_ = 1;
  std::map<TimerId, GSource*> timers_;  // main thread only
};

}  // namespace linux_platform
