/*
 * Hosts one WebKitGTK view and connects its page to the program. The constructor prepares the web
 * context and the content manager, then the view that uses both, and load() starts the page. A
 * page call enters at on_message() and passes to handle(), where shell_command() or the dispatcher
 * answers it. Events go the other way: emit() makes one text per delivery and posts each to
 * deliver() on the main loop. Listeners and the drawn flag belong to the current document, so both
 * are reset when a new one is committed or the web process ends.
 */
#include "page_host.hpp"

#include <libsoup/soup.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "clipboard_core/strict_json.hpp"
#include "host_script.hpp"
#include "platform_services/secret.hpp"
#include "quill_nest_app/cloud.hpp"
#include "shell/page_exchange.hpp"

namespace shell {

namespace {

using quill_nest_app::Answer;

// The memory the web process's pressure checks measure their thresholds against, in MB.
constexpr unsigned kWebMemoryLimitMb = 100;

// The page's message text may carry secrets: zero-filled before it goes back to the allocator.
struct WipingGFree {
  void operator()(char* p) const {
    // The length runs to the terminating zero, so the wipe has to come before the memory is freed.
    if (p != nullptr) platform_services::wipe_bytes(p, std::strlen(p));
    g_free(p);
  }
};
using MessageText = std::unique_ptr<char, WipingGFree>;

// Completes the page's promise with the text as a single JavaScript string. Errors from handle()
// travel this way too, so to WebKit they are ordinary results.
void reply_with(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Whether a GPU's render node is there for the web process to draw with.
bool has_render_node() {
  std::error_code error;
  // With an error code passed in, a missing /dev/dri gives an empty range instead of an exception,
  // and the answer is then false.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    // A prefix test: "renderD128" matches, "card0" does not. The node must also be readable and
    // writable for this process, or it counts as absent.
    const bool render = entry.path().filename().string().rfind("renderD", 0) == 0;
    if (render && ::access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

// The scheme, the host script and the message handlers are all in place before the view exists, so
// the first load finds them. The callbacks receive this object as a raw pointer.
PageHost::PageHost(const AppContext& context, MainQueue& main, PageOptions options)
    : context_(context), main_(main), options_(options) {
  // Ephemeral: the page keeps no web storage, cookies or cache between runs.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  // The one page's web process rests at about 60 MB of its own memory, mostly script heap and
  // caches it can rebuild; from 40 MB on, a check hands that back (never a kill). Each check
  // reads the process's whole memory map, some 25 ms of CPU, so it runs every 30 s: at 10 s
  // it was most of what the closed panel cost, and handed back no more.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
  // The thresholds are fractions of the limit: 0.4 of 100 MB is 40 MB for the strict one, 0.2 of
  // 100 MB is 20 MB for the conservative one. A kill threshold of 0 turns killing off.
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.4);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.2);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 30);
  // The data manager and the pressure settings can be given only at construction, so they are
  // built first and released right after.
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                 "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  // One local page: no page cache, no memory cache beyond what it is showing.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  const std::string scheme(bridge::kScheme);
  // The scheme is not one WebKit knows. Marked secure, its page is not treated as an insecure
  // origin; marked CORS-enabled, it can be the target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &PageHost::on_scheme_request, this, nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(&PageHost::on_automation_started), this);
  }

  content_ = webkit_user_content_manager_new();
  const std::string script(host_script());
  // A nested frame gets no host script. The two null lists set no URL filter, so which page may
  // use the bridge is decided for each message in on_message().
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);
  const std::string handler(bridge::kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), nullptr);
  // The handler's name is also the signal's detail, so both must come from the same string.
  g_signal_connect(content_, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&PageHost::on_message), this);
  // The first-frame report needs no answer, so this handler is registered without a reply and uses
  // a different signal.
  const std::string ready(bridge::kPageReadyHandler);
  webkit_user_content_manager_register_script_message_handler(content_, ready.c_str());
  g_signal_connect(content_, ("script-message-received::" + ready).c_str(), G_CALLBACK(&PageHost::on_page_ready), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options_.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Without a GPU the compositor renders on the CPU, every frame of the whole view and on
  // several threads; painting only what changed costs far less there.
  if (!has_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content_, "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  // A new widget has only a floating reference. Sinking it makes this object an owner, so view_
  // stays valid when a container lets the widget go, until the destructor releases it.
  g_object_ref_sink(view_);
  // With alpha 0, whatever the page leaves unpainted shows what lies behind the view.
  const GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &transparent);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&PageHost::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&PageHost::on_create), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&PageHost::on_context_menu), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&PageHost::on_load_changed), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&PageHost::on_button_press), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&PageHost::on_web_process_terminated), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&PageHost::on_load_failed), this);
  g_signal_connect(view_, "close", G_CALLBACK(&PageHost::on_close), this);
}

PageHost::~PageHost() {
  if (view_ != nullptr) g_object_unref(view_);
  if (content_ != nullptr) g_object_unref(content_);
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

// Also the way back after rest() or a crash, since a load gives the view a web process again.
void PageHost::load() {
  webkit_web_view_load_uri(view_, std::string(bridge::entry_url(options_.development_page)).c_str());
}

// ---- the app scheme ----

void PageHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<PageHost*>(self)->serve(request);
}

void PageHost::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Using the scheme is not enough, the URI must also be of the app's origin. A foreign URI gets
  // the same error as a missing asset.
  if (uri == nullptr || !bridge::is_app_origin(uri)) {
    finish_not_found(request);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  AssetResponse asset = serve_asset(context_.assets, path != nullptr ? path : "/", context_.script_hashes);
  // Any status but 200 becomes the not-found error, so the response below is built only for a
  // complete asset.
  if (asset.status != 200) {
    finish_not_found(request);
    return;
  }
  // Taken before the move on the next line, after which the body's size can no longer be relied
  // on.
  const gsize size = asset.body.size();
  // WebKit reads the stream after this function has returned, so the bytes move to the heap
  // without a copy. The GBytes deletes them with its last reference. The stream holds the GBytes
  // and the response holds the stream, so each local reference can be dropped as soon as the next
  // object exists.
  auto* body = new Bytes(std::move(asset.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer data) { delete static_cast<Bytes*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset.content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", asset.content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- the bridge ----

gboolean PageHost::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self) {
  auto* host = static_cast<PageHost*>(self);
  // Messages count only from the app's own page.
  const char* uri = webkit_web_view_get_uri(host->view_);
  if (uri == nullptr || !bridge::is_page_origin(uri, host->options_.development_page) || !jsc_value_is_string(value)) {
    // This rejects the page's promise, unlike the errors that handle() sends as ordinary reply
    // text.
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  // Wiped and freed when this function returns, which can be before the answer exists. Later steps
  // must use the PageExchange that handle() creates, not this text.
  MessageText text(jsc_value_to_string(value));
  host->handle(text.get(), reply, jsc_value_get_context(value));
  return TRUE;
}

// A message that cannot be parsed, a shell command, and a call made before set_dispatcher() are
// answered at once. Everything else goes to the dispatcher and may be answered later. Shell
// commands are tested first, so they work without a dispatcher.
void PageHost::handle(std::string_view text, WebKitScriptMessageReply* reply, JSCContext* js) {
  // Shared with the responder, which may run on a pool thread; wiped once the reply is sent.
  auto exchange = std::make_shared<bridge::PageExchange>(text);
  const auto& invocation = exchange->invocation();
  if (!invocation) {
    reply_with(reply, js, exchange->reply(Answer::error(invocation.message())));
    return;
  }
  if (bridge::is_shell_command(invocation->command)) {
    // A shell command that is not granted ends here with an error and is not passed on to the
    // dispatcher.
    auto granted = bridge::granted_shell_command(invocation->command);
    Answer answer = granted ? shell_command(*granted, invocation->args)
                            : Answer::error(bridge::refused_shell_command(invocation->command));
    reply_with(reply, js, exchange->reply(answer));
    return;
  }
  // Read once, so the null check and the call below use the same pointer.
  quill_nest_app::Dispatcher* dispatcher = dispatcher_.load();
  if (dispatcher == nullptr) {
    reply_with(reply, js,
               exchange->reply(Answer::error(quill_nest_app::shell_errors::missing_state(invocation->command))));
    return;
  }
  // The answer may come from a pool thread; the reply is completed on the main thread.
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  // The reply text is built on whichever thread answers, but the JavaScript objects are used only
  // in the posted task. Even an answer given on the main thread goes through the queue, so the
  // reply is never sent from inside dispatch().
  auto respond = [this, reply, js, exchange](Answer answer) {
    exchange->reply(answer);
    const bool posted = main_.post([reply, js, exchange] {
      reply_with(reply, js, exchange->reply_text());
      exchange->wipe();
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
    (void)posted;  // the loop has ended: the process is exiting
  };
  // A false result is reported as an unknown command. It goes through respond() because the two
  // references taken above are released there.
  if (!dispatcher->dispatch(invocation->command, invocation->args, respond)) {
    respond(Answer::error(quill_nest_app::shell_errors::unknown_command(invocation->command)));
  }
}

// Runs on the main thread and returns its answer directly. Arguments are checked before anything
// is changed, so a refused call has no effect.
Answer PageHost::shell_command(bridge::ShellCommand command, const nlohmann::json& args) {
  // Null both for a missing key and for a value of another type, so {"event": 5} is treated like
  // {}.
  const auto text_arg = [&](const char* key) -> const std::string* {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  switch (command) {
    case bridge::ShellCommand::listen: {
      const std::string* event = text_arg("event");
      auto handler = args.find("handler");
      if (event == nullptr || !bridge::is_valid_event_name(*event)) {
        return Answer::error(
            quill_nest_app::shell_errors::invalid_argument("plugin:event|listen", "event", "not an event name"));
      }
      // Negative whole numbers pass as callback ids, while 1.5 or "3" is refused.
      if (handler == args.end() || !handler->is_number_integer()) {
        return Answer::error(
            quill_nest_app::shell_errors::invalid_argument("plugin:event|listen", "handler", "not a callback id"));
      }
      return Answer::json_text(std::to_string(listeners_.listen(*event, handler->get<std::int64_t>())));
    }
    case bridge::ShellCommand::unlisten: {
      const std::string* event = text_arg("event");
      auto id = args.find("eventId");
      // Stricter than the handler check: parsed JSON stores 7 as unsigned, while -1 and 7.0 have
      // other number types and are refused.
      if (event == nullptr || id == args.end() || !id->is_number_unsigned()) {
        return Answer::error(
            quill_nest_app::shell_errors::invalid_argument("plugin:event|unlisten", "eventId", "not an event id"));
      }
      listeners_.unlisten(*event, id->get<std::uint64_t>());
      return Answer::null();
    }
    case bridge::ShellCommand::start_dragging: {
      const std::string* label = text_arg("label");
      // The label is optional. A missing or non-string one means this window, and only a string
      // naming another window is refused.
      if (label != nullptr && *label != kPanelLabel) {
        return Answer::error(
            quill_nest_app::shell_errors::invalid_argument("plugin:window|start_dragging", "label", "no such window"));
      }
      // The window manager takes over the drag and needs the button, root position and time of a
      // real press. Button 0 means that none has been recorded, and the call then succeeds without
      // moving anything.
      if (window_ != nullptr && press_.button != 0) {
        gtk_window_begin_move_drag(window_, static_cast<gint>(press_.button), press_.x_root, press_.y_root,
                                   press_.time);
      }
      return Answer::null();
    }
    case bridge::ShellCommand::minimize:
      if (window_ != nullptr) gtk_window_iconify(window_);
      return Answer::null();
    // Both commands do the same here, and no target argument is read. The event returns to the
    // page's own listeners through emit(), with JSON null when the payload is missing.
    case bridge::ShellCommand::emit:
    case bridge::ShellCommand::emit_to: {
      const std::string* event = text_arg("event");
      if (event == nullptr || !bridge::is_valid_event_name(*event)) {
        return Answer::error(
            quill_nest_app::shell_errors::invalid_argument("plugin:event|emit", "event", "not an event name"));
      }
      auto payload = args.find("payload");
      (void)emit(*event, payload == args.end() ? nlohmann::json() : *payload);
      return Answer::null();
    }
  }
  return Answer::null();
}

// Each delivery is posted as its own task, because the view may be used only on the main thread.
// With no deliveries the result is success. If the queue refuses one, the rest are dropped and the
// failure is returned, so success means queued, not received.
clipboard_core::Status PageHost::emit(std::string_view event, const nlohmann::json& payload) {
  for (std::string& arguments : listeners_.deliveries(event, payload)) {
    if (!main_.post([this, arguments = std::move(arguments)]() mutable { deliver(std::move(arguments)); })) {
      return clipboard_core::fail("the main loop has ended");
    }
  }
  return {};
}

void PageHost::deliver(std::string arguments) {
  // The event travels as one string argument holding JSON text; nothing is spliced into script.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // The key becomes the name of the function's argument, so it must match the name used in the
  // body below.
  g_variant_builder_add(&builder, "{sv}", "message", g_variant_new_string(arguments.c_str()));
  const std::string body = "return " + std::string(bridge::kDeliverFunction) + "(message);";
  // The null world is the page's own, where its scripts run. Without a callback, the function's
  // result and any script error are dropped.
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), static_cast<gssize>(body.size()),
                                                 g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

// ---- lock-down ----

gboolean PageHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) {
  // A response decision is not a navigation decision, so it must leave before the cast below.
  // FALSE hands it to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr || !bridge::is_page_origin(uri, static_cast<PageHost*>(self)->options_.development_page)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Null tells WebKit that no view will be made, so a window request that gets this far still opens
// nothing.
GtkWidget* PageHost::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean PageHost::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer self) {
  // TRUE suppresses the menu and FALSE lets WebKit show it.
  return static_cast<PageHost*>(self)->options_.developer_tools ? FALSE : TRUE;
}

void PageHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document starts without the old one's subscriptions.
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto* host = static_cast<PageHost*>(self);
    host->listeners_.clear();
    host->drawn_ = false;
    host->page_reset();
  }
}

void PageHost::on_page_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
  auto* host = static_cast<PageHost*>(self);
  const char* uri = webkit_web_view_get_uri(host->view_);
  // Repeated reports from one document are ignored, and the origin test is the same as for
  // messages. The flag is set before the callback runs, so the callback runs at most once per
  // document.
  if (host->drawn_ || uri == nullptr || !bridge::is_page_origin(uri, host->options_.development_page)) return;
  host->drawn_ = true;
  if (host->page_drawn_) host->page_drawn_();
}

gboolean PageHost::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* host = static_cast<PageHost*>(self);
  // A double click also sends events of other types after its plain presses, and those are
  // skipped. The press is stored because the page's drag request arrives later as a message, when
  // the event is gone.
  if (event->type == GDK_BUTTON_PRESS) {
    host->press_ = {event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
  }
  // FALSE passes the press on, so the page still receives its click.
  return FALSE;
}

// The termination comes back through on_web_process_terminated() with the by-API reason. State is
// reset there as after a crash, but nothing is printed and process_ended_ is not called.
void PageHost::rest() { webkit_web_view_terminate_web_process(view_); }

// The page is the whole interface: a page that cannot run is worth a line on standard error.
void PageHost::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  const bool asked = reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
  if (!asked) {
    std::fprintf(stderr, "Quill Nest: the page's web process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash");
  }
  auto* host = static_cast<PageHost*>(self);
  // The dead document's subscriptions and first frame went with it.
  host->listeners_.clear();
  host->drawn_ = false;
  host->page_reset();
  // Last, so that a callback which loads the page again starts from cleared state.
  if (!asked && host->process_ended_) host->process_ended_();
}

// A pairing view of the old document cannot lower the pause it raised.
void PageHost::page_reset() {
  // Before set_dispatcher() there is no back end to tell, so the reset is skipped.
  if (quill_nest_app::Dispatcher* dispatcher = dispatcher_.load()) cloud::page_reset(dispatcher->app());
}

gboolean PageHost::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  // Refused navigations end their load this way too; only the page's own loads count.
  if (uri != nullptr && bridge::is_page_origin(uri, static_cast<PageHost*>(self)->options_.development_page)) {
    std::fprintf(stderr, "Quill Nest: the page could not load %s: %s\n", uri, error != nullptr ? error->message : "");
  }
  // FALSE leaves the failed load to WebKit's default handling, so this handler only adds the log
  // line.
  return FALSE;
}

// ---- automation (WebKitWebDriver) ----

// Only a driver's session closes the page (window.close is refused for a page it did not
// open); the driven program then ends like its quit item.
void PageHost::on_close(WebKitWebView*, gpointer self) {
  auto* host = static_cast<PageHost*>(self);
  if (host->options_.automation && host->automation_closed_) host->automation_closed_();
}

void PageHost::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProductName).c_str());
  auto version = parse_version(kVersion);
  // If the version text does not parse, the driver is given the name alone.
  if (version) webkit_application_info_set_version(info, version->major, version->minor, version->patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&PageHost::on_automation_create_view), self);
}

// The driver gets the existing view instead of a new one. This relies on the constructor having
// created it as controlled by automation.
WebKitWebView* PageHost::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<PageHost*>(self)->view_;
}

}  // namespace shell
