// The panel's web view and everything between it and the back end: the app scheme that serves
// the embedded page with its content security policy, the injected host script, the "qn"
// message handler that runs the page's commands (only for the app origin), the granted shell
// commands, event delivery, and the lock-down (no navigation or new window outside the app
// origin, no context menu or developer tools in release builds).
//
// Main thread, except emit(), which any thread may call.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "clipboard_core/result.hpp"
#include "main_queue.hpp"
#include "quill_nest_app/dispatcher.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge_protocol.hpp"

namespace shell {

struct PageOptions {
  bool automation = false;        // WebKitWebDriver may drive the view
  bool developer_tools = false;   // the inspector and the context menu (development builds)
  bool development_page = false;  // the page comes from its development server (development builds)
};

class PageHost {
 public:
  PageHost(const AppContext& context, MainQueue& main, PageOptions options);
  ~PageHost();
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  // The window that start_dragging moves and minimize iconifies.
  void set_window(GtkWindow* window) { window_ = window; }
  // Commands reach the back end from here on.
  void set_dispatcher(quill_nest_app::Dispatcher* dispatcher) { dispatcher_.store(dispatcher); }
  void load();
  // The page has drawn its first frame with the history (once per loaded document).
  void on_page_drawn(std::function<void()> drawn) { page_drawn_ = std::move(drawn); }
  // The page's web process has ended; the view shows nothing until load() runs again.
  void on_process_ended(std::function<void()> ended) { process_ended_ = std::move(ended); }
  // Ends the page's web process to give back its memory; on_process_ended does not hear of it,
  // and the view shows nothing until load() runs again.
  void rest();
  // Automation only: the driver's session closed the page's browsing context.
  void on_automation_close(std::function<void()> closed) { automation_closed_ = std::move(closed); }

  // Sends `event` to the page's subscribers; never waits.
  clipboard_core::Status emit(std::string_view event, const nlohmann::json& payload);

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer self);
  static void on_page_ready(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
  static void on_close(WebKitWebView* view, gpointer self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer self);

  void serve(WebKitURISchemeRequest* request);
  void handle(std::string_view text, WebKitScriptMessageReply* reply, JSCContext* context);
  // Answers the shell's own command; false when it is not granted.
  quill_nest_app::Answer shell_command(bridge::ShellCommand command, const nlohmann::json& args);
  void page_reset();
  void deliver(std::string arguments);

  const AppContext& context_;
  MainQueue& main_;
  PageOptions options_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::atomic<quill_nest_app::Dispatcher*> dispatcher_{nullptr};
  bridge::EventListeners listeners_;
  std::function<void()> automation_closed_;
  std::function<void()> page_drawn_;
  std::function<void()> process_ended_;
  bool drawn_ = false;  // the current document has reported its first frame

  // The last button press inside the page, for a window drag that the page asks for.
  struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  } press_;
};

}  // namespace shell
