// The page's side of the bridge as the host sees it, apart from the web view: what one message
// of the page holds, which of the shell's own commands the page may call, how an answer travels
// back, and the event subscriptions of the page with the arguments of each delivery.
//
// The injected host script posts each invocation as the JSON text {"cmd", "args"}; the host
// answers every invocation with one JSON text {"ok": true, "value"} | {"ok": true, "bytes":
// base64} | {"ok": false, "error": sentence}, which the host script turns into the promise's
// value (bytes as a Uint8Array) or its rejection with the sentence.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clipboard_core/result.hpp"
#include "quill_nest_app/dispatcher.hpp"

namespace shell::bridge {

// The origin the page is served from, and the scheme behind it.
inline constexpr std::string_view kScheme = "app";
inline constexpr std::string_view kOrigin = "app://localhost";
inline constexpr std::string_view kEntryUrl = "app://localhost/index.html";
// The page's development server (the page's own `npm run dev`), which development builds started
// with the development switch load the page from, so that it can be worked on live.
inline constexpr std::string_view kDevelopmentOrigin = "http://127.0.0.1:1420";
inline constexpr std::string_view kDevelopmentUrl = "http://127.0.0.1:1420/";
// The name of the script message handler.
inline constexpr std::string_view kMessageHandler = "qn";
// The handler the host script tells once the page has drawn its first history ("page_ready").
inline constexpr std::string_view kPageReadyHandler = "page_ready";
// The page function that receives events (defined, unchangeable, by the host script).
inline constexpr std::string_view kDeliverFunction = "__QUILL_NEST_DELIVER__";

// The shell commands granted to the window "main".
enum class ShellCommand { listen, unlisten, start_dragging, emit, emit_to, minimize };

struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
};

// One posted message; an error for anything but {"cmd": text, "args": object or absent}.
clipboard_core::Result<Invocation> read_invocation(std::string_view text);

// Commands whose name starts with "plugin:" are the shell's own.
bool is_shell_command(std::string_view command);
// The granted shell command of that name; none for every other one.
std::optional<ShellCommand> granted_shell_command(std::string_view command);
// The refusal of a shell command that is not granted.
std::string refused_shell_command(std::string_view command);

// Whether `uri` lies on the app origin (scheme, host and no port exactly).
bool is_app_origin(std::string_view uri);
// Whether `uri` lies on the origin the page is loaded from: the app origin, or with `development`
// the development server's origin as well.
bool is_page_origin(std::string_view uri, bool development);
// The address the page is loaded from.
std::string_view entry_url(bool development);

// The JSON text that carries `answer` to the page.
std::string reply_text(const quill_nest_app::Answer& answer);

// An event name as the page may subscribe to it: letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view event);

// The page's subscriptions. Thread-safe: emitters on any thread read it.
class EventListeners {
 public:
  // A new subscription of callback `handler` to `event`; answers its event id.
  std::uint64_t listen(const std::string& event, std::int64_t handler);
  void unlisten(const std::string& event, std::uint64_t event_id);
  // A new page drops every subscription of the old one.
  void clear();
  // The argument texts of one call of the page's delivery function per subscriber of
  // `event`, in subscription order: [handler, {"event", "id", "payload"}].
  std::vector<std::string> deliveries(std::string_view event, const nlohmann::json& payload) const;

 private:
  struct Subscription {
    std::string event;
    std::int64_t handler;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Subscription> subscriptions_;
};

}  // namespace shell::bridge
