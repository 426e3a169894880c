/*
 * Builds the state that commands and the capture thread share, and reads it out as a runtime
 * status. The data mutex and the flags sit behind shared pointers, so a copied AppState works on
 * the same data as the original.
 */
#include "quill_nest_app/app_state.hpp"

#include <utility>

namespace quill_nest_app {

AppState::AppState(Inner initial, std::string name)
    : inner(std::make_shared<DataMutex<Inner>>(std::move(initial))),
      device_name(std::move(name)),
      settings_lock(std::make_shared<PoisonLock>()),
      hide_generation(std::make_shared<std::atomic<std::uint64_t>>(0)),
      pinned(std::make_shared<std::atomic<bool>>(false)),
      pointer_inside(std::make_shared<std::atomic<bool>>(false)),
      shortcut_copy(std::make_shared<ShortcutCopy>()) {
  // The initial active shortcut is known without taking the (fresh, uncontended) mutex twice.
  if (auto locked = inner->lock()) shortcut_copy->set((*locked)->active_shortcut);
}

clipboard_core::Result<clipboard_core::RuntimeStatus> AppState::status() const {
  auto locked = inner->lock();
  if (!locked) return clipboard_core::fail(std::string(kStatusLockUnavailable));
  const Inner& data = **locked;
  clipboard_core::RuntimeStatus status;
  status.paused = data.settings.paused;
  status.device = device_name;
  status.platform = kPlatformName;
  status.capture_state = data.capture_state;
  status.last_error = data.last_error;
  status.shortcut = data.active_shortcut;
  status.storage_protection = kStorageProtection;
  return status;
}

// Expects data the caller has already locked and takes no lock on it. The copy is set before the
// move, which would otherwise leave it an emptied string.
void AppState::set_active_shortcut(Inner& locked, std::string shortcut) const {
  shortcut_copy->set(shortcut);
  locked.active_shortcut = std::move(shortcut);
}

}  // namespace quill_nest_app
