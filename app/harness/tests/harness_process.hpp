// Drives quill-nest-harness from a test: a child process with JSON lines in and out, its
// answers matched by id and its events collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace harness_test {

using nlohmann::json;
using namespace std::chrono_literals;

class HarnessProcess {
 public:
  HarnessProcess(const std::filesystem::path& executable, const std::vector<std::string>& args);
  // Closes its input and waits for it to end (killing it after 10 s).
  ~HarnessProcess();
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  // The first line: {"ready": ...} or {"fatal": ...}; none when nothing came in time.
  std::optional<json> started(std::chrono::milliseconds limit = 30s);
  // Sends a request with a fresh id and waits for its reply.
  json request(json request, std::chrono::milliseconds limit = 30s);
  json command(const std::string& name, const json& args = json::object());
  json harness(const std::string& op, json fields = json::object());

  std::size_t event_count(const std::string& name);
  // Waits until `name` was emitted at least `times` times.
  bool wait_event(const std::string& name, std::size_t times, std::chrono::milliseconds limit = 10s);
  // The time the `times`-th emission of `name` arrived.
  std::optional<std::chrono::steady_clock::time_point> event_time(const std::string& name, std::size_t times);
  pid_t pid() const { return pid_; }
  // Every line the harness wrote to its standard output so far.
  std::string transcript();

  // Closes the input; the exit status once it ended.
  int finish(std::chrono::milliseconds limit = 10s);

 private:
  void read_lines();
  struct Event {
    std::string name;
    std::chrono::steady_clock::time_point at;
  };

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<json> replies_;
  std::vector<Event> events_;
  std::optional<json> first_;
  std::string transcript_;
  bool closed_ = false;
  std::int64_t next_id_ = 1;
  std::optional<int> status_;
};

// Runs a command to its end with `input` on its standard input; its exit status.
int run(const std::vector<std::string>& argv, const std::string& input = {});

}  // namespace harness_test
