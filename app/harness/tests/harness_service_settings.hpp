// Points the harnesses a test starts next at the development service: writes its settings file
// under `root` and names it in QN_CLOUD_SETTINGS, which each harness inherits.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "control_api.hpp"

namespace harness_test {

inline void use_service_settings(const std::filesystem::path& root) {
  const cloud::Config service = cloud::testing::service_config();
  const nlohmann::json settings = {{"restHost", service.rest_host},
                                   {"authHost", service.auth_host},
                                   {"environment", service.environment},
                                   {"caFile", service.ca_file}};
  std::ofstream(root / "cloud-settings.json") << settings.dump();
  setenv("QN_CLOUD_SETTINGS", (root / "cloud-settings.json").c_str(), 1);
}

}  // namespace harness_test
