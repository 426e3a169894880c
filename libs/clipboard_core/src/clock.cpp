#include "clipboard_core/clock.hpp"

#include <chrono>

namespace clipboard_core {
namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override {
    // Floor, not truncation toward zero, so times before 1970 also drop the sub-millisecond part.
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace clipboard_core
