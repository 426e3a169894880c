// The shared application state: one AppState, registered with the shell as managed state and
// copied into every thread and command that needs it. Copies share the data mutex, the
// settings lock, the counter and the flags; the device name is copied.
//
// Every user of the store holds the data mutex for each store operation, and nobody holds it
// across a platform-bridge call or while waiting for the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clipboard_core/records.hpp"
#include "clipboard_core/result.hpp"
#include "clipboard_store/store.hpp"
#include "platform_services/client_rules.hpp"
#include "quill_nest_app/data_mutex.hpp"

namespace quill_nest_app {

using PasteTarget = platform_services::client_rules::PasteTarget;

inline constexpr std::string_view kCaptureStarting = "starting";
inline constexpr std::string_view kCaptureRecording = "recording";
inline constexpr std::string_view kCaptureError = "error";

inline constexpr std::string_view kDataLockUnavailable = "数据锁不可用";
inline constexpr std::string_view kStatusLockUnavailable = "状态锁不可用";
inline constexpr std::string_view kSettingsLockUnavailable = "设置锁不可用";

inline constexpr std::string_view kPlatformName = "Linux";
inline constexpr std::string_view kStorageProtection = "SQLCipher 4 · Secret Service";

// The undo record of the last clearing of the history.
struct PendingClear {
  std::string token;
  std::vector<std::string> ids;
  std::int64_t cleared_at = 0;  // Unix ms
};

// Everything mutable, behind the data mutex.
struct Inner {
  // The other fields take their initial values.
  Inner(clipboard_store::Store opened, clipboard_core::Settings stored)
      : store(std::move(opened)), settings(std::move(stored)) {}

  clipboard_store::Store store;
  clipboard_core::Settings settings;
  std::string capture_state{kCaptureStarting};
  std::optional<std::string> last_error;
  std::string active_shortcut = clipboard_core::default_shortcut();
  std::optional<PendingClear> pending_clear;
  // The change count of the program's own last pasteboard write; never cleared.
  std::optional<std::uint32_t> ignore_sequence;
  PasteTarget paste_target;
  // Only counts newer than this one are captured.
  std::uint32_t last_sequence = 0;
};

// A copy of Inner.active_shortcut that the shortcut handler reads without the data mutex, so
// the key never goes dead while the store is busy. Written only together with the field.
class ShortcutCopy {
 public:
  std::string get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::string value_ = clipboard_core::default_shortcut();
};

class AppState {
 public:
  // A new state around `inner`; the counter 0, both flags false, the settings lock unlocked.
  AppState(Inner inner, std::string device_name);

  // The status the page shows, or "状态锁不可用" when the data mutex is poisoned.
  clipboard_core::Result<clipboard_core::RuntimeStatus> status() const;

  // Sets Inner.active_shortcut and the shortcut handler's copy; the caller holds the guard.
  void set_active_shortcut(Inner& locked, std::string shortcut) const;

  std::shared_ptr<DataMutex<Inner>> inner;
  std::string device_name;
  std::shared_ptr<PoisonLock> settings_lock;
  std::shared_ptr<std::atomic<std::uint64_t>> hide_generation;
  std::shared_ptr<std::atomic<bool>> pinned;
  std::shared_ptr<std::atomic<bool>> pointer_inside;
  std::shared_ptr<ShortcutCopy> shortcut_copy;
};

}  // namespace quill_nest_app
