// Child processes and condition waits for the desktop runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace platform_services::desktop_support {

// Keeps the GLib default main context running until `done` holds or `timeout` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A child process that is stopped (by its id) when the handle goes.
class Child {
 public:
  Child() = default;
  // `env`: variables to set (an empty value removes one). `input`: written to its stdin.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        const std::string& input = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  // Ends it with SIGKILL and reaps it.
  void kill();
  // Ends it with SIGTERM (then SIGKILL) and reaps it.
  void stop();

 private:
  pid_t pid_ = -1;
};

struct RunResult {
  int status = -1;
  std::string output;
};
// Runs a command to its end and answers its exit status and standard output.
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// A fresh directory under the temporary directory, removed when the handle goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);

// The command line GIO would start from a desktop entry file, split into its arguments;
// {"(unreadable)"} or {"(unparsable)"}.
std::vector<std::string> gio_arguments(const std::string& desktop_file);

}  // namespace platform_services::desktop_support
