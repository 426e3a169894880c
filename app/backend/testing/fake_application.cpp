/*
 * Plays the desktop shell for tests, which drive application code against it and then look at what
 * was asked of it. Calls on the shell update a log, an event list, the panel's flags, a shortcut
 * map or a task queue, while the test controls set failure switches beforehand and read copies
 * back afterwards. One mutex guards the application's changing state, and the window has its own.
 * Callbacks are copied or swapped out and run with the mutex released, because std::mutex is not
 * recursive and they may call back in. Posted tasks wait for run_main_tasks, and shortcut handlers
 * wait for press.
 */
#include "fake_application.hpp"

#include <algorithm>

#include "quill_nest_app/events.hpp"

namespace quill_nest_app::fakes {

using clipboard_core::fail;

Result<bool> FakeWindow::is_visible() {
  std::lock_guard lock(mutex_);
  return visible_;
}
Result<bool> FakeWindow::is_minimized() {
  std::lock_guard lock(mutex_);
  return minimized_;
}
Result<bool> FakeWindow::is_focused() {
  std::lock_guard lock(mutex_);
  return focused_;
}
Status FakeWindow::show() {
  std::lock_guard lock(mutex_);
  visible_ = true;
  return {};
}
Status FakeWindow::hide() {
  std::lock_guard lock(mutex_);
  visible_ = false;
  focused_ = false;
  return {};
}
Status FakeWindow::unminimize() {
  std::lock_guard lock(mutex_);
  minimized_ = false;
  return {};
}
Status FakeWindow::set_focus() {
  std::lock_guard lock(mutex_);
  focused_ = true;
  return {};
}
bool FakeWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
void FakeWindow::set_focused(bool focused) {
  std::lock_guard lock(mutex_);
  focused_ = focused;
}

FakeApplication::FakeApplication(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

void FakeApplication::note(std::string entry) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(entry));
}

Status FakeApplication::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  // The switch is tested before recording, so a failed emit leaves no event behind and wakes no
  // waiter in wait_for.
  if (fail_emit_) return fail("emit failed");
  events_.push_back({std::string(event), payload});
  emitted_.notify_all();
  return {};
}

Result<std::filesystem::path> FakeApplication::local_data_dir() {
  std::lock_guard lock(mutex_);
  if (data_dir_error_) return fail(*data_dir_error_);
  return data_dir_;
}

Status FakeApplication::set_accessory_policy() {
  note("accessory");
  return {};
}

bool FakeApplication::post_to_main(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  main_tasks_.push_back(std::move(task));
  return true;
}

// Only records the status and returns, so code after the call keeps running; a second call
// replaces the status and adds another log entry.
void FakeApplication::exit(int status) {
  std::lock_guard lock(mutex_);
  exit_status_ = status;
  log_.push_back("exit " + std::to_string(status));
}

std::shared_ptr<Window> FakeApplication::window(std::string_view label) {
  if (label == kPanelWindow) return panel_;
  return nullptr;
}

Status FakeApplication::show_panel() {
  note("show_panel");
  return show_without_target();
}

Status FakeApplication::show_without_target() {
  {
    // The inner scope releases the mutex before emit, which locks it again. On a forced failure
    // the attempt is logged, but the panel stays as it was and no shown event goes out.
    std::lock_guard lock(mutex_);
    log_.push_back("show_without_target");
    if (fail_show_) return fail("show failed");
  }
  (void)panel_->show();
  (void)panel_->set_focus();
  (void)emit(events::kPanelShown, nullptr);
  return {};
}

Status FakeApplication::hide_panel() {
  note("hide_panel");
  (void)panel_->hide();
  (void)emit(events::kPanelHidden, nullptr);
  return {};
}

void FakeApplication::schedule_auto_hide() { note("schedule_auto_hide"); }

Status FakeApplication::create_status_item() {
  std::lock_guard lock(mutex_);
  log_.push_back("status_item");
  if (fail_status_item_) return fail("no status-bar item");
  return {};
}

Status FakeApplication::register_shortcut(const std::string& shortcut, std::function<void()> on_press) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = on_register_;
  }
  // Runs without the mutex, so the hook may call take_shortcut on this very shortcut and make the
  // registration below fail.
  if (hook) hook(shortcut);
  std::lock_guard lock(mutex_);
  log_.push_back("register " + shortcut);
  // Only combinations marked as taken are refused; registering one that is already in the map
  // replaces its handler and succeeds.
  if (taken_.count(shortcut) != 0) return fail(shortcut + " is taken");
  shortcuts_[shortcut] = std::move(on_press);
  return {};
}

Status FakeApplication::unregister_shortcut(const std::string& shortcut) {
  std::lock_guard lock(mutex_);
  log_.push_back("unregister " + shortcut);
  if (shortcuts_.erase(shortcut) == 0) return fail(shortcut + " is not registered");
  return {};
}

void FakeApplication::set_data_dir_error(std::string message) {
  std::lock_guard lock(mutex_);
  data_dir_error_ = std::move(message);
}
void FakeApplication::fail_emit(bool value) {
  std::lock_guard lock(mutex_);
  fail_emit_ = value;
}
void FakeApplication::fail_show(bool value) {
  std::lock_guard lock(mutex_);
  fail_show_ = value;
}
void FakeApplication::fail_status_item(bool value) {
  std::lock_guard lock(mutex_);
  fail_status_item_ = value;
}
void FakeApplication::take_shortcut(const std::string& shortcut) {
  std::lock_guard lock(mutex_);
  taken_.insert(shortcut);
}
void FakeApplication::on_register(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  on_register_ = std::move(hook);
}

bool FakeApplication::press(const std::string& shortcut) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = shortcuts_.find(shortcut);
    if (it == shortcuts_.end()) return false;
    // The copy keeps the handler alive while it runs, even if it unregisters its own shortcut.
    handler = it->second;
  }
  handler();
  return true;
}

void FakeApplication::run_main_tasks() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    // Tasks posted by a running task land in the emptied queue and wait for the next call, so a
    // task that reposts itself cannot loop here forever.
    tasks.swap(main_tasks_);
  }
  for (auto& task : tasks) task();
}

std::vector<std::string> FakeApplication::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<EmittedEvent> FakeApplication::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t FakeApplication::count(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const EmittedEvent& e) { return e.name == event; }));
}

bool FakeApplication::wait_for(std::string_view event, std::size_t times, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked before the first wait, so events emitted earlier count, and times of
  // 0 returns true at once. Waiting releases the mutex, which lets emit add events from another
  // thread.
  return emitted_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                  [&](const EmittedEvent& e) { return e.name == event; })) >= times;
  });
}

std::set<std::string> FakeApplication::registered_shortcuts() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> names;
  for (const auto& [name, handler] : shortcuts_) names.insert(name);
  return names;
}

std::optional<int> FakeApplication::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

}  // namespace quill_nest_app::fakes
