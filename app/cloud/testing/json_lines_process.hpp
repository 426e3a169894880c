// A child process spoken to in JSON lines: one command line in, one answer line out. The
// service-backed pairing tests drive the phone simulator and the page-role driver this way.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cloud::testing {

class JsonLinesProcess {
 public:
  // Starts `argv` in `dir` with this process's environment.
  JsonLinesProcess(std::vector<std::string> argv, const std::filesystem::path& dir);
  // A simulator script of the development service: node --import tsx test/sim/<name>.ts.
  static JsonLinesProcess simulator(const std::string& name);
  ~JsonLinesProcess();
  JsonLinesProcess(const JsonLinesProcess&) = delete;
  JsonLinesProcess& operator=(const JsonLinesProcess&) = delete;
  JsonLinesProcess(JsonLinesProcess&& other) noexcept;

  // The answer to `command`; {"ok":false,"error":…} when none arrives within a minute.
  nlohmann::json call(const nlohmann::json& command);
  // Every answer line received so far.
  const std::string& transcript() const { return transcript_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  std::string transcript_;
};

}  // namespace cloud::testing
