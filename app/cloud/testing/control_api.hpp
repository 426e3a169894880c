// The development cloud service's control API for tests (scripts/with-cloud-service.sh): the
// settings it exports, sign-in codes, fault rules and the request log.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "cloud/config.hpp"

namespace cloud::testing {

// The service's hosts, CA file and environment; the time-outs shortened for tests.
Config service_config();

class ControlApi {
 public:
  ControlApi();
  nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
  std::string otp(const std::string& email);
  void add_fault(const nlohmann::json& rule);
  void clear_faults();
  void clear_log();
  // The logged requests whose path ends with `suffix`.
  std::size_t logged(const std::string& suffix);
  nlohmann::json log();

 private:
  std::string url_;
  std::string token_;
};

}  // namespace cloud::testing
