// The application shell on GTK 3: the hidden panel window "main" with the page's web view, the
// status-bar item (GtkStatusIcon, or an Ayatana AppIndicator when a StatusNotifier host is on
// the session bus) with its menu, the global shortcut on X11, and the panel's behaviour.
//
// Every member may be called from any thread: work for the toolkit is handed to the main loop
// (window requests return at once; shortcut registration waits for the main loop because its
// caller needs the outcome).
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "caret_blink.hpp"
#include "still_scrollbars.hpp"
#include "main_queue.hpp"
#include "page_failure_message.hpp"
#include "page_host.hpp"
#include "quill_nest_app/application.hpp"
#include "shell/global_shortcuts.hpp"
#include "shell/page_restarts.hpp"
#include "shell/panel.hpp"

typedef struct _AppIndicator AppIndicator;  // NOLINT: the library's own declaration

namespace shell {

class GtkPanelWindow;
class GdkScreenAdapter;
class X11KeyGrabber;

// What the shell asks of the platform layer.
struct ShellPlatform {
  std::function<std::optional<quill_nest_app::PasteTarget>()> current_target;
  std::function<bool()> owns_foreground;
  std::function<std::uint32_t()> current_sequence;
};

class GtkShell final : public quill_nest_app::Application {
 public:
  GtkShell(GtkApplication* application, const AppContext& context, PageOptions page, ShellPlatform platform);
  ~GtkShell() override;

  // Main thread, once GTK runs: the hidden window "main" with its page loading.
  void create_window();
  void set_dispatcher(quill_nest_app::Dispatcher* dispatcher);
  int exit_status() const { return exit_status_.load(); }
  // The time of the user's event being handled now (key press, click), else the X server's
  // current time, so that the window manager lets a shown panel take the focus.
  guint32 user_time();

  Status emit(std::string_view event, const nlohmann::json& payload) override;
  Result<std::filesystem::path> local_data_dir() override;
  Status set_accessory_policy() override;
  bool post_to_main(std::function<void()> task) override;
  void exit(int status) override;
  std::shared_ptr<quill_nest_app::Window> window(std::string_view label) override;
  Status show_panel() override;
  Status show_without_target() override;
  Status hide_panel() override;
  void schedule_auto_hide() override;
  Status create_status_item() override;
  Status register_shortcut(const std::string& shortcut, std::function<void()> on_press) override;
  Status unregister_shortcut(const std::string& shortcut) override;

 private:
  Status on_main(const std::function<Status()>& operation);
  void create_menu();
  void create_status_icon();
  bool create_indicator();
  static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent* event, gpointer self);
  // The page's web process ended: the page is loaded again, or the reload is left to the user.
  void page_process_ended();
  // Loads the page in a new document; `show`: the panel shows once it has drawn.
  void reload_page(bool show);

  GtkApplication* application_;
  const AppContext& context_;
  PageOptions page_options_;
  ShellPlatform platform_;
  MainQueue main_;
  std::unique_ptr<StillScrollbars> still_scrollbars_;  // before the page, whose process reads it
  std::unique_ptr<PageHost> page_;
  std::shared_ptr<GtkPanelWindow> window_;
  std::unique_ptr<CaretBlink> caret_blink_;
  std::unique_ptr<GdkScreenAdapter> screen_;
  std::unique_ptr<Panel> panel_;
  std::unique_ptr<X11KeyGrabber> grabber_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  PageRestarts page_restarts_;
  std::unique_ptr<PageFailureMessage> page_failure_;
  GtkWidget* menu_ = nullptr;
  GtkWidget* toggle_item_ = nullptr;
  GObject* status_icon_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  guint32 event_time_ = 0;  // main thread: the key event being handled
  std::atomic<int> exit_status_{0};
};

}  // namespace shell
