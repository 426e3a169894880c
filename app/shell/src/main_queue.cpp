/*
 * Tasks from any thread collect in one locked deque, and a GLib idle source on the default main
 * context empties it. post() adds that source only when none is pending, and drain() takes the
 * whole deque at once. run_and_wait() builds a blocking call on top of post().
 */
#include "main_queue.hpp"

#include <glib.h>

#include <condition_variable>
#include <cstdio>
#include <exception>

namespace shell {

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != 0; }

bool MainQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  tasks_.push_back(std::move(task));
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
  }
  return true;
}

void MainQueue::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

int MainQueue::drain(void* self) {
  auto* queue = static_cast<MainQueue*>(self);
  std::deque<std::function<void()>> batch;
  {
    // The lock covers only the swap, so a task may itself call post(). With scheduled_ already
    // false, that call adds a new source, which is needed because this one is removed on return.
    std::lock_guard lock(queue->mutex_);
    batch.swap(queue->tasks_);
    queue->scheduled_ = false;
  }
  for (auto& task : batch) {
    try {
      task();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Quill Nest: a main-loop task failed: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "Quill Nest: a main-loop task failed\n");
    }
  }
  return G_SOURCE_REMOVE;
}

void MainQueue::run_and_wait(const std::function<void()>& task) {
  if (on_main_thread()) {
    task();
    return;
  }
  std::mutex mutex;
  std::condition_variable ran;
  bool done = false;
  const bool posted = post([&] {
    try {
      task();
    } catch (...) {
      std::fprintf(stderr, "Quill Nest: a main-loop task failed\n");
    }
    // Notifying under the lock keeps the waiter from returning and destroying these stack objects
    // during the call.
    std::lock_guard lock(mutex);
    done = true;
    ran.notify_all();
  });
  if (!posted) return;
  std::unique_lock lock(mutex);
  ran.wait(lock, [&] { return done; });
}

}  // namespace shell
