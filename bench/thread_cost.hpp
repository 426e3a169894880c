// What one thread of this process has cost so far, read from /proc: voluntary context switches
// (its wake-ups) and CPU time.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

struct ThreadCost {
  long long switches = 0;
  long long cpu_ns = 0;
};

// The thread of this process with that name, as /proc shows it; empty when there is none.
inline std::string thread_dir(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) return task.path().string();
  }
  return {};
}

inline ThreadCost cost_of(const std::string& dir) {
  ThreadCost cost;
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) cost.switches = std::stoll(line.substr(24));
  }
  std::ifstream schedstat(dir + "/schedstat");
  schedstat >> cost.cpu_ns;
  return cost;
}
