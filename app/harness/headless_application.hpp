// The application shell of the test harness: no display of its own, no web view. Events and
// answers become JSON lines on standard output; the panel window "main" exists (hidden at
// start) and only keeps its flags; the main loop is GLib's default context.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <glib.h>

#include "line_output.hpp"
#include "quill_nest_app/app_state.hpp"
#include "quill_nest_app/application.hpp"

namespace harness {

using quill_nest_app::Result;
using quill_nest_app::Status;

class HeadlessWindow : public quill_nest_app::Window {
 public:
  explicit HeadlessWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  Result<bool> is_visible() override { return visible_.load(); }
  Result<bool> is_minimized() override { return false; }
  Result<bool> is_focused() override { return focused_.load(); }
  Status show() override;
  Status hide() override;
  Status unminimize() override { return {}; }
  Status set_focus() override;

 private:
  std::string label_;
  std::atomic<bool> visible_{false};
  std::atomic<bool> focused_{false};
};

class HeadlessApplication : public quill_nest_app::Application {
 public:
  HeadlessApplication(std::filesystem::path data_dir, LineOutput& out, GMainLoop* loop);

  Status emit(std::string_view event, const nlohmann::json& payload) override;
  Result<std::filesystem::path> local_data_dir() override { return data_dir_; }
  Status set_accessory_policy() override { return {}; }
  bool post_to_main(std::function<void()> task) override;
  void exit(int status) override;
  std::shared_ptr<quill_nest_app::Window> window(std::string_view label) override;
  Status show_panel() override;
  Status show_without_target() override;
  Status hide_panel() override;
  void schedule_auto_hide() override {}
  Status create_status_item() override { return {}; }
  Status register_shortcut(const std::string& shortcut, std::function<void()> on_press) override;
  Status unregister_shortcut(const std::string& shortcut) override;

  int exit_status() const { return exit_status_.load(); }
  // What `show_panel` records as the application to paste into (the front one), as the real
  // shell does; none keeps the previous target.
  void set_target_source(std::function<quill_nest_app::PasteTarget()> source) { target_source_ = std::move(source); }

 private:
  std::filesystem::path data_dir_;
  LineOutput& out_;
  GMainLoop* loop_;
  std::atomic<int> exit_status_{0};
  std::shared_ptr<HeadlessWindow> panel_;
  std::mutex shortcuts_mutex_;
  std::map<std::string, std::function<void()>> shortcuts_;
  std::function<quill_nest_app::PasteTarget()> target_source_;
};

// The application's local data directory: $XDG_DATA_HOME (or ~/.local/share) joined with
// "com.quillnest.desktop".
std::filesystem::path default_data_dir();

}  // namespace harness
