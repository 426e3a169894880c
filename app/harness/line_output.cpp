/*
 * Carries lines from callers to a file descriptor through a locked queue, which one writer thread
 * empties in order, releasing the lock during each write.
 */
#include "line_output.hpp"

#include <unistd.h>

#include <cerrno>

namespace harness {

LineOutput::LineOutput(int fd) : fd_(fd), writer_([this] { run(); }) {}

LineOutput::~LineOutput() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void LineOutput::push(std::string line) {
  line.push_back('\n');
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  changed_.notify_all();
}

void LineOutput::flush() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: run() takes a line out before writing it, and writing_ covers
  // that last line.
  changed_.wait(lock, [&] { return lines_.empty() && !writing_; });
}

void LineOutput::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !lines_.empty() || stopping_; });
    // Stopping takes effect once the queue is empty, so lines pushed earlier are still handled.
    if (lines_.empty()) return;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    writing_ = true;
    lock.unlock();
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the reader went away: the line is dropped
      done += static_cast<std::size_t>(n);
    }
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

}  // namespace harness
