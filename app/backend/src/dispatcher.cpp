/*
 * Maps command names to handlers and sees that each known command gets an answer, even when its
 * handler throws. dispatch looks the name up, runs the command on the calling thread or hands it
 * to the blocking pool, and passes the result to a responder. A Call carries the arguments and the
 * application state to the handler and remembers why the command was refused. Handlers read what
 * they need first, then check ok() before using it.
 */
#include "quill_nest_app/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <utility>

#include "platform_services/secret.hpp"
#include "quill_nest_app/cloud.hpp"

namespace quill_nest_app {

namespace {

constexpr CommandSpec task(std::string_view name) { return {name, CommandKind::task, false}; }
constexpr CommandSpec cloud_task(std::string_view name) { return {name, CommandKind::task, true}; }

// The size is fixed at 48 here and in command_table(), so change both with the list. Extra entries
// do not compile, but missing ones would leave entries without a name.
constexpr std::array<CommandSpec, 48> kCommands = {{
    task("query_history"),
    task("get_item"),
    task("get_image"),
    task("edit_item"),
    task("delete_item"),
    task("undo_delete"),
    task("set_favorite"),
    task("clear_history"),
    task("undo_clear_history"),
    task("list_devices"),
    task("list_sources"),
    task("list_groups"),
    task("create_group"),
    task("rename_group"),
    task("delete_group"),
    task("get_item_groups"),
    task("set_item_groups"),
    task("activate_item"),
    task("open_web_link"),
    task("get_settings"),
    task("update_settings"),
    task("get_runtime_status"),
    {"get_shortcut_options", CommandKind::immediate, false},
    task("get_autostart"),
    task("set_autostart"),
    task("hide_panel"),
    {"get_panel_pinned", CommandKind::immediate, false},
    {"set_panel_pinned", CommandKind::sync_handler, false},
    {"set_panel_pointer_inside", CommandKind::immediate, false},
    task("recognize_image"),
    task("copy_ocr_text"),
    task("convert_ocr_to_text"),
    task("get_ocr_languages"),
    cloud_task("cloud_status"),
    cloud_task("cloud_send_code"),
    cloud_task("cloud_login"),
    cloud_task("cloud_enable"),
    cloud_task("cloud_disable"),
    cloud_task("cloud_recovery_key"),
    cloud_task("cloud_copy_recovery_key"),
    cloud_task("cloud_download_history"),
    cloud_task("cloud_devices"),
    cloud_task("cloud_pair_key"),
    cloud_task("cloud_pair_context"),
    cloud_task("cloud_pair_request"),
    cloud_task("cloud_pair_install"),
    {"cloud_sync_now", CommandKind::sync_handler, true},
    {"cloud_pair_activity", CommandKind::immediate, true},
}};

// The exception's own text is dropped; the page sees only the general failure text.
Answer run_guarded(const Handler& handler, Call& call, std::string_view failure) {
  try {
    return handler(call);
  } catch (...) {
    return Answer::error(failure);
  }
}

std::string_view failure_of(const CommandSpec& spec) { return spec.cloud ? kCloudTaskFailed : kTaskFailed; }

// ---- the six commands that do not run as tasks ----

Answer get_shortcut_options(Call&) {
  // Starting from array() makes even an empty list come out as [] and not null.
  nlohmann::json options = nlohmann::json::array();
  for (std::string_view option : kShortcutOptions) options.push_back(std::string(option));
  return Answer::json_text(options.dump());
}

Answer get_panel_pinned(Call& call) {
  const AppState* state = call.state();
  // state() returns null when it leaves a refusal, so this check has to come before the pointer is
  // used.
  if (!call.ok()) return call.refusal();
  return Answer::value(state->pinned->load());
}

Answer set_panel_pointer_inside(Call& call) {
  const AppState* state = call.state();
  const bool inside = call.arg<bool>("inside");
  if (!call.ok()) return call.refusal();
  state->pointer_inside->store(inside);
  // Entering moves hide_generation on; leaving asks the application to schedule the hide.
  if (inside) {
    state->hide_generation->fetch_add(1);
  } else {
    call.app().schedule_auto_hide();
  }
  return Answer::null();
}

Answer set_panel_pinned(Call& call) {
  const AppState* state = call.state();
  const bool enabled = call.arg<bool>("enabled");
  if (!call.ok()) return call.refusal();
  // exchange returns the old value in the same step, ready to be put back. If pinning from false
  // cannot show the panel, pinned returns to false and the page gets an error. Unpinning shows
  // nothing and so cannot fail this way.
  const bool previous = state->pinned->exchange(enabled);
  state->hide_generation->fetch_add(1);
  if (enabled && !call.app().show_without_target()) {
    state->pinned->store(previous);
    return Answer::error(kPinFailed);
  }
  return Answer::value(enabled);
}

Answer cloud_sync_now(Call& call) {
  // Checked first because wake is silent without a hook, and the page would be told that the sync
  // had started.
  if (!cloud::is_registered(call.app())) return Answer::error(kCloudNotStarted);
  cloud::wake(call.app());
  return Answer::null();
}

// Without a cloud component there is no pairing view to count; the page still gets its answer.
Answer cloud_pair_activity(Call& call) {
  // Read only to check that the argument is there and is a boolean; its value is not used.
  call.arg<bool>("active");
  if (!call.ok()) return call.refusal();
  cloud::wake(call.app());
  return Answer::null();
}

Answer get_runtime_status(Call& call) {
  const AppState* state = call.state();
  if (!call.ok()) return call.refusal();
  auto status = state->status();
  if (!status) return Answer::error(status.message());
  return Answer::value(*status);
}

// ---- the cloud commands that run as tasks: arguments first, then the component check ----

Handler cloud_command(std::function<void(Call&)> read_arguments, std::string_view missing) {
  // Builds a handler that refuses bad arguments before it looks for the component. The text in
  // missing is held as a view, so it must outlive the handler.
  return [read_arguments = std::move(read_arguments), missing](Call& call) {
    read_arguments(call);
    if (!call.ok()) return call.refusal();
    if (!cloud::is_registered(call.app())) return Answer::error(missing);
    // Even with a hook registered this default only answers that the command is not available;
    // set_handler puts a working one in its place.
    return Answer::error(not_available(call.command()));
  };
}

void no_arguments(Call&) {}

// Commands of the table that have no entry here get the "not available" handler in the Dispatcher
// constructor.
std::unordered_map<std::string_view, Handler> default_handlers() {
  std::unordered_map<std::string_view, Handler> handlers = {
      {"get_shortcut_options", get_shortcut_options},
      {"get_panel_pinned", get_panel_pinned},
      {"set_panel_pointer_inside", set_panel_pointer_inside},
      {"set_panel_pinned", set_panel_pinned},
      {"cloud_sync_now", cloud_sync_now},
      {"get_runtime_status", get_runtime_status},
      {"cloud_pair_activity", cloud_pair_activity},
      {"cloud_status", cloud_command(no_arguments, kCloudNotStartedRetry)},
      {"cloud_send_code",
       [](Call& c) {
         auto email = c.arg<std::string>("email");
         if (!c.ok()) return c.refusal();
         // The form is checked before the component, so a bad address is reported even without a
         // cloud hook. The arguments are already read by then, hence no_arguments below.
         if (auto refused = cloud::email_refusal(email)) return Answer::error(*refused);
         return cloud_command(no_arguments, kCloudNotStartedRetry)(c);
       }},
      {"cloud_login",
       [](Call& c) {
         // Must be present as a string, but only the code's form is checked: "12345" is refused
         // for its length.
         c.arg<std::string>("email");
         auto code = c.arg<std::string>("code");
         if (!c.ok()) return c.refusal();
         if (auto refused = cloud::code_refusal(code)) return Answer::error(*refused);
         return cloud_command(no_arguments, kCloudNotStartedRetry)(c);
       }},
      {"cloud_enable",
       cloud_command([](Call& c) { c.optional_arg<std::string>("recoveryKey"); }, kCloudNotStartedRetry)},
      {"cloud_disable", cloud_command([](Call& c) { c.arg<bool>("logout"); }, kCloudNotStartedRetry)},
      {"cloud_recovery_key", cloud_command(no_arguments, kCloudNotStartedRetry)},
      {"cloud_copy_recovery_key", cloud_command(no_arguments, kCloudNotStarted)},
      {"cloud_download_history", cloud_command(no_arguments, kCloudNotStarted)},
      {"cloud_devices", cloud_command(no_arguments, kCloudNotStarted)},
      {"cloud_pair_key", cloud_command(no_arguments, kCloudTaskFailed)},
      {"cloud_pair_context", cloud_command(no_arguments, kCloudTaskFailed)},
      {"cloud_pair_request", cloud_command(
                                 [](Call& c) {
                                   c.arg<std::string>("path");
                                   c.arg<std::string>("raw");
                                   c.arg<std::int64_t>("time");
                                   c.arg<std::string>("nonce");
                                   c.arg<std::string>("signature");
                                   c.optional_arg<std::string>("requestKey");
                                 },
                                 kCloudTaskFailed)},
      {"cloud_pair_install", cloud_command(
                                 [](Call& c) {
                                   c.arg<std::string>("id");
                                   c.arg<std::string>("key");
                                   c.arg<std::string>("token");
                                   c.arg<std::string>("signingSecret");
                                 },
                                 kCloudTaskFailed)},
  };
  return handlers;
}

}  // namespace

bool is_accepted_shortcut(std::string_view shortcut) {
  return std::find(kShortcutOptions.begin(), kShortcutOptions.end(), shortcut) != kShortcutOptions.end();
}

namespace shell_errors {
std::string unknown_command(std::string_view command) { return "Unknown command \"" + std::string(command) + "\""; }
std::string invalid_argument(std::string_view command, std::string_view key, std::string_view reason) {
  return "Invalid argument \"" + std::string(key) + "\" of command \"" + std::string(command) +
         "\": " + std::string(reason);
}
std::string missing_state(std::string_view command) {
  return "Command \"" + std::string(command) + "\" needs the application state, which is not ready yet";
}
}  // namespace shell_errors

void wipe_strings(std::string& text) { platform_services::wipe_bytes(text.data(), text.size()); }

// Goes down through nested objects and arrays to the string values. get_ref gives the stored
// string itself, so the value is wiped in place and not in a copy.
void wipe_strings(nlohmann::json& value) {
  if (value.is_string()) {
    wipe_strings(value.get_ref<std::string&>());
  } else if (value.is_object() || value.is_array()) {
    for (auto& entry : value) wipe_strings(entry);
  }
}

std::string not_available(std::string_view command) { return "暂不可用：" + std::string(command); }

const std::array<CommandSpec, 48>& command_table() { return kCommands; }

Call::Call(Application& app, std::string command, const nlohmann::json& args)
    : app_(&app), command_(std::move(command)), args_(args) {}

// Looks the state up once and keeps the shared pointer, so the returned raw pointer stays valid
// for the life of the Call. After an earlier refusal it does not look at all and returns null.
const AppState* Call::state() {
  if (!state_ && !refusal_) {
    state_ = app_->try_state<AppState>();
    if (!state_) refusal_ = shell_errors::missing_state(command_);
  }
  return state_.get();
}

// Null means that the key is absent or the arguments are not an object. A key present with a JSON
// null gives a pointer to that null value.
const nlohmann::json* Call::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

void Call::refuse_argument(std::string_view key, std::string_view reason) {
  refusal_ = shell_errors::invalid_argument(command_, key, reason);
}

// Runs the body at once on the calling thread and turns any exception into the failure answer.
Answer blocking(const std::function<Answer()>& body, std::string_view failure) {
  try {
    return body();
  } catch (...) {
    return Answer::error(failure);
  }
}

Dispatcher::Dispatcher(Application& app, BlockingPool& pool) : app_(app), pool_(pool) {
  auto defaults = default_handlers();
  // Driven by the table: a default handler whose name is not listed there is never installed.
  for (const CommandSpec& spec : kCommands) {
    auto found = defaults.find(spec.name);
    Handler handler = found != defaults.end()
                          ? found->second
                          : Handler([](Call& call) { return Answer::error(not_available(call.command())); });
    entries_.emplace(spec.name, Entry{spec, std::move(handler)});
  }
}

// False means that the name is not in the table; new commands cannot be added this way. No lock
// guards the entries, so do not replace a handler while another thread may dispatch.
bool Dispatcher::set_handler(std::string_view name, Handler handler) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  it->second.handler = std::move(handler);
  return true;
}

// Returns false for an unknown name without calling respond, so the caller has to answer that case
// itself.
bool Dispatcher::dispatch(std::string_view command, const nlohmann::json& args, Responder respond) {
  auto it = entries_.find(command);
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  const std::string_view failure = failure_of(entry.spec);
  // Both other kinds are treated alike here: the handler has run and respond has been called
  // before dispatch returns.
  if (entry.spec.kind != CommandKind::task) {
    Call call(app_, std::string(command), args);
    respond(run_guarded(entry.handler, call, failure));
    return true;
  }
  // A second copy, because the job takes respond with it and a failed spawn destroys the job
  // unrun.
  Responder on_failure = respond;
  // The job may outlive this call, so it owns copies of the handler, name and arguments. The
  // application is held by pointer and must outlive the job.
  auto job = [app = &app_, handler = entry.handler, name = std::string(command), args = args, failure,
              respond = std::move(respond)]() mutable {
    Call call(*app, name, args);
    respond(run_guarded(handler, call, failure));
    // Wipes the job's own copy of the arguments, once the handler and the responder are done with
    // it.
    wipe_strings(args);
  };
  if (!pool_.spawn(std::move(job))) on_failure(Answer::error(failure));
  return true;
}

// Blocks until the answer is there. For a command that is not a task, the future is already filled
// when dispatch returns.
Answer Dispatcher::call(std::string_view command, const nlohmann::json& args) {
  // Shared because dispatch copies the responder, and a promise cannot be copied.
  auto answer = std::make_shared<std::promise<Answer>>();
  std::future<Answer> result = answer->get_future();
  if (!dispatch(command, args, [answer](Answer a) { answer->set_value(std::move(a)); })) {
    return Answer::error(shell_errors::unknown_command(command));
  }
  return result.get();
}

}  // namespace quill_nest_app
