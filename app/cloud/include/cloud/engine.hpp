// The cloud engine's entry points: set-up (once per device at start-up), the "cloud-sync"
// thread, the publication of the status, and the command bodies for the core's dispatcher.
//
//   components.cloud_setup = cloud::program_setup(cloud::real_platform(commands::wake_image_ocr));
//   cloud::install_commands(dispatcher);
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clipboard_core/result.hpp"
#include "cloud/runtime.hpp"
#include "quill_nest_app/app_state.hpp"
#include "quill_nest_app/application.hpp"
#include "quill_nest_app/dispatcher.hpp"

namespace cloud {

using SetupFunction = std::function<clipboard_core::Status(quill_nest_app::Application&, const std::filesystem::path&,
                                                           const quill_nest_app::AppState&)>;

// Builds CloudState from the session file in `data_dir`, registers it (and the core's hook)
// with the shell and starts "cloud-sync". An error leaves nothing registered and the session
// file untouched.
clipboard_core::Status setup(quill_nest_app::Application& app, const std::filesystem::path& data_dir,
                             const quill_nest_app::AppState& state, std::shared_ptr<const Engine> engine);

// The engine's own sync pass, Runtime::sync (unit tests script the seam instead).
SyncPass real_sync_pass();

// The engine the program runs on these settings and platform calls, its sync pass included
// (the idle benchmark measures the same engine on its own settings).
std::shared_ptr<Engine> program_engine(Config config, Platform platform);

// Set-up with the settings of this run (QN_CLOUD_SETTINGS or the build's) and program_engine,
// for start-up.
SetupFunction program_setup(Platform platform);

// The cloud commands' bodies.
void install_commands(quill_nest_app::Dispatcher& dispatcher);

// The answer of a command that hands out the recovery key: its JSON string, written through
// wiping buffers only (the answer zero-fills its own copy when released).
quill_nest_app::Answer secret_answer(std::string_view key);

// Refreshes the pairing snapshot and, when the status changed, stores the copy and emits
// "cloud_status_changed". The caller holds the runtime lock.
void publish(quill_nest_app::Application& app, Runtime& runtime);

// Recomputes the fields of the status derived from the session and the heartbeat.
void update_status(Runtime& runtime);

// "tablet", "smartphone", "laptop" or "monitor", guessed from a device name.
std::string device_type(std::string_view name);

// This device's profile: platform "Linux", the system version or "Linux（版本未知）".
DeviceProfile make_profile(const std::string& device_name, const Platform& platform);

// The body of "cloud_devices".
clipboard_core::Result<nlohmann::ordered_json> device_directory(CloudState& cloud);

// Test teardown: ends the "cloud-sync" thread of `cloud` and waits for it.
void stop_loop(CloudState& cloud);

}  // namespace cloud
