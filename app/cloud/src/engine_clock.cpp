/*
 * Supplies the engine's time and a wake-up signal that a thread can wait on until a deadline.
 * Deadlines use the steady clock, so setting the system time does not move them; epoch_ms gives
 * wall time.
 */
#include "cloud/engine_clock.hpp"

namespace cloud {
namespace {

class SystemEngineClock final : public EngineClock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t epoch_ms() const override {
    return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                  const std::function<bool()>& ready) override {
    return cv.wait_until(lock, deadline, ready);
  }
};

}  // namespace

std::shared_ptr<EngineClock> system_engine_clock() {
  static const auto clock = std::make_shared<SystemEngineClock>();
  return clock;
}

void WakeChannel::send() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  cv_.notify_all();
}

// A send made before the wait is kept in pending_ and ends it at once; several sends before one
// wait count as one.
bool WakeChannel::wait(Instant deadline) {
  std::unique_lock lock(mutex_);
  const bool woken = clock_->wait_until(lock, cv_, deadline, [this] { return pending_; });
  pending_ = false;
  return woken;
}

}  // namespace cloud
