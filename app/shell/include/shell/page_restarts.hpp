// When the page's web process ends (a crash, the kernel's out-of-memory killer), the shell
// loads the page again in a new one. A page that keeps ending would only flicker and burn CPU,
// so after kPageEndLimit ends within kPageEndWindow it is left alone until the user asks for a
// reload.
//
// Threads: the main thread only.
#pragma once

#include <chrono>
#include <deque>

namespace shell {

inline constexpr int kPageEndLimit = 3;
inline constexpr std::chrono::seconds kPageEndWindow{60};

class PageRestarts {
 public:
  using Clock = std::chrono::steady_clock;

  // The web process ended at `now`; true when the page is to be loaded again by itself.
  bool ended(Clock::time_point now);
  // The user asked for a reload: the count starts over.
  void reset() { ends_.clear(); }

 private:
  std::deque<Clock::time_point> ends_;  // within the window before the latest end
};

}  // namespace shell
