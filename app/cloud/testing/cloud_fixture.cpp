/*
 * Builds a simulated device for tests: a real store in a given directory, an application with the
 * commands installed, and platform calls answered from the fields of FakeSystem. Tests set those
 * fields to choose an answer or a failure, and read them to see what was written; the calls take
 * the mutex, so they may come from several threads. Constructing a Device only prepares it; start
 * runs the setup, and the destructor stops the loop.
 */
#include "cloud_fixture.hpp"

#include <random>

#include "clipboard_core/clock.hpp"
#include "platform_services/client_rules.hpp"

namespace cloud::testing {
namespace {

// The key is fixed (bytes 11 to 42), so a second Device on the same directory can open the store
// left by the first.
platform_services::Key32 database_key() {
  platform_services::Key32 key;
  for (std::size_t i = 0; i < 32; ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(i + 11);
  return key;
}

}  // namespace

TempDir::TempDir() {
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() / ("qn-cloud-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code reports failures without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(path_, ignored);
}

// The calls capture this, so the FakeSystem must outlive the returned Platform and stay at the
// same address.
Platform FakeSystem::platform() {
  Platform calls;
  calls.system_version = [this]() -> clipboard_core::Result<std::string> {
    std::lock_guard lock(mutex);
    if (!system_version) return clipboard_core::fail("系统操作失败：systemVersion");
    return *system_version;
  };
  calls.sync_wrapping_key = [this](bool session_exists) -> clipboard_core::Result<Key32> {
    std::lock_guard lock(mutex);
    if (keyring_status != 0)
      return clipboard_core::fail(platform_services::client_rules::wrapping_key_sentence(keyring_status));
    if (!wrapping_key) {
      // With a session but no stored key the call fails instead of making a new one. Without a
      // session, the first call makes the key 0xA0 to 0xBF and later calls return the same one.
      if (session_exists) return clipboard_core::fail(platform_services::client_rules::wrapping_key_sentence(-25300));
      Key32 key;
      for (std::size_t i = 0; i < 32; ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(0xA0 + i);
      wrapping_key = key;
    }
    return *wrapping_key;
  };
  calls.write_content = [this](const std::string& text, const std::map<std::string, Bytes>& formats,
                               const std::optional<Bytes>&) -> clipboard_core::Result<std::uint32_t> {
    std::lock_guard lock(mutex);
    if (write_fails) return clipboard_core::fail("写入失败");
    clipboard_text = text;
    clipboard_formats = formats;
    return ++change_count;
  };
  calls.clear_clipboard = [this](std::uint32_t sequence) -> clipboard_core::Status {
    std::lock_guard lock(mutex);
    clears.push_back(sequence);
    // Only the latest change can be cleared. If a write returned 5 and another made it 6, clearing
    // 5 is recorded but leaves the text; clearing 6 empties it and moves the count to 7.
    if (sequence == change_count) {
      clipboard_text.clear();
      clipboard_formats.clear();
      ++change_count;
    }
    return {};
  };
  calls.wake_ocr = [] {};
  return calls;
}

Device::Device(const std::filesystem::path& data_dir, std::shared_ptr<FakeEngineClock> fake_clock, Config config,
               std::string device_name)
    : dir(data_dir), clock(std::move(fake_clock)), app(data_dir), dispatcher(app, pool) {
  // Static, so all devices share one clock and it outlasts this constructor.
  static clipboard_core::ManualClock store_clock(1'800'000'000'000);
  auto store = clipboard_store::Store::open((dir / "history.sqlite3").string(), database_key().bytes(), store_clock);
  if (!store) throw std::runtime_error(store.message());
  quill_nest_app::Inner inner(std::move(*store), clipboard_core::Settings::defaults());
  state = std::make_shared<quill_nest_app::AppState>(std::move(inner), std::move(device_name));
  app.manage(state);
  config.clock = clock;
  engine->config = std::move(config);
  engine->platform = system.platform();
  install_commands(dispatcher);
}

Device::~Device() {
  // Without a managed CloudState there is no loop to stop.
  if (CloudState* running = cloud()) stop_loop(*running);
}

clipboard_core::Status Device::start() { return setup(app, dir, *state, engine); }

CloudState* Device::cloud() const { return app.try_state<CloudState>().get(); }

quill_nest_app::Answer Device::call(std::string_view command, const nlohmann::json& args) {
  return dispatcher.call(command, args);
}

// A store error throws, so an empty result means that the read worked and found no value.
std::optional<std::string> Device::sync_value(const std::string& key) {
  auto inner = state->inner->lock();
  auto value = (*inner)->store.sync_value(key);
  if (!value) throw std::runtime_error(value.message());
  return *value;
}

void Device::set_sync_value(const std::string& key, const std::string& value) {
  auto inner = state->inner->lock();
  if (auto set = (*inner)->store.set_sync_value(key, value); !set) throw std::runtime_error(set.message());
}

}  // namespace cloud::testing
