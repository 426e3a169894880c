// The cloud account commands: sign-in by e-mail code, switching synchronisation on and off,
// the recovery key, the status, the history download and the device list.
#include <array>

#include "clipboard_core/base64.hpp"
#include "clipboard_core/random.hpp"
#include "clipboard_core/unicode.hpp"
#include "cloud/engine.hpp"
#include "cloud/envelope.hpp"
#include "cloud/pairing/commands.hpp"
#include "cloud/recovery_key.hpp"
#include "cloud/transport.hpp"
#include "cloud/vault_check.hpp"
#include "platform_services/secret.hpp"
#include "quill_nest_app/cloud.hpp"

namespace cloud {
namespace {

using clipboard_core::fail;
using clipboard_core::Result;
using clipboard_core::Status;
using quill_nest_app::Answer;
using quill_nest_app::Application;
using quill_nest_app::AppState;
using quill_nest_app::Call;
using quill_nest_app::kCloudNotStarted;
using quill_nest_app::kCloudNotStartedRetry;
using quill_nest_app::kCloudTaskFailed;

WipedString wiped(std::string_view text) { return WipedString(text.data(), text.size()); }

Answer error_of(const clipboard_core::Error& error) { return Answer::error(error.message); }

// A store call under the data mutex.
template <class F>
auto with_store(const AppState& state, F&& body) -> decltype(body(std::declval<clipboard_store::Store&>())) {
  // The lock lasts until body returns. When it cannot be taken, the failure is converted to body's
  // own return type, so body must return a Result or Status.
  auto inner = state.inner->lock();
  if (!inner) return fail(std::string(quill_nest_app::kDataLockUnavailable));
  return body((*inner)->store);
}

// Listeners are told even when the list could not be locked and cleared.
void empty_device_list(Application& app, CloudState& cloud) {
  if (auto held = cloud.devices.lock()) (*held)->clear();
  (void)app.emit("connected_devices_changed", nullptr);
}

// ---- bodies; each runs with `cloud` found ----

Answer send_code(Application&, CloudState& cloud, const std::string& email) {
  const std::string_view address = clipboard_core::trim_white_space(email);
  auto runtime = cloud.runtime.lock();
  if (!runtime) return Answer::error(kCloudTaskFailed);
  WipingJson body = WipingJson::object();
  body["email"] = wiped(address);
  body["type"] = "sign-in";
  if (auto sent = (*runtime)->auth("email-otp/send-verification-otp", &body); !sent) return error_of(sent.error());
  return Answer::null();
}

// Signs in with an e-mail code. Synchronisation must be off first, because the owner and key may
// change here. The runtime lock is held throughout, including the network call, so no other
// command that takes it sees a half-changed session.
Answer login(Application& app, CloudState& cloud, const std::string& email, const std::string& code) {
  auto locked = cloud.runtime.lock();
  if (!locked) return Answer::error(kCloudTaskFailed);
  Runtime& runtime = **locked;
  if (runtime.secrets.enabled) return Answer::error("请先关闭同步再切换账号");
  // Every step works on a copy that replaces the session only once all checks hold.
  Secrets next = runtime.secrets;
  WipingJson body = WipingJson::object();
  body["email"] = wiped(clipboard_core::trim_white_space(email));
  body["otp"] = wiped(code);
  // auth works with the copy, so a refused sign-in leaves the current session as it was. The
  // cookie is then checked on the copy too.
  auto reply = runtime.auth("sign-in/email-otp", &body, next);
  if (!reply) return error_of(reply.error());
  const WipingJson* user = member(*reply, "user");
  const WipedString* id = user ? text_member(*user, "id") : nullptr;
  if (id == nullptr) return Answer::error("登录未返回账号");
  if (next.cookie.empty()) return Answer::error("登录未返回安全会话");
  // Compared before next.owner is overwritten. A first sign-in, with no owner stored, also counts
  // as a change. The recovery key belongs to one account: signing in again to the same one keeps
  // it, another account drops it.
  const bool account_changed = std::string_view(id->data(), id->size()) != runtime.secrets.owner;
  if (account_changed) next.key.reset();
  next.owner.assign(id->begin(), id->end());
  // A full sign-in ends any temporary connection, since later calls choose their path by whether a
  // grant is present.
  next.temporary.reset();
  const WipedString* address = text_member(*user, "email");
  if (address == nullptr) return Answer::error("邮箱无效");
  next.email.assign(address->begin(), address->end());

  // The new session is put in place first because persist saves what runtime.secrets holds. If
  // saving fails the old session comes back, so memory does not run ahead of what was stored.
  const Secrets previous = std::move(runtime.secrets);
  runtime.secrets = std::move(next);
  if (auto saved = runtime.persist(); !saved) {
    runtime.secrets = previous;
    return error_of(saved.error());
  }
  // The API token was obtained under the earlier session, so it is dropped even when the account
  // is the same.
  runtime.api_token.reset();
  if (account_changed) {
    runtime.unanswered_key.reset();
    empty_device_list(app, cloud);
  }
  runtime.status.state = "已登录，等待启用同步";
  runtime.status.last_error.reset();
  update_status(runtime);
  publish(app, runtime);
  return Answer::json_text(to_json(runtime.status).dump());
}

// Makes a key of 32 random bytes as base64url text. The raw bytes and the plain string are wiped
// here, which leaves the WipedString as the copy that is handed on.
Result<WipedString> new_recovery_key() {
  std::array<std::uint8_t, 32> bytes{};
  if (!clipboard_core::fill_random(bytes)) return fail("随机数不可用");
  std::string text = clipboard_core::base64url_encode(bytes);
  platform_services::wipe_bytes(bytes.data(), bytes.size());
  WipedString key(text.data(), text.size());
  platform_services::wipe_bytes(text.data(), text.size());
  return key;
}

// Synchronisation over a held temporary grant.
Answer enable_over_grant(Application& app, const AppState& state, CloudState& cloud, Runtime& runtime,
                         const std::optional<WipedString>& typed) {
  // A blank or all-space key counts as none given. A real one is refused, because this path never
  // sets or checks a recovery key.
  if (typed && !clipboard_core::trim_white_space(*typed).empty()) {
    return Answer::error("临时连接不能替换恢复密钥，请先退出临时连接");
  }
  // Asking for the head proves that the grant is still accepted before anything is saved as
  // enabled.
  if (auto head = runtime.temporary_rpc("sync", "head", WipingJson::object()); !head) return error_of(head.error());
  runtime.secrets.enabled = true;
  if (auto saved = runtime.persist(); !saved) return error_of(saved.error());
  const std::string scope = runtime.scoped_owner();
  if (auto set = with_store(state, [&](auto& store) { return store.set_sync_value("active_owner", scope); }); !set) {
    return error_of(set.error());
  }
  // The stop flag left by an earlier disable has to be lowered before the wake-up is sent. Setting
  // both due times to now makes the heartbeat and profile due at once.
  cloud.stop.store(false);
  runtime.caught_up = false;
  runtime.next_heartbeat = runtime.now();
  runtime.next_profile = runtime.now();
  cloud.wake->send();
  update_status(runtime);
  publish(app, runtime);
  return Answer::null();
}

// Turns synchronisation on for a signed-in account. It settles on a recovery key, proves it
// against the vault check, fixes the starting cursor, and only then saves the enabled flag and
// names the active owner. Each step returns on failure, so the flag is not set for a key that did
// not pass. A temporary grant takes the shorter path without any key. The runtime lock is held
// across all the requests.
Answer enable(Application& app, const AppState& state, CloudState& cloud, const std::optional<WipedString>& typed) {
  auto locked = cloud.runtime.lock();
  if (!locked) return Answer::error(kCloudTaskFailed);
  Runtime& runtime = **locked;
  if (runtime.secrets.owner.empty()) return Answer::error("请先登录");
  // The account's catalog holds only so many groups: more would fail every pass later.
  auto groups = with_store(state, [](clipboard_store::Store& store) { return store.groups(); });
  if (!groups) return error_of(groups.error());
  // Exactly kMaxListed groups are still accepted.
  if (groups->size() > clipboard_core::sync::kMaxListed) {
    return Answer::error("分组超过 " + std::to_string(clipboard_core::sync::kMaxListed) +
                         " 个，请先删除部分分组再开启同步");
  }
  if (runtime.secrets.temporary) return enable_over_grant(app, state, cloud, runtime, typed);

  // 1.
  auto vault = runtime.rpc("vault", WipingJson::object());
  if (!vault) return error_of(vault.error());
  const WipingJson* existing = member(*vault, "check");
  // A missing member and a JSON null both mean that the account has no check yet.
  const bool has_check = existing != nullptr && !existing->is_null();
  // 2. A key made here is saved before the service sees its check, so a later failure can
  // never lose the account's only key.
  WipedString chosen;
  // The key is chosen in this order: one typed by the user, then the stored one, then a new one,
  // but only if the account has no check. With a check and no key at hand the user must type it,
  // since a new key could not open data sealed with the first.
  if (typed && !clipboard_core::trim_white_space(*typed).empty()) {
    const std::string_view trimmed = clipboard_core::trim_white_space(*typed);
    chosen.assign(trimmed.data(), trimmed.size());
  } else if (runtime.secrets.key) {
    chosen = *runtime.secrets.key;
  } else if (!has_check) {
    auto made = new_recovery_key();
    if (!made) return error_of(made.error());
    chosen = std::move(*made);
    // persist saves what is in runtime.secrets, so the key goes there first and is taken out again
    // if saving fails.
    runtime.secrets.key = chosen;
    if (auto saved = runtime.persist(); !saved) {
      runtime.secrets.key.reset();
      return error_of(saved.error());
    }
    // Remembers that the user has not yet been shown this key, in case a later step of this call
    // fails.
    runtime.unanswered_key = chosen;
  } else {
    return Answer::error("该账号已有加密数据，请输入首次设备的恢复密钥");
  }
  // 3.
  if (auto bytes = key_bytes(chosen); !bytes) return error_of(bytes.error());
  // 4-6.
  const std::string environment = runtime.config().environment;
  // The check is sealed with the environment and the owner as well as the key, and the same two
  // values are needed to test it below.
  auto sealed = seal_vault_check(chosen, environment, runtime.secrets.owner);
  if (!sealed) return error_of(sealed.error());
  auto envelope = parse_wiping_json(*sealed);
  if (!envelope) return error_of(envelope.error());
  WipingJson data = WipingJson::object();
  data["check"] = std::move(*envelope);
  auto answered = runtime.rpc("vault", data);
  if (!answered) return error_of(answered.error());
  const WipingJson* check = member(*answered, "check");
  const WipedString check_text = check ? dump_wiping_json(*check) : WipedString("null");
  // What is tested is the check in the service's answer, not the one sealed above. An answer
  // without a check is passed on as the text null.
  auto holds = vault_check_holds(chosen, std::string_view(check_text.data(), check_text.size()), environment,
                                 runtime.secrets.owner);
  if (!holds) return error_of(holds.error());
  if (!*holds) return Answer::error("恢复密钥不匹配");
  // 7-9.
  const std::string scope = runtime.scoped_owner();
  auto head = runtime.rpc("head", WipingJson::object());
  if (!head) return error_of(head.error());
  const WipedString* cursor = text_member(*head, "cursor");
  if (cursor == nullptr) return Answer::error("游标无效");
  const std::string cursor_text(cursor->begin(), cursor->end());
  // A cursor is written only when this scope has none. The first enabling therefore starts at the
  // current head and leaves older history to download_history, while a later one goes on from
  // where the device stopped.
  auto kept = with_store(state, [&](clipboard_store::Store& store) -> Status {
    auto current = store.sync_value("cursor:" + scope);
    if (!current) return current.error();
    if (*current) return {};
    return store.set_sync_value("cursor:" + scope, cursor_text);
  });
  if (!kept) return error_of(kept.error());
  // 10.
  runtime.secrets.key = chosen;
  runtime.secrets.enabled = true;
  if (auto saved = runtime.persist(); !saved) {
    runtime.secrets.enabled = false;
    runtime.status.history_downloading = false;
    return error_of(saved.error());
  }
  // 11.
  if (auto set = with_store(state, [&](auto& store) { return store.set_sync_value("active_owner", scope); }); !set) {
    return error_of(set.error());
  }
  // 12.
  cloud.stop.store(false);
  cloud.wake->send();
  runtime.caught_up = false;
  runtime.next_heartbeat = runtime.now();
  runtime.next_profile = runtime.now();
  runtime.status.state = "正在连接";
  update_status(runtime);
  publish(app, runtime);
  // 13. A key this or an earlier call made is answered once, by the call that completes.
  const bool answer_key = runtime.unanswered_key == chosen;
  runtime.unanswered_key.reset();
  if (answer_key) return secret_answer(chosen);
  return Answer::null();
}

// Turns synchronisation off and, with logout, also forgets the account. The stop flag is raised
// before waiting for the runtime lock, so that whoever holds the lock can already see it. The
// results of disconnecting the device and signing out are ignored, so both work locally without a
// connection.
Answer disable(Application& app, const AppState& state, CloudState& cloud, bool logout) {
  cloud.stop.store(true);
  cloud.wake->send();
  if (auto set = with_store(state, [](auto& store) { return store.set_sync_value("active_owner", ""); }); !set) {
    return error_of(set.error());
  }
  auto locked = cloud.runtime.lock();
  if (!locked) return Answer::error(kCloudTaskFailed);
  Runtime& runtime = **locked;
  (void)runtime.disconnect_device();
  runtime.secrets.enabled = false;
  runtime.device_list_ok = false;
  runtime.status.history_downloading = false;
  runtime.status.history_error.reset();
  runtime.caught_up = false;
  empty_device_list(app, cloud);
  if (logout) {
    WipingJson empty = WipingJson::object();
    (void)runtime.auth("sign-out", &empty);
    // Cleared only after the sign-out request, which is sent for the session still held. The key
    // goes too, so enabling again after a new sign-in needs it typed if the account has a check.
    runtime.secrets.cookie.clear();
    runtime.secrets.owner.clear();
    runtime.secrets.email.clear();
    runtime.secrets.key.reset();
    runtime.secrets.temporary.reset();
    runtime.api_token.reset();
    runtime.unanswered_key.reset();
  }
  if (auto saved = runtime.persist(); !saved) return error_of(saved.error());
  runtime.status.state = logout ? std::string(kSignedOut) : "同步已关闭";
  runtime.status.last_error.reset();
  update_status(runtime);
  publish(app, runtime);
  return Answer::null();
}

// Reads the published copy under its own lock instead of the runtime lock, so a status query need
// not wait for a command that is busy with the network.
Answer status(CloudState& cloud) {
  auto published = cloud.status.lock();
  if (!published) return Answer::error(kCloudTaskFailed);
  return Answer::json_text(to_json(**published).dump());
}

// The grant is tested first, so during a temporary connection no key is given out, even if one is
// stored.
Result<WipedString> stored_key(const Runtime& runtime) {
  if (runtime.secrets.temporary) return fail("临时授权不提供恢复密钥导出");
  if (!runtime.secrets.key) return fail("尚未创建恢复密钥");
  return *runtime.secrets.key;
}

Answer recovery_key(CloudState& cloud) {
  auto locked = cloud.runtime.lock();
  if (!locked) return Answer::error(kCloudTaskFailed);
  auto key = stored_key(**locked);
  if (!key) return error_of(key.error());
  return secret_answer(*key);
}

Answer copy_recovery_key(const AppState& state, CloudState& cloud) {
  auto locked = cloud.runtime.lock();
  if (!locked) return Answer::error(kCloudTaskFailed);
  Runtime& runtime = **locked;
  auto key = stored_key(runtime);
  if (!key) return error_of(key.error());
  // Without the data lock the capture thread could not be told to skip the key's copy, and
  // would record the key: nothing is written then.
  if (state.inner->is_poisoned()) return Answer::error(kCloudTaskFailed);
  // The hint keeps other clipboard managers from recording the key; the loop clears it later.
  const std::map<std::string, Bytes> formats = {{kPasswordHintFormat, Bytes{'s', 'e', 'c', 'r', 'e', 't'}}};
  // The writer may be unset; that is turned into a failed result and reported like a failed write.
  const auto& write = runtime.engine->platform.write_content;
  // The writer gets a plain string, which is wiped straight after the call whether or not it
  // succeeded.
  std::string text(key->data(), key->size());
  auto sequence = write ? write(text, formats, std::nullopt) : Result<std::uint32_t>(fail(""));
  platform_services::wipe_bytes(text.data(), text.size());
  if (!sequence) return Answer::error("复制密钥失败");
  auto inner = state.inner->lock();
  if (!inner) return Answer::error(kCloudTaskFailed);
  (*inner)->ignore_sequence = *sequence;
  // The data lock is released before the runtime is updated, as it was needed only for the
  // sequence number.
  inner.reset();
  // The sequence number and the time are kept so that the later clearing can identify this copy
  // and its age.
  runtime.copied_key = Runtime::CopiedKey{*sequence, runtime.now()};
  return Answer::null();
}

// Fetches the whole history again by setting the stored cursors back to 0. Synchronisation must be
// on, since this only resets the state and wakes the loop; the download itself does not happen
// within the command.
Answer download_history(Application& app, const AppState& state, CloudState& cloud) {
  auto locked = cloud.runtime.lock();
  if (!locked) return Answer::error(kCloudTaskFailed);
  Runtime& runtime = **locked;
  if (!runtime.secrets.enabled) return Answer::error("请先开启云同步");
  // A repeated request during a download succeeds without effect, so it does not throw the cursors
  // back to the start.
  if (runtime.status.history_downloading) return Answer::null();
  const std::string scope = runtime.scoped_owner();
  // The origin cursor starts again with the capture cursor, so that one reply that moved it
  // too far does not keep the origins from this device for good.
  for (const std::string cursor : {"cursor:", "origin-cursor:"}) {
    if (auto set = with_store(state, [&](auto& store) { return store.set_sync_value(cursor + scope, "0"); }); !set) {
      return error_of(set.error());
    }
  }
  runtime.caught_up = false;
  runtime.status.history_downloading = true;
  runtime.status.history_error.reset();
  publish(app, runtime);
  cloud.wake->send();
  return Answer::null();
}

Answer devices(CloudState& cloud) {
  auto directory = device_directory(cloud);
  if (!directory) return error_of(directory.error());
  return Answer::json_text(directory->dump());
}

}  // namespace

// The key is answered as a JSON string, so abc becomes "abc" with its quotes. The intermediate
// copies are of the wiping type; the text inside the answer is an ordinary string.
Answer secret_answer(std::string_view key) {
  const WipedString text = dump_wiping_json(WipingJson(WipedString(key.data(), key.size())));
  return Answer::json_text(std::string(text.data(), text.size()));
}

// Each body reads its arguments first; a missing component is answered only once they hold.
void install_commands(quill_nest_app::Dispatcher& dispatcher) {
  // Gives null when the application state is not there, which the handlers below answer with
  // kCloudTaskFailed.
  auto needs_state = [](Call& call) -> const AppState* { return call.state(); };

  dispatcher.set_handler("cloud_send_code", [](Call& call) {
    auto email = call.arg<std::string>("email");
    if (!call.ok()) return call.refusal();
    if (auto refused = cloud::email_refusal(email)) return Answer::error(*refused);
    auto cloud = call.app().try_state<CloudState>();
    if (!cloud) return Answer::error(kCloudNotStartedRetry);
    return send_code(call.app(), *cloud, email);
  });
  dispatcher.set_handler("cloud_login", [](Call& call) {
    auto email = call.arg<std::string>("email");
    // Both arguments are read before the single ok test, which covers them together.
    auto code = call.arg<std::string>("code");
    if (!call.ok()) return call.refusal();
    if (auto refused = cloud::code_refusal(code)) return Answer::error(*refused);
    auto cloud = call.app().try_state<CloudState>();
    if (!cloud) return Answer::error(kCloudNotStartedRetry);
    return login(call.app(), *cloud, email, code);
  });
  dispatcher.set_handler("cloud_enable", [needs_state](Call& call) {
    // Read directly as a WipedString, so the typed key is not first held in an ordinary string
    // here. Leaving it out is allowed and makes enable choose a key itself.
    auto key = call.optional_arg<WipedString>("recoveryKey");
    if (!call.ok()) return call.refusal();
    auto cloud = call.app().try_state<CloudState>();
    if (!cloud) return Answer::error(kCloudNotStartedRetry);
    const AppState* state = needs_state(call);
    if (!state) return Answer::error(kCloudTaskFailed);
    return enable(call.app(), *state, *cloud, key);
  });
  dispatcher.set_handler("cloud_disable", [needs_state](Call& call) {
    // False only switches synchronisation off; true also removes the session, the key and any
    // temporary grant.
    const bool logout = call.arg<bool>("logout");
    if (!call.ok()) return call.refusal();
    auto cloud = call.app().try_state<CloudState>();
    if (!cloud) return Answer::error(kCloudNotStartedRetry);
    const AppState* state = needs_state(call);
    if (!state) return Answer::error(kCloudTaskFailed);
    return disable(call.app(), *state, *cloud, logout);
  });
  dispatcher.set_handler("cloud_status", [](Call& call) {
    auto cloud = call.app().try_state<CloudState>();
    if (!cloud) return Answer::error(kCloudNotStartedRetry);
    return status(*cloud);
  });
  dispatcher.set_handler("cloud_recovery_key", [](Call& call) {
    auto cloud = call.app().try_state<CloudState>();
    if (!cloud) return Answer::error(kCloudNotStartedRetry);
    return recovery_key(*cloud);
  });
  dispatcher.set_handler("cloud_copy_recovery_key", [needs_state](Call& call) {
    auto cloud = call.app().try_state<CloudState>();
    if (!cloud) return Answer::error(kCloudNotStarted);
    const AppState* state = needs_state(call);
    if (!state) return Answer::error(kCloudTaskFailed);
    return copy_recovery_key(*state, *cloud);
  });
  dispatcher.set_handler("cloud_download_history", [needs_state](Call& call) {
    auto cloud = call.app().try_state<CloudState>();
    if (!cloud) return Answer::error(kCloudNotStarted);
    const AppState* state = needs_state(call);
    if (!state) return Answer::error(kCloudTaskFailed);
    return download_history(call.app(), *state, *cloud);
  });
  dispatcher.set_handler("cloud_devices", [](Call& call) {
    auto cloud = call.app().try_state<CloudState>();
    if (!cloud) return Answer::error(kCloudNotStarted);
    return devices(*cloud);
  });
  // The pairing commands go into the same dispatcher, so this one call installs the whole cloud
  // command set.
  pairing::install_commands(dispatcher);
}

}  // namespace cloud
