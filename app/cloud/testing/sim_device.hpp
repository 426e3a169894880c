// One simulated application per device, several in one process, against the development
// service: its own data directory and SQLCipher store, AppState, an in-memory shell that logs
// its events, the fake platform (pasteboard with a change count, keyring), the cloud commands
// and the engine with the real sync pass on the real clock. A copy is what the capture thread
// does: Store::capture under the data mutex, then cloud::wake.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/engine.hpp"
#include "cloud_fixture.hpp"
#include "control_api.hpp"
#include "fake_application.hpp"
#include "quill_nest_app/blocking_pool.hpp"
#include "quill_nest_app/dispatcher.hpp"

namespace cloud::testing {

// Polls `ready` every 20 ms until it holds; false after `limit`.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A device's shell that also keeps each state text the engine published, as the page reads the
// status on every "cloud_status_changed"; most last only until the pass that set them ends.
class SimApplication : public quill_nest_app::fakes::FakeApplication {
 public:
  using FakeApplication::FakeApplication;
  clipboard_core::Status emit(std::string_view event, const nlohmann::json& payload) override;
  // Oldest first, a text repeated only when another came between.
  std::vector<std::string> states() const;

 private:
  mutable std::mutex states_mutex_;
  std::vector<std::string> states_;
};

class SimDevice {
 public:
  explicit SimDevice(std::string name);
  // The same device started again, as after a restart of the program: `old` is stopped and
  // gone first; its data directory and keyring carry over.
  static std::unique_ptr<SimDevice> restart(std::unique_ptr<SimDevice> old);
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // cloud::setup with the service's settings (`engine->config` may be changed before); false
  // with the sentence on failure.
  clipboard_core::Status start();
  // Sends a code, signs in with the control API's last code for `email`.
  clipboard_core::Status sign_in(ControlApi& control, const std::string& email);
  // "cloud_enable" with `key` (empty: a new account key); answers the key in use.
  clipboard_core::Result<std::string> enable(const std::string& key = "");
  quill_nest_app::Answer call(std::string_view command, const nlohmann::json& args = nlohmann::json::object());

  // A local copy of `text`, as the capture thread stores it.
  clipboard_core::Result<clipboard_core::ClipboardItem> copy_text(const std::string& text);
  clipboard_core::Result<clipboard_core::ClipboardItem> copy(clipboard_core::ClipboardItem item);
  // An image of RGB noise (opaque), normalised as a capture would be.
  static clipboard_core::ClipboardItem noise_image(std::uint32_t width, std::uint32_t height, unsigned seed,
                                                   const std::string& device);

  std::optional<clipboard_core::ClipboardItem> record(const std::string& id);
  std::optional<clipboard_core::ClipboardItem> record_with_fingerprint(const std::string& fingerprint);
  // Every live record, newest first.
  std::vector<clipboard_core::ClipboardItem> records();
  std::string pasted_text();
  std::optional<std::string> pasted_format(const std::string& name);
  std::size_t pasteboard_writes();
  nlohmann::json status();
  std::optional<std::string> sync_value(const std::string& key);
  // Every sentence a pass ended with or left as its notice (lastError), oldest first: a notice
  // of a successful pass lasts only until the next pass starts.
  std::vector<std::string> sentences();
  bool saw(const std::string& sentence);
  // Every state text published so far (SimApplication::states).
  std::vector<std::string> states();
  bool outbox_empty();
  std::string device_id();
  CloudState& cloud();
  std::string scope();
  // Runs `body` on the store under the data mutex.
  void with_store(const std::function<void(clipboard_store::Store&)>& body);

  std::string name;
  struct Sentences {
    std::mutex mutex;
    std::vector<std::string> seen;
  };
  std::shared_ptr<Sentences> seen = std::make_shared<Sentences>();
  std::shared_ptr<std::atomic<int>> ocr_wakes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<TempDir> dir;
  FakeSystem system;
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  SimApplication app;
  std::shared_ptr<quill_nest_app::AppState> state;
  quill_nest_app::BlockingPool pool;
  quill_nest_app::Dispatcher dispatcher;

 private:
  SimDevice(std::string name, std::shared_ptr<TempDir> dir);
};

}  // namespace cloud::testing
