// One device of the cloud engine for tests: a temporary data directory with its store, an
// in-memory shell, the dispatcher with the cloud commands, a fake platform (a pasteboard with a
// change count, a keyring with a scriptable status) and the engine set up on them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/engine.hpp"
#include "fake_application.hpp"
#include "fake_engine_clock.hpp"
#include "quill_nest_app/blocking_pool.hpp"
#include "quill_nest_app/dispatcher.hpp"

namespace cloud::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The keyring and pasteboard of one fake device.
struct FakeSystem {
  std::mutex mutex;
  std::optional<Key32> wrapping_key;
  std::int32_t keyring_status = 0;  // non-zero: every load fails with it
  std::uint32_t change_count = 1;
  std::string clipboard_text;
  std::map<std::string, Bytes> clipboard_formats;
  std::vector<std::uint32_t> clears;  // counts asked to be cleared
  std::optional<std::string> system_version = "Linux 6.1.0-test";
  bool write_fails = false;

  Platform platform();
};

class Device {
 public:
  // A device on `dir` (kept by the caller, so that a second device can reopen it).
  Device(const std::filesystem::path& dir, std::shared_ptr<FakeEngineClock> clock, Config config,
         std::string device_name = "测试电脑");
  ~Device();

  // cloud::setup with this device's engine.
  clipboard_core::Status start();
  CloudState* cloud() const;
  quill_nest_app::Answer call(std::string_view command, const nlohmann::json& args = nlohmann::json::object());
  std::optional<std::string> sync_value(const std::string& key);
  void set_sync_value(const std::string& key, const std::string& value);

  std::filesystem::path dir;
  std::shared_ptr<FakeEngineClock> clock;
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  FakeSystem system;
  quill_nest_app::fakes::FakeApplication app;
  std::shared_ptr<quill_nest_app::AppState> state;
  quill_nest_app::BlockingPool pool;
  quill_nest_app::Dispatcher dispatcher;
};

}  // namespace cloud::testing
