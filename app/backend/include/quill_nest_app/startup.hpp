// Start-up: the setup step that the shell runs once on the main thread before its loop handles
// anything else, the second-launch callback, and the shell's own set-up (login item, status-bar
// item, global shortcut).
//
// The setup step opens the encrypted store with the key from the keychain, builds and registers
// AppState, and starts the other components in order: cloud, shell, recognition worker,
// capture. A fatal step returns its error; the shell then ends the process with that text.
//
// Before the key is loaded, the data directory is locked for the life of the program (a second
// program on it is refused) and made this user's own (0700, its files 0600). A history that
// opens without room to write still starts, with capture reported as failed by the save
// sentence; a history file that cannot be opened at all ends the start with a sentence that
// says what to do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard_core/clock.hpp"
#include "clipboard_core/result.hpp"
#include "platform_services/secret.hpp"
#include "quill_nest_app/app_state.hpp"
#include "quill_nest_app/application.hpp"
#include "quill_nest_app/capture.hpp"

namespace quill_nest_app {

inline constexpr std::string_view kDatabaseFile = "history.sqlite3";
inline constexpr std::string_view kBackgroundSwitch = "--background";
inline constexpr std::string_view kUnsupportedShortcut = "请选择当前系统支持的快捷键组合";
inline constexpr std::string_view kShortcutFailedMarker = "快捷键注册失败";
inline constexpr std::string_view kAutostartRefreshFailed = "开机启动命令更新失败，可在设置中重新开启";

// What start-up takes from the platform layer.
struct StartupPlatform {
  // Starts the pasteboard monitor and answers the current change count (stored in SEQUENCE).
  std::function<std::uint32_t()> start_monitor;
  // The 32-byte database key of a data directory, or the key loader's sentence.
  std::function<clipboard_core::Result<platform_services::Key32>(const std::filesystem::path&)> load_database_key;
  std::function<std::string()> device_name;
  std::function<std::uint32_t()> current_sequence;
  std::function<clipboard_core::Result<bool>()> get_autostart;
  std::function<clipboard_core::Status(bool)> set_autostart;
};

// The components that start-up starts, in the order it starts them.
struct StartupComponents {
  std::function<clipboard_core::Status(Application&, const std::filesystem::path&, const AppState&)> cloud_setup;
  std::function<clipboard_core::Status(Application&, const AppState&)> start_image_ocr;
  std::function<clipboard_core::Status(Application&, const AppState&)> start_capture;
  // The clock of the store (tests drive it).
  const clipboard_core::Clock* clock = &clipboard_core::system_clock();
};

// cloud::setup, no recognition worker, the capture thread on real_capture_platform().
StartupComponents default_components();

// Whether any argument, the program path included, is exactly "--background".
bool has_background_switch(const std::vector<std::string>& args);

// The setup step. `args` are the process's arguments, the program path included.
clipboard_core::Status setup(Application& app, const std::vector<std::string>& args, const StartupPlatform& platform,
                             const StartupComponents& components);

// The second launch of the program, as the running instance hears of it: shows the panel
// unless that launch had "--background".
void second_launch(Application& app, const std::vector<std::string>& args);

// The orderly end of the program (the quit item, the end of the harness's input, SIGTERM or
// SIGINT), once its event loop has returned: closes the history store, so that the last close
// checkpoints the -wal into "history.sqlite3" and removes it. A store call that comes later
// fails with the closed-store text. Does nothing before start-up registered the state, or when
// the data mutex is poisoned.
void close_store(Application& app);

// The shell's set-up: refreshes an enabled login item, creates the status-bar item, and
// registers the saved shortcut, falling back to "Super+Shift+V".
clipboard_core::Status setup_shell(Application& app, const AppState& state, const StartupPlatform& platform);

// Registers one accepted shortcut with a handler that toggles the panel while this shortcut
// is the active one. "请选择当前系统支持的快捷键组合" for other texts; the service's text when
// it refuses.
clipboard_core::Status register_shortcut(Application& app, const std::string& shortcut);

}  // namespace quill_nest_app
