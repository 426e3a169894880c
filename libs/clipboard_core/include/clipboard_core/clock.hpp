// The time seam: every constructor that stamps "now" takes a Clock, so tests can drive time.
#pragma once

#include <atomic>
#include <cstdint>

namespace clipboard_core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole milliseconds since the Unix epoch (UTC); the sub-millisecond part is dropped.
  virtual std::int64_t now_ms() const = 0;
};

// The system's real-time clock.
const Clock& system_clock();

// A clock that only moves when told to; safe to read and set from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_ms = 0) : now_(start_ms) {}
  std::int64_t now_ms() const override { return now_.load(); }
  void set(std::int64_t ms) { now_.store(ms); }
  void advance(std::int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace clipboard_core
