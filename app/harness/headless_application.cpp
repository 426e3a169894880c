/*
 * Turns events into JSON lines and window calls into flags. Showing or hiding the panel sets the
 * flags first and then emits the event; show_panel also records the paste target in the shared
 * AppState beforehand. Posted tasks and exit depend on the GLib loop that the caller runs.
 */
#include "headless_application.hpp"

#include "clipboard_core/strict_json.hpp"
#include "quill_nest_app/events.hpp"

namespace harness {

Status HeadlessWindow::show() {
  visible_.store(true);
  return {};
}

Status HeadlessWindow::hide() {
  visible_.store(false);
  focused_.store(false);
  return {};
}

Status HeadlessWindow::set_focus() {
  focused_.store(true);
  return {};
}

HeadlessApplication::HeadlessApplication(std::filesystem::path data_dir, LineOutput& out, GMainLoop* loop)
    : data_dir_(std::move(data_dir)),
      out_(out),
      loop_(loop),
      panel_(std::make_shared<HeadlessWindow>(std::string(quill_nest_app::kPanelWindow))) {}

Status HeadlessApplication::emit(std::string_view event, const nlohmann::json& payload) {
  nlohmann::json line = nlohmann::json::object();
  line["event"] = std::string(event);
  line["payload"] = payload;
  out_.push(clipboard_core::dump_json(line));
  return {};
}

bool HeadlessApplication::post_to_main(std::function<void()> task) {
  // The task runs after this call returns, so it lives on the heap. GLib's destroy callback
  // deletes it when the source is removed, which G_SOURCE_REMOVE causes after one run.
  auto* held = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

void HeadlessApplication::exit(int status) {
  // The status is stored before the loop quits, because main reads it once the loop has returned.
  exit_status_.store(status);
  g_main_loop_quit(loop_);
}

std::shared_ptr<quill_nest_app::Window> HeadlessApplication::window(std::string_view label) {
  if (label == quill_nest_app::kPanelWindow) return panel_;
  return nullptr;
}

Status HeadlessApplication::show_panel() {
  if (target_source_) {
    const quill_nest_app::PasteTarget target = target_source_();
    auto state = try_state<quill_nest_app::AppState>();
    if (target.usable() && state) {
      // The guard ends with this statement, so the lock is free again before the event is emitted.
      // If the lock fails, the old target stays and the panel still opens.
      if (auto inner = state->inner->lock()) (*inner)->paste_target = target;
    }
  }
  return show_without_target();
}

Status HeadlessApplication::show_without_target() {
  (void)panel_->show();
  (void)panel_->set_focus();
  (void)emit(quill_nest_app::events::kPanelShown, nullptr);
  return {};
}

Status HeadlessApplication::hide_panel() {
  (void)panel_->hide();
  (void)emit(quill_nest_app::events::kPanelHidden, nullptr);
  return {};
}

Status HeadlessApplication::register_shortcut(const std::string& shortcut, std::function<void()> on_press) {
  std::lock_guard lock(shortcuts_mutex_);
  // Registering the same shortcut again replaces its callback and succeeds.
  shortcuts_[shortcut] = std::move(on_press);
  return {};
}

Status HeadlessApplication::unregister_shortcut(const std::string& shortcut) {
  std::lock_guard lock(shortcuts_mutex_);
  if (shortcuts_.erase(shortcut) == 0) return clipboard_core::fail(shortcut + " is not registered");
  return {};
}

std::filesystem::path default_data_dir() {
  return std::filesystem::path(g_get_user_data_dir()) / "com.quillnest.desktop";
}

}  // namespace harness
