/*
 * Keeps the page ends inside a sliding window and tells whether their count, this one included, is
 * still below the limit.
 */
#include "shell/page_restarts.hpp"

namespace shell {

bool PageRestarts::ended(Clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() >= kPageEndWindow) ends_.pop_front();
  ends_.push_back(now);
  return ends_.size() < static_cast<std::size_t>(kPageEndLimit);
}

}  // namespace shell
