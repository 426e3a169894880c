#include "quill_nest_app/startup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "clipboard_store/store.hpp"
#include "quill_nest_app/cloud.hpp"
#include "quill_nest_app/data_dir_lock.hpp"
#include "quill_nest_app/dispatcher.hpp"

namespace quill_nest_app {

namespace {

using clipboard_core::fail;
using clipboard_core::Result;
using clipboard_core::Status;

// The data directory with its missing parents; the directory itself only for this user.
Status create_data_dir(const std::filesystem::path& dir) {
  std::error_code error;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), error);
  if (error) return fail("Unable to create the data directory " + dir.string() + ": " + error.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("Unable to create the data directory " + dir.string() + ": " + std::strerror(errno));
  }
  if (!std::filesystem::is_directory(dir, error)) {
    return fail("Unable to create the data directory " + dir.string() + ": not a directory");
  }
  return {};
}

// A directory left readable by others (an older version, a copy) is made this user's own, and
// so is every file in it; the store mends the history file and its -wal and -shm itself. What
// cannot be changed keeps its mode (the directory's is told on standard error), never fatal.
void restrict_data_dir(const std::filesystem::path& dir) {
  if (::chmod(dir.c_str(), 0700) != 0) {
    std::fprintf(stderr, "Quill Nest: the data directory %s stays readable by others: %s\n", dir.c_str(),
                 std::strerror(errno));
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    std::error_code kind_error;
    if (!entry.is_regular_file(kind_error) || entry.is_symlink(kind_error)) continue;
    (void)::chmod(entry.path().c_str(), 0600);
  }
}

// A history file that cannot be opened at all ends the start with what the user can do about it;
// the store's own refusals (a wrong key, a newer layout) keep their texts.
clipboard_core::Error open_failure(const std::filesystem::path& dir, const clipboard_core::Error& error) {
  switch (clipboard_store::open_fault(error)) {
    case clipboard_store::OpenFault::kNoSpace:
      return fail("数据目录 " + dir.string() +
                  " 所在的磁盘已满，无法打开历史记录：请释放一些磁盘空间，然后重新启动 Quill Nest");
    case clipboard_store::OpenFault::kNoAccess:
      return fail("无法打开历史记录文件 " + (dir / kDatabaseFile).string() +
                  "：请检查数据目录的权限和磁盘空间，然后重新启动 Quill Nest");
    case clipboard_store::OpenFault::kOther: break;
  }
  return error;
}

// Steps 5 and 6: the key lives only until the store has been opened with it.
Result<clipboard_store::Store> open_store(const std::filesystem::path& dir, const StartupPlatform& platform,
                                          const clipboard_core::Clock& clock) {
  Result<platform_services::Key32> key = platform.load_database_key(dir);
  if (!key) return key.error();
  auto store = clipboard_store::Store::open((dir / kDatabaseFile).string(), key->bytes(), clock);
  if (!store) return open_failure(dir, store.error());
  return store;
}

void toggle_panel(Application& app) {
  auto panel = app.window(kPanelWindow);
  if (!panel) return;
  auto focused = panel->is_focused();
  if (focused && *focused) {
    (void)app.hide_panel();
  } else {
    (void)app.show_panel();
  }
}

}  // namespace

StartupComponents default_components() {
  StartupComponents components;
  components.cloud_setup = cloud::setup;
  components.start_image_ocr = [](Application&, const AppState&) { return Status{}; };
  components.start_capture = [](Application& app, const AppState& state) {
    return start_capture(app, state, real_capture_platform());
  };
  return components;
}

bool has_background_switch(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kBackgroundSwitch) != args.end();
}

Status register_shortcut(Application& app, const std::string& shortcut) {
  if (!is_accepted_shortcut(shortcut)) return fail(std::string(kUnsupportedShortcut));
  return app.register_shortcut(shortcut, [&app, shortcut] {
    auto state = app.try_state<AppState>();
    // An earlier shortcut that is still registered does nothing.
    if (!state || state->shortcut_copy->get() != shortcut) return;
    toggle_panel(app);
  });
}

Status setup_shell(Application& app, const AppState& state, const StartupPlatform& platform) {
  // 1. An enabled login item is written again, so it names this executable.
  if (platform.get_autostart) {
    auto enabled = platform.get_autostart();
    if (enabled && *enabled && !platform.set_autostart(true)) {
      if (auto inner = state.inner->lock()) (*inner)->last_error = std::string(kAutostartRefreshFailed);
    }
  }
  // 2-3. Menu and status-bar item.
  if (auto created = app.create_status_item(); !created) return created;
  // 4. The saved shortcut, else the default one.
  std::string saved;
  if (auto inner = state.inner->lock()) saved = (*inner)->settings.shortcut;
  const std::string fallback = clipboard_core::default_shortcut();
  const bool registered = register_shortcut(app, saved).ok();
  const bool fell_back = !registered && saved != fallback && register_shortcut(app, fallback).ok();
  if (auto inner = state.inner->lock()) {
    if (registered) {
      state.set_active_shortcut(**inner, saved);
    } else if (fell_back) {
      state.set_active_shortcut(**inner, fallback);
      (*inner)->last_error = saved + " 已被占用，暂时使用 " + fallback;
    } else {
      state.set_active_shortcut(**inner, std::string(kShortcutFailedMarker));
      (*inner)->last_error = saved + " 已被占用，请从托盘打开面板并修改快捷键";
    }
  }
  return {};
}

Status setup(Application& app, const std::vector<std::string>& args, const StartupPlatform& platform,
             const StartupComponents& components) {
  // 1.
  (void)app.set_accessory_policy();
  // 2. From now on the monitor reports changes; until the capture channel exists they only
  // move SEQUENCE.
  platform.start_monitor();
  // 3-4.
  auto dir = app.local_data_dir();
  if (!dir) return dir.error();
  if (auto created = create_data_dir(*dir); !created) return created;
  // One program per data directory, for as long as this one runs: a second one would capture
  // every copy again and fail its writes against the first.
  auto lock = DataDirLock::acquire(*dir);
  if (!lock) return lock.error();
  (void)app.manage(std::make_shared<DataDirLock>(std::move(*lock)));
  restrict_data_dir(*dir);
  // 5-6.
  auto store = open_store(*dir, platform, *components.clock);
  if (!store) return store.error();
  // 7.
  auto settings = store->settings();
  if (!settings) return settings.error();
  if (!is_accepted_shortcut(settings->shortcut)) {
    settings->shortcut = clipboard_core::default_shortcut();
    // On a full disk the corrected shortcut is used all the same and saved by a later start.
    if (auto saved = store->save_settings(*settings);
        !saved && clipboard_store::open_fault(saved.error()) == clipboard_store::OpenFault::kOther) {
      return saved;
    }
  }
  // 8-10.
  std::string device_name = platform.device_name();
  Inner inner(std::move(*store), std::move(*settings));
  inner.last_sequence = platform.current_sequence();
  auto state = std::make_shared<AppState>(std::move(inner), std::move(device_name));
  // 11. Commands that need the state can run from here on.
  app.manage(state);
  // 12.
  if (auto cloud = components.cloud_setup(app, *dir, *state); !cloud) {
    if (auto locked = state->inner->lock()) (void)(*locked)->store.set_sync_value("active_owner", "");
    std::fprintf(stderr, "Cloud initialization unavailable: %s\n", cloud.message().c_str());
  }
  // 13-14.
  if (auto shell = setup_shell(app, *state, platform); !shell) return shell;
  if (auto ocr = components.start_image_ocr(app, *state); !ocr) return ocr;
  // 15. Start-up goes on without capture when it cannot start; its own text is dropped.
  const bool capturing = components.start_capture(app, *state).ok();
  if (auto locked = state->inner->lock()) {
    if (capturing && (*locked)->store.upkeep_error()) {
      // The history was opened without room to write: copies cannot be saved until space is
      // freed, and the first one stored then sets "recording" again.
      (*locked)->capture_state = kCaptureError;
      (*locked)->last_error = std::string(kSaveFailed);
    } else if (capturing) {
      (*locked)->capture_state = kCaptureRecording;
    } else {
      (*locked)->capture_state = kCaptureError;
      (*locked)->last_error = std::string(kCaptureStartFailed);
    }
  }
  // 16.
  if (has_background_switch(args)) return {};
  return app.show_panel();
}

void second_launch(Application& app, const std::vector<std::string>& args) {
  if (has_background_switch(args)) return;
  (void)app.show_panel();
}

void close_store(Application& app) {
  auto state = app.try_state<AppState>();
  if (!state) return;
  if (auto inner = state->inner->lock()) (*inner)->store.close();
}

}  // namespace quill_nest_app
