/*
 * Defines the text exchanged between the page and the shell. A page message is read into an
 * Invocation, shell commands are matched against a fixed list of grants, and an Answer is written
 * back as JSON with an "ok" flag. EventListeners holds the page's event subscriptions behind a
 * mutex and turns an event into one message per matching subscription.
 */
#include "shell/bridge_protocol.hpp"

#include <array>

#include "clipboard_core/base64.hpp"
#include "clipboard_core/strict_json.hpp"

namespace shell::bridge {

namespace {

struct Granted {
  std::string_view name;
  ShellCommand command;
};

constexpr std::array<Granted, 6> kGranted = {{
    {"plugin:event|listen", ShellCommand::listen},
    {"plugin:event|unlisten", ShellCommand::unlisten},
    {"plugin:window|start_dragging", ShellCommand::start_dragging},
    {"plugin:event|emit", ShellCommand::emit},
    {"plugin:event|emit_to", ShellCommand::emit_to},
    {"plugin:window|minimize", ShellCommand::minimize},
}};

}  // namespace

clipboard_core::Result<Invocation> read_invocation(std::string_view text) {
  auto message = clipboard_core::parse_strict_json(text);
  if (!message) return message.error();
  if (!message->is_object()) return clipboard_core::fail("a page message is a JSON object");
  auto command = message->find("cmd");
  if (command == message->end() || !command->is_string()) {
    return clipboard_core::fail("a page message names its command in \"cmd\"");
  }
  Invocation invocation;
  invocation.command = command->get<std::string>();
  if (auto args = message->find("args"); args != message->end() && !args->is_null()) {
    if (!args->is_object()) return clipboard_core::fail("the arguments of a command are one JSON object");
    // Moves the arguments out of the parsed message, which is discarded on return. Missing or null
    // arguments leave invocation.args at its default.
    invocation.args = std::move(*args);
  }
  return invocation;
}

bool is_shell_command(std::string_view command) { return command.starts_with("plugin:"); }

std::optional<ShellCommand> granted_shell_command(std::string_view command) {
  // Names are compared whole: a command that merely begins like a granted one is refused.
  for (const Granted& granted : kGranted) {
    if (granted.name == command) return granted.command;
  }
  return std::nullopt;
}

std::string refused_shell_command(std::string_view command) {
  return "Shell command \"" + std::string(command) + "\" is not allowed for the window \"main\"";
}

namespace {

bool on_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  const std::string_view rest = uri.substr(origin.size());
  // The origin must end where the match ends. Without this test a longer host name that begins
  // with the same characters, or another port, would pass as the same origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace

bool is_app_origin(std::string_view uri) { return on_origin(uri, kOrigin); }

bool is_page_origin(std::string_view uri, bool development) {
  return is_app_origin(uri) || (development && on_origin(uri, kDevelopmentOrigin));
}

std::string_view entry_url(bool development) { return development ? kDevelopmentUrl : kEntryUrl; }

std::string reply_text(const quill_nest_app::Answer& answer) {
  nlohmann::json reply = nlohmann::json::object();
  switch (answer.kind()) {
    case quill_nest_app::Answer::Kind::json: {
      // Checked, then carried as it came: a parsed and re-written copy of a secret would linger.
      auto value = clipboard_core::parse_strict_json(answer.text());
      if (!value) {
        reply["ok"] = false;
        reply["error"] = value.message();
        break;
      }
      // The parsed tree served as a check; its strings are wiped before it is freed, because they
      // may hold a secret.
      quill_nest_app::wipe_strings(*value);
      constexpr std::string_view kOpening = R"({"ok":true,"value":)";
      std::string text;
      // Reserves the exact final length, the last 1 being the closing brace. Growing the string
      // instead could leave partial copies of the answer in freed memory.
      text.reserve(kOpening.size() + answer.text().size() + 1);
      text.append(kOpening).append(answer.text()).push_back('}');
      return text;
    }
    case quill_nest_app::Answer::Kind::bytes:
      reply["ok"] = true;
      reply["bytes"] = clipboard_core::base64_encode(answer.data());
      break;
    case quill_nest_app::Answer::Kind::error:
      reply["ok"] = false;
      reply["error"] = answer.text();
      break;
  }
  return clipboard_core::dump_json(reply);
}

bool is_valid_event_name(std::string_view event) {
  if (event.empty()) return false;
  for (char c : event) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::uint64_t EventListeners::listen(const std::string& event, std::int64_t handler) {
  std::lock_guard lock(mutex_);
  // Ids go up and are not reset by clear, so an id kept from before a clear does not match a later
  // subscription.
  const std::uint64_t id = next_id_++;
  subscriptions_.emplace(id, Subscription{event, handler});
  return id;
}

void EventListeners::unlisten(const std::string& event, std::uint64_t event_id) {
  std::lock_guard lock(mutex_);
  auto it = subscriptions_.find(event_id);
  // The id and the event name must both match; otherwise the call changes nothing.
  if (it != subscriptions_.end() && it->second.event == event) subscriptions_.erase(it);
}

void EventListeners::clear() {
  std::lock_guard lock(mutex_);
  subscriptions_.clear();
}

std::vector<std::string> EventListeners::deliveries(std::string_view event, const nlohmann::json& payload) const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, subscription] : subscriptions_) {
    // The texts are built under the lock but handed back to the caller, so sending them does not
    // hold up listen or unlisten.
    if (subscription.event != event) continue;
    nlohmann::json message = nlohmann::json::object();
    message["event"] = subscription.event;
    message["id"] = id;
    message["payload"] = payload;
    // The handler comes first, then the message: handler 7 with id 1 gives
    // [7,{"event":...,"id":1,"payload":...}].
    out.push_back(clipboard_core::dump_json(nlohmann::json::array({subscription.handler, std::move(message)})));
  }
  return out;
}

}  // namespace shell::bridge
