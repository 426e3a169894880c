#include "glib_main_loop.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>

namespace linux_platform {

struct GlibMainLoop::Job {
  const std::function<void()>* task = nullptr;
  HandOff when = HandOff::prompt;
  bool done = false;
  std::condition_variable finished;
};

struct GlibMainLoop::Timer {
  GlibMainLoop* loop;
  TimerId id;
  bool repeating;
  std::function<void()> fire;
};

GlibMainLoop::~GlibMainLoop() {
  for (auto& [id, source] : timers_) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

bool GlibMainLoop::is_main_thread() const { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

void GlibMainLoop::run_on_main(const std::function<void()>& task, HandOff when) {
  if (is_main_thread()) {
    task();
    return;
  }
  Job job;
  job.task = &task;
  job.when = when;
  std::unique_lock lock(mutex_);
  jobs_.push_back(&job);
  // Always queued: g_main_context_invoke would run the task right here when the main thread
  // happens not to hold the context at this moment. Default priority, so a busy loop inside
  // a wait still comes to it.
  g_idle_add_full(G_PRIORITY_DEFAULT, &GlibMainLoop::drain, this, nullptr);
  job.finished.wait(lock, [&] { return job.done; });
}

bool GlibMainLoop::may_run(const Job& job) const {
  if (waiting_ == 0) return true;
  return job.when == HandOff::prompt && holding_ == 0;
}

gboolean GlibMainLoop::drain(gpointer self) {
  auto* loop = static_cast<GlibMainLoop*>(self);
  std::unique_lock lock(loop->mutex_);
  for (;;) {
    // The first job that may run now; the others stay queued for the end of the wait.
    auto it = std::find_if(loop->jobs_.begin(), loop->jobs_.end(), [&](const Job* j) { return loop->may_run(*j); });
    if (it == loop->jobs_.end()) break;
    Job* job = *it;
    loop->jobs_.erase(it);
    lock.unlock();
    try {
      (*job->task)();
    } catch (...) {
      // The bridge's tasks report their own failures; nothing may unwind into GLib.
    }
    lock.lock();
    job->done = true;
    job->finished.notify_all();
  }
  return G_SOURCE_REMOVE;
}

void GlibMainLoop::schedule_drain() {
  std::lock_guard lock(mutex_);
  if (!jobs_.empty()) g_idle_add_full(G_PRIORITY_DEFAULT, &GlibMainLoop::drain, this, nullptr);
}

gboolean GlibMainLoop::fire(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  const bool repeating = timer->repeating;
  std::function<void()> fire = timer->fire;  // the timer may be cancelled while it fires
  if (!repeating) {
    GlibMainLoop* loop = timer->loop;
    auto it = loop->timers_.find(timer->id);
    if (it != loop->timers_.end()) {
      g_source_unref(it->second);
      loop->timers_.erase(it);
    }
  }
  try {
    fire();
  } catch (...) {
  }
  return repeating ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bridge::MainLoop::TimerId GlibMainLoop::add_timer(std::chrono::milliseconds interval, bool repeating,
                                                  std::function<void()> fire_fn) {
  const TimerId id = next_id_++;
  auto* timer = new Timer{this, id, repeating, std::move(fire_fn)};
  GSource* source = g_timeout_source_new(static_cast<guint>(interval.count()));
  g_source_set_callback(source, &GlibMainLoop::fire, timer, [](gpointer t) { delete static_cast<Timer*>(t); });
  g_source_attach(source, g_main_context_default());
  timers_.emplace(id, source);
  return id;
}

void GlibMainLoop::cancel_timer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  g_source_destroy(it->second);
  g_source_unref(it->second);
  timers_.erase(it);
}

bool GlibMainLoop::wait_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline,
                              Admit admit) {
  ++waiting_;
  const bool holds = admit == Admit::nothing;
  if (holds) ++holding_;
  // Prompt hand-offs queued before this wait began run in it too.
  if (!holds && holding_ == 0) schedule_drain();
  GMainContext* context = g_main_context_default();
  bool result = done();
  while (!result) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // A wake-up at the deadline, so the iteration never sleeps past it.
    GSource* wake = g_timeout_source_new(static_cast<guint>(left));
    g_source_set_callback(
        wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(wake);
    g_source_unref(wake);
    result = done();
  }
  if (holds) --holding_;
  // The end of a wait can let queued hand-offs run.
  if (--waiting_ == 0 || (holds && holding_ == 0)) schedule_drain();
  return result;
}

}  // namespace linux_platform
