// The back end's end of the page's command channel.
//
// Every invocation carries a command name, one JSON object of arguments and a responder that
// takes exactly one answer. The dispatcher matches the name exactly against the 48 commands of
// the table and runs the command in its kind: answered at once, a synchronous handler (both on
// the delivering thread, never waiting for a lock), or a task on the blocking pool, answered
// later. An unknown name is reported as not handled and the shell answers its own error.
//
// Command bodies are registered by name. A body reads its inputs from the Call in the order of
// the command's parameters (state first, then the named arguments); the first input that
// cannot be produced decides the refusal, and the body returns it without running:
//
//   dispatcher.set_handler("get_item", [](Call& call) -> Answer {
//     const AppState* state = call.state();
//     auto id = call.arg<std::string>("id");
//     if (!call.ok()) return call.refusal();
//     return blocking([&] { ... return Answer::value(to_json_value(item)); });
//   });
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "clipboard_core/strict_json.hpp"
#include "quill_nest_app/app_state.hpp"
#include "quill_nest_app/application.hpp"
#include "quill_nest_app/blocking_pool.hpp"

namespace quill_nest_app {

// Generic sentences.
inline constexpr std::string_view kTaskFailed = "后台任务失败，请重试";
inline constexpr std::string_view kCloudTaskFailed = "云服务任务中断";
inline constexpr std::string_view kRefreshFailed = "刷新失败";
inline constexpr std::string_view kCloudNotStartedRetry = "云端组件未启动，请退出后重试";
inline constexpr std::string_view kCloudNotStarted = "云端组件未启动";
inline constexpr std::string_view kPinFailed = "无法固定面板，请重试";

// The accepted shortcut texts, in the order the page lists them.
inline constexpr std::array<std::string_view, 4> kShortcutOptions = {"Super+Shift+V", "Super+Alt+V", "Alt+Shift+V",
                                                                     "Super+Shift+Space"};
bool is_accepted_shortcut(std::string_view shortcut);

// Zero-fill a text, or every string inside a JSON value: arguments and answers may carry keys
// and tokens, which must not linger in freed memory.
void wipe_strings(std::string& text);
void wipe_strings(nlohmann::json& value);

// One answer: a JSON value (kept as its text), raw bytes (get_image) or an error sentence. The
// text is zero-filled when the answer is released (the recovery key travels as one).
class Answer {
 public:
  enum class Kind { json, bytes, error };

  static Answer null() { return json_text("null"); }
  static Answer json_text(std::string text) { return Answer(Kind::json, std::move(text), {}); }
  template <class T>
  static Answer value(const T& value) {
    return json_text(clipboard_core::dump_json(clipboard_core::detail::json_of(value)));
  }
  static Answer bytes(std::vector<std::uint8_t> data) { return Answer(Kind::bytes, {}, std::move(data)); }
  static Answer error(std::string_view sentence) { return Answer(Kind::error, std::string(sentence), {}); }

  Answer(const Answer&) = default;
  Answer(Answer&&) noexcept = default;
  Answer& operator=(const Answer& other) {
    if (this != &other) {
      wipe_strings(text_);
      kind_ = other.kind_;
      text_ = other.text_;
      data_ = other.data_;
    }
    return *this;
  }
  Answer& operator=(Answer&& other) noexcept {
    wipe_strings(text_);
    kind_ = other.kind_;
    text_ = std::move(other.text_);
    data_ = std::move(other.data_);
    return *this;
  }
  ~Answer() { wipe_strings(text_); }

  Kind kind() const { return kind_; }
  bool is_error() const { return kind_ == Kind::error; }
  // The JSON text, or the error sentence.
  const std::string& text() const { return text_; }
  const std::vector<std::uint8_t>& data() const { return data_; }

 private:
  Answer(Kind kind, std::string text, std::vector<std::uint8_t> data)
      : kind_(kind), text_(std::move(text)), data_(std::move(data)) {}
  Kind kind_;
  std::string text_;
  std::vector<std::uint8_t> data_;
};

// The shell's own errors (English, as the shell's other texts).
namespace shell_errors {
std::string unknown_command(std::string_view command);
std::string invalid_argument(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_state(std::string_view command);
}  // namespace shell_errors

enum class CommandKind { immediate, sync_handler, task };

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  bool cloud;  // a failed body answers "云服务任务中断" instead of "后台任务失败，请重试"
};

// The 48 commands.
const std::array<CommandSpec, 48>& command_table();

// The inputs of one invocation, read in parameter order. Only the first failure is kept.
class Call {
 public:
  Call(Application& app, std::string command, const nlohmann::json& args);

  Application& app() const { return *app_; }
  const std::string& command() const { return command_; }

  // The application state; null (and the missing-state refusal) when it is not registered.
  const AppState* state();

  // A required argument of type T (bool, std::string, std::int64_t, std::uint32_t, lists and
  // records with a reader). On failure T{} and the invalid-argument refusal.
  template <class T>
  T arg(std::string_view key) {
    T out{};
    if (refusal_) return out;
    const nlohmann::json* value = find(key);
    if (value == nullptr) {
      refuse_argument(key, "missing key");
      return out;
    }
    clipboard_core::Status read = clipboard_core::detail::ReadValue{}(*value, key, out);
    if (!read) {
      refuse_argument(key, read.message());
      return T{};
    }
    return out;
  }

  // An optional argument: a missing key and null are none.
  template <class T>
  std::optional<T> optional_arg(std::string_view key) {
    if (refusal_) return std::nullopt;
    const nlohmann::json* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return arg<T>(key);
  }

  bool ok() const { return !refusal_.has_value(); }
  // The refusal of the first input that could not be produced.
  Answer refusal() const { return Answer::error(refusal_.value_or(std::string())); }

 private:
  const nlohmann::json* find(std::string_view key) const;
  void refuse_argument(std::string_view key, std::string_view reason);

  Application* app_;
  std::string command_;
  const nlohmann::json& args_;
  std::shared_ptr<AppState> state_;
  std::optional<std::string> refusal_;
};

using Handler = std::function<Answer(Call&)>;
using Responder = std::function<void(Answer)>;

// Runs the blocking part of a command on the calling pool thread; an exception that escapes it
// answers `failure` instead (the data mutex is poisoned only if the exception left while held).
Answer blocking(const std::function<Answer()>& body, std::string_view failure = kTaskFailed);

// Runs `body` with the data mutex held; answers `poisoned` instead when the mutex is poisoned.
template <class F>
Answer with_inner(const AppState& state, F&& body, std::string_view poisoned = kDataLockUnavailable) {
  auto inner = state.inner->lock();
  if (!inner) return Answer::error(poisoned);
  return body(**inner);
}

class Dispatcher {
 public:
  // Every command starts with its default body: the six light commands, get_runtime_status and
  // the cloud commands their own; the others a "not available yet" error until their bodies
  // are registered.
  Dispatcher(Application& app, BlockingPool& pool);

  // Replaces the body of a command of the table; false for a name that is not in it. Bodies
  // are registered before the first dispatch.
  bool set_handler(std::string_view name, Handler handler);

  // Runs one invocation. False when the name is not a command: nothing ran and `respond` was
  // not called. Otherwise `respond` is called exactly once, now or later from a pool thread.
  bool dispatch(std::string_view command, const nlohmann::json& args, Responder respond);

  // Dispatches and waits for the answer; an unknown name answers the shell's unknown-command
  // error. For tests and the harness.
  Answer call(std::string_view command, const nlohmann::json& args = nlohmann::json::object());

  Application& app() const { return app_; }

 private:
  struct Entry {
    CommandSpec spec;
    Handler handler;
  };
  Application& app_;
  BlockingPool& pool_;
  std::unordered_map<std::string_view, Entry> entries_;
};

// The "not available yet" sentence of a command whose body is not registered.
std::string not_available(std::string_view command);

}  // namespace quill_nest_app
