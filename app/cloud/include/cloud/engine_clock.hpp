// The cloud engine's time: a monotonic clock for deadlines, epoch milliseconds for grants and
// status times, and the timed wait of the "cloud-sync" thread. The system form is real time; a
// test clock moves only when told to, and its waits end when it passes their deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace cloud {

using Instant = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

class EngineClock {
 public:
  virtual ~EngineClock() = default;
  virtual Instant now() const = 0;
  virtual std::int64_t epoch_ms() const = 0;
  // Waits on `cv` (whose mutex `lock` holds) until `ready()` or until `deadline` has passed;
  // answers ready(). Those who make `ready` true notify `cv` while holding the mutex.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                          const std::function<bool()>& ready) = 0;
};

std::shared_ptr<EngineClock> system_engine_clock();

// The wake channel: at most one pending wake; wakes that arrive while one is pending merge.
class WakeChannel {
 public:
  explicit WakeChannel(std::shared_ptr<EngineClock> clock) : clock_(std::move(clock)) {}
  // Never blocks.
  void send();
  // Takes the pending wake, waiting for one until `deadline`; false on time-out.
  bool wait(Instant deadline);

 private:
  std::shared_ptr<EngineClock> clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace cloud
