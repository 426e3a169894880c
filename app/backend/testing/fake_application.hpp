// An application shell in memory, for tests: a panel window that only flips flags, a shortcut
// service with combinations that can be marked as taken, a status-bar item that can be made to
// fail, a main-loop queue that the test runs, and a log of every call and event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quill_nest_app/application.hpp"

namespace quill_nest_app::fakes {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_focused() override;
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;

  bool visible() const;
  void set_focused(bool focused);

 private:
  mutable std::mutex mutex_;
  std::string label_;
  bool visible_ = false;
  bool focused_ = false;
  bool minimized_ = false;
};

struct EmittedEvent {
  std::string name;
  nlohmann::json payload;
};

class FakeApplication : public Application {
 public:
  explicit FakeApplication(std::filesystem::path data_dir = {});

  Status emit(std::string_view event, const nlohmann::json& payload) override;
  Result<std::filesystem::path> local_data_dir() override;
  Status set_accessory_policy() override;
  bool post_to_main(std::function<void()> task) override;
  void exit(int status) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  Status show_panel() override;
  Status show_without_target() override;
  Status hide_panel() override;
  void schedule_auto_hide() override;
  Status create_status_item() override;
  Status register_shortcut(const std::string& shortcut, std::function<void()> on_press) override;
  Status unregister_shortcut(const std::string& shortcut) override;

  // ---- test controls ----
  void set_data_dir_error(std::string message);
  void fail_emit(bool fail);
  void fail_show(bool fail);
  void fail_status_item(bool fail);
  void take_shortcut(const std::string& shortcut);  // another application holds it
  // Called with the shortcut inside register_shortcut, before it is registered.
  void on_register(std::function<void(const std::string&)> hook);
  // Presses a registered shortcut (on the calling thread, which stands for the main thread).
  bool press(const std::string& shortcut);
  // Runs the tasks posted to the main loop so far.
  void run_main_tasks();

  std::shared_ptr<FakeWindow> panel() const { return panel_; }
  std::vector<std::string> log() const;
  std::vector<EmittedEvent> events() const;
  std::size_t count(std::string_view event) const;
  // Waits until `event` has been emitted at least `times` times; false after `limit`.
  bool wait_for(std::string_view event, std::size_t times,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::set<std::string> registered_shortcuts() const;
  std::optional<int> exit_status() const;

 private:
  void note(std::string entry);

  mutable std::mutex mutex_;
  mutable std::condition_variable emitted_;
  std::filesystem::path data_dir_;
  std::optional<std::string> data_dir_error_;
  bool fail_emit_ = false;
  bool fail_show_ = false;
  bool fail_status_item_ = false;
  std::set<std::string> taken_;
  std::map<std::string, std::function<void()>> shortcuts_;
  std::function<void(const std::string&)> on_register_;
  std::deque<std::function<void()>> main_tasks_;
  std::vector<std::string> log_;
  std::vector<EmittedEvent> events_;
  std::optional<int> exit_status_;
  std::shared_ptr<FakeWindow> panel_ = std::make_shared<FakeWindow>(std::string(kPanelWindow));
};

}  // namespace quill_nest_app::fakes
