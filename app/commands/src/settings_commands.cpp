// Settings, start at login and hiding the panel. A settings update switches the global
// shortcut over before it saves, and leaves everything as it was when it fails.
#include <utility>

#include "command_support.hpp"
#include "commands/rules.hpp"
#include "quill_nest_app/startup.hpp"

namespace commands::detail {

namespace {

using clipboard_core::Settings;
using quill_nest_app::Application;
using quill_nest_app::blocking;

inline constexpr std::string_view kShortcutTaken = "这个快捷键已被占用，原设置已保留，请选择其他组合";
inline constexpr std::string_view kSettingsNotSaved = "设置未保存，原设置已保留";
inline constexpr std::string_view kHideFailed = "无法隐藏窗口";

// Lock order: the settings lock, then the data mutex; neither is held across the platform call
// and the data mutex not across the shortcut registration.
Answer update_body(Application& app, const AppState& state, const CommandPlatform& platform, const Settings& next) {
  auto settings_guard = state.settings_lock->lock();
  if (!settings_guard) return Answer::error(quill_nest_app::kSettingsLockUnavailable);
  auto sequence = platform.refresh_sequence();
  if (!sequence) return error_of(sequence.error());

  std::string active;
  std::string stored_shortcut;
  {
    auto inner = state.inner->lock();
    if (!inner) return Answer::error(quill_nest_app::kStatusLockUnavailable);
    active = (*inner)->active_shortcut;
    stored_shortcut = (*inner)->settings.shortcut;
  }

  bool registered = false;
  if (next.shortcut != active) {
    registered = quill_nest_app::register_shortcut(app, next.shortcut).ok();
    // The saved shortcut was already taken at start-up and a fallback is active: saving the
    // other fields must still work, so the fallback stays.
    if (!registered && next.shortcut != stored_shortcut) return Answer::error(kShortcutTaken);
  }
  auto undo_registration = [&] {
    if (registered) (void)app.unregister_shortcut(next.shortcut);
  };

  {
    auto inner = state.inner->lock();
    if (!inner) {
      undo_registration();
      return Answer::error(quill_nest_app::kStatusLockUnavailable);
    }
    if (!(*inner)->store.save_settings(next)) {
      inner.reset();
      undo_registration();
      return Answer::error(kSettingsNotSaved);
    }
    Inner& data = **inner;
    if (registered) {
      state.set_active_shortcut(data, next.shortcut);
      if (data.capture_state != quill_nest_app::kCaptureError) data.last_error.reset();
    }
    if (next.paused != data.settings.paused) data.last_sequence = *sequence;
    data.settings = next;
  }
  // The start-up failure marker was never registered; only an accepted text can be.
  if (registered && quill_nest_app::is_accepted_shortcut(active)) (void)app.unregister_shortcut(active);
  return Answer::null();
}

Answer update_settings(Call& call, const CommandPlatform& platform) {
  const AppState* state = call.state();
  auto settings = call.arg<Settings>("settings");
  if (!call.ok()) return call.refusal();
  if (auto valid = validate_settings(settings); !valid) return error_of(valid.error());
  Answer body = blocking([&] { return update_body(call.app(), *state, platform, settings); });
  if (body.is_error()) return body;
  if (!emit(call, quill_nest_app::events::kSettingsChanged)) return Answer::error(quill_nest_app::kRefreshFailed);
  return Answer::null();
}

Answer get_settings(Call& call) {
  const AppState* state = call.state();
  if (!call.ok()) return call.refusal();
  return quill_nest_app::with_inner(
      *state, [](Inner& inner) { return Answer::value(inner.settings); }, quill_nest_app::kStatusLockUnavailable);
}

Answer get_autostart(Call& call, const CommandPlatform& platform) {
  if (!call.ok()) return call.refusal();
  if (!platform.get_autostart) return unavailable(call);
  return blocking([&] {
    auto enabled = platform.get_autostart();
    return enabled ? Answer::value(*enabled) : error_of(enabled.error());
  });
}

Answer set_autostart(Call& call, const CommandPlatform& platform) {
  const bool enabled = call.arg<bool>("enabled");
  if (!call.ok()) return call.refusal();
  if (!platform.set_autostart || !platform.get_autostart) return unavailable(call);
  return blocking([&] {
    if (auto set = platform.set_autostart(enabled); !set) return error_of(set.error());
    auto now = platform.get_autostart();
    return now ? Answer::value(*now) : error_of(now.error());
  });
}

Answer hide_panel(Call& call) {
  if (!call.ok()) return call.refusal();
  return call.app().hide_panel() ? Answer::null() : Answer::error(kHideFailed);
}

}  // namespace

void install_settings(Registrar& registrar, const PlatformRef& platform) {
  registrar.add("get_settings", get_settings);
  registrar.add("update_settings", [platform](Call& call) { return update_settings(call, *platform); });
  registrar.add("get_autostart", [platform](Call& call) { return get_autostart(call, *platform); });
  registrar.add("set_autostart", [platform](Call& call) { return set_autostart(call, *platform); });
  registrar.add("hide_panel", hide_panel);
}

}  // namespace commands::detail
