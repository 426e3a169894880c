// Lines to standard output from any thread without ever waiting for the reader: a queue and
// a writer thread of its own, so an event emitted while the data mutex is held never blocks.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace harness {

class LineOutput {
 public:
  explicit LineOutput(int fd);
  // Writes what is queued, then stops the writer.
  ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  void push(std::string line);
  // Waits until every queued line is written.
  void flush();

 private:
  void run();

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace harness
