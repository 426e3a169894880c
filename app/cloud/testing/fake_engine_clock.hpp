// A cloud clock for tests: time moves only through advance(); a timed wait ends when a wake
// arrives or the clock has been moved past its deadline. Tests step the "cloud-sync" thread by
// waiting until it sits in its wait again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "cloud/engine_clock.hpp"

namespace cloud::testing {

class FakeEngineClock final : public EngineClock {
 public:
  explicit FakeEngineClock(std::int64_t epoch_start_ms = 1'800'000'000'000);

  Instant now() const override;
  std::int64_t epoch_ms() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                  const std::function<bool()>& ready) override;

  void advance(Millis by);
  // How many timed waits have begun so far.
  std::uint64_t waits_begun() const;
  // Blocks until at least `count` waits have begun and one of them is waiting now; false after
  // 10 s of real time (a hung or crashed thread).
  bool await_waiting(std::uint64_t count) const;
  // Moves the clock by `by`; when that reaches the pending wait's deadline, waits for the next
  // wait to begin (the loop has finished its turn). False when that never happens.
  bool step(Millis by);
  // The deadline of the wait in progress, if any.
  std::optional<Instant> pending_deadline() const;

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Millis offset_{0};
  std::int64_t epoch_start_;
  Instant start_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  std::uint64_t waits_ = 0;
  std::optional<Instant> deadline_;
  std::optional<Waiter> waiter_;
};

}  // namespace cloud::testing
