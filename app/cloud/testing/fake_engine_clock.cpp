/*
 * Gives the engine a clock that stands still until a test moves it. wait_until() publishes the
 * waiting thread's mutex, condition variable and deadline; advance() uses them to wake that
 * thread, and await_waiting() and step() use them to keep the test in step with it. There is one
 * waiter slot, so the clock follows a single waiting thread at a time.
 */
#include "fake_engine_clock.hpp"

namespace cloud::testing {

FakeEngineClock::FakeEngineClock(std::int64_t epoch_start_ms) : epoch_start_(epoch_start_ms) {}

Instant FakeEngineClock::now() const {
  std::lock_guard lock(mutex_);
  return start_ + offset_;
}

std::int64_t FakeEngineClock::epoch_ms() const {
  std::lock_guard lock(mutex_);
  return epoch_start_ + offset_.count();
}

// The caller holds `lock`, and ready() is evaluated under it. The result is ready() at the end, so
// a wait that merely timed out gives false.
bool FakeEngineClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                                 const std::function<bool()>& ready) {
  {
    std::lock_guard own(mutex_);
    ++waits_;
    deadline_ = deadline;
    waiter_ = Waiter{lock.mutex(), &cv};
  }
  changed_.notify_all();
  auto passed = [&] {
    std::lock_guard own(mutex_);
    return start_ + offset_ >= deadline;
  };
  while (!ready() && !passed()) cv.wait(lock);
  {
    std::lock_guard own(mutex_);
    deadline_.reset();
    waiter_.reset();
  }
  changed_.notify_all();
  return ready();
}

void FakeEngineClock::advance(Millis by) {
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    offset_ += by;
    // Copied out so that mutex_ is free before the waiter's mutex is taken; wait_until() locks the
    // two in the opposite order, and holding both here could deadlock.
    waiter = waiter_;
  }
  // Notified under the waiter's own mutex, so the move cannot slip between its check and wait.
  if (waiter) {
    std::lock_guard lock(*waiter->mutex);
    waiter->cv->notify_all();
  }
}

std::uint64_t FakeEngineClock::waits_begun() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

bool FakeEngineClock::await_waiting(std::uint64_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waits_ >= count && waiter_.has_value(); });
}

bool FakeEngineClock::step(Millis by) {
  std::optional<Instant> deadline;
  std::uint64_t begun = 0;
  {
    std::lock_guard lock(mutex_);
    deadline = deadline_;
    // Read before the move, since the woken thread may begin its next wait at once. With a
    // deadline 500 ms away, step(200) returns immediately and a following step(300) waits for wait
    // number begun + 1.
    begun = waits_;
  }
  advance(by);
  if (!deadline || now() < *deadline) return true;
  return await_waiting(begun + 1);
}

std::optional<Instant> FakeEngineClock::pending_deadline() const {
  std::lock_guard lock(mutex_);
  return deadline_;
}

}  // namespace cloud::testing
