// The application shell as the back end sees it: managed state, windows by label, event
// emission, the panel, the global shortcut service, the status-bar item, the main loop and
// exit. The GTK shell implements it for the real program; a fake implements it for tests and
// a headless one for the test harness, so the whole start-up runs without a display.
//
// Threads: every member may be called from any thread. Emitting, posting to the main loop and
// window requests only enqueue work; none of them waits for the main thread, so they are safe
// while the caller holds the data mutex and the main thread waits for that mutex.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

#include <nlohmann/json.hpp>

#include "clipboard_core/result.hpp"

namespace quill_nest_app {

using clipboard_core::Result;
using clipboard_core::Status;

// The label of the panel window.
inline constexpr std::string_view kPanelWindow = "main";

// One window of the shell. Reads answer the last known state; requests are passed to the main
// loop. Every failure is the shell's own text.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
};

class Application {
 public:
  virtual ~Application() = default;

  // ---- managed state: one value per type, registered once, looked up from any thread ----
  // False when a value of that type is already registered (the old one stays).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  // The registered value, or null when none is.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // ---- events: sent to every listener of the page; only enqueued ----
  virtual Status emit(std::string_view event, const nlohmann::json& payload) = 0;

  // ---- the environment ----
  // The application's local data directory (named after "com.quillnest.desktop"); not created.
  virtual Result<std::filesystem::path> local_data_dir() = 0;
  // No taskbar entry or menu bar of its own.
  virtual Status set_accessory_policy() = 0;
  // Runs `task` on the main loop later; never waits. False when the loop no longer runs.
  virtual bool post_to_main(std::function<void()> task) = 0;
  // Ends the event loop; the process exits with `status`.
  virtual void exit(int status) = 0;

  // ---- windows ----
  // The window with that label, or null.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;

  // ---- the shell's panel operations (the status-bar shell) ----
  // Records the application in front as the paste target, then shows the panel.
  virtual Status show_panel() = 0;
  // Shows and focuses the panel in its corner, keeping the paste target.
  virtual Status show_without_target() = 0;
  virtual Status hide_panel() = 0;
  // Hides the panel 2 s from now unless something cancels it; nothing while pinned.
  virtual void schedule_auto_hide() = 0;

  // ---- the status-bar item and its menu ("show", "pause", "quit") ----
  virtual Status create_status_item() = 0;

  // ---- the global shortcut service ----
  // Registers a shortcut text ("Super+Shift+V", ...) with a handler called on the main thread
  // for each press. Fails with the service's text when the combination is taken.
  virtual Status register_shortcut(const std::string& shortcut, std::function<void()> on_press) = 0;
  virtual Status unregister_shortcut(const std::string& shortcut) = 0;

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace quill_nest_app
