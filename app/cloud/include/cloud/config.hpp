// What one device's cloud engine is set up with: the service's hosts and environment, the CA
// file, the time-outs, the clock, and the platform calls it makes. The engine keeps no
// process-wide state, so several devices can run in one test process, each with its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard_core/result.hpp"
#include "cloud/engine_clock.hpp"
#include "cloud/http.hpp"
#include "cloud/wiping.hpp"

namespace cloud {

struct Timeouts {
  Millis connect{10'000};
  Millis total{30'000};
  Millis disconnect{8'000};
};

struct Config {
  std::string rest_host;    // host[:port] of the REST RPC functions
  std::string auth_host;    // host[:port] of the authentication service
  std::string environment;  // the environment identifier of the deployment
  std::string ca_file;      // empty: the system's bundle
  Timeouts timeouts;
  std::shared_ptr<EngineClock> clock = system_engine_clock();

  std::string rest_base() const { return "https://" + rest_host; }
  std::string auth_base() const { return "https://" + auth_host + "/neondb/auth"; }
};

// The build's defaults (the CMake cache variables QN_CLOUD_REST_HOST, QN_CLOUD_AUTH_HOST,
// QN_CLOUD_ENVIRONMENT, QN_CLOUD_CA_FILE).
Config build_config();

// The build's defaults overridden by the settings file that QN_CLOUD_SETTINGS names, a JSON
// object {"restHost", "authHost", "environment", "caFile"}; a file that cannot be read or that
// lacks one of the texts fails with "云端设置文件无效：…".
clipboard_core::Result<Config> runtime_config();
clipboard_core::Result<Config> read_settings_file(const std::filesystem::path& path, Config base);

using Bytes = std::vector<std::uint8_t>;

// The platform calls of the engine; real_platform() makes them through the platform bridge.
struct Platform {
  std::function<clipboard_core::Result<std::string>()> system_version;
  // text, rich formats by name, PNG → the new change count
  std::function<clipboard_core::Result<std::uint32_t>(const std::string&, const std::map<std::string, Bytes>&,
                                                      const std::optional<Bytes>&)>
      write_content;
  std::function<clipboard_core::Result<Key32>(bool session_exists)> sync_wrapping_key;
  // Empties the clipboard only while the program owns it at that change count.
  std::function<clipboard_core::Status(std::uint32_t sequence)> clear_clipboard;
  std::function<void()> wake_ocr;  // a received image waits for recognition
};

// The engine's calls through the platform bridge. The recognition worker lives outside the
// engine, so its wake-up is handed in: commands::wake_image_ocr in the program.
Platform real_platform(std::function<void()> wake_ocr);

// The clipboard format that asks clipboard managers not to keep a copied secret.
inline constexpr const char* kPasswordHintFormat = "x-kde-passwordManagerHint";

}  // namespace cloud
