/*
 * Runs the device's side of the cloud connection: it sends requests, keeps the session and a
 * short-lived API token, and converts status and device lists to and from JSON. A call enters
 * through rpc and splits on secrets.temporary: an account goes through post_function, which gets
 * its bearer from token, while a grant goes through temporary_rpc and grant_request. Both paths
 * end in send. A grant the service reports as expired is only marked there; expire_temporary must
 * run afterwards to clear the secrets and the status.
 */
#include "cloud/runtime.hpp"

#include "cloud/envelope.hpp"
#include "cloud/jwt.hpp"
#include "cloud/pairing/service.hpp"
#include "cloud/pairing/signing.hpp"
#include "cloud/session_file.hpp"
#include "cloud/sync_pass.hpp"
#include "cloud/transport.hpp"

namespace cloud {
namespace {

using clipboard_core::fail;
using nlohmann::ordered_json;

constexpr std::string_view kRpcPath = "/neondb/rest/v1/rpc/";
constexpr Millis kTokenLifetime{60'000};
// How far the pairing service lets a signed request's time differ from its own clock.
constexpr Millis kServiceClockSlack{300'000};

template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

WipedString wiped(std::string_view text) { return WipedString(text.data(), text.size()); }

}  // namespace

ordered_json to_json(const CloudStatus& s) {
  ordered_json out = ordered_json::object();
  out["email"] = optional_json(s.email);
  out["enabled"] = s.enabled;
  out["keyReady"] = s.key_ready;
  out["state"] = s.state;
  out["lastError"] = optional_json(s.last_error);
  out["lastSuccess"] = optional_json(s.last_success);
  out["connected"] = s.connected;
  out["historyDownloading"] = s.history_downloading;
  out["historyError"] = optional_json(s.history_error);
  out["temporaryExpiresAt"] = optional_json(s.temporary_expires_at);
  return out;
}

ordered_json to_json(const ConnectedDevice& d) {
  ordered_json out = ordered_json::object();
  out["id"] = d.id;
  out["name"] = d.name;
  out["platform"] = d.platform;
  out["deviceType"] = d.device_type;
  out["systemVersion"] = d.system_version;
  out["isLocal"] = d.is_local;
  out["lastSeen"] = optional_json(d.last_seen);
  out["temporaryExpiresAt"] = optional_json(d.temporary_expires_at);
  return out;
}

ordered_json to_json(const std::vector<ConnectedDevice>& devices) {
  ordered_json out = ordered_json::array();
  for (const auto& device : devices) out.push_back(to_json(device));
  return out;
}

clipboard_core::Result<std::vector<ConnectedDevice>> parse_device_list(std::string_view text) {
  auto parsed = parse_wiping_json(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_array()) return fail("设备列表无效");
  // One bad entry rejects the whole list, so callers do not get a partial one.
  std::vector<ConnectedDevice> out;
  for (const WipingJson& entry : *parsed) {
    ConnectedDevice device;
    auto text_of = [&](const char* key, std::string& into) {
      const WipedString* value = text_member(entry, key);
      if (value == nullptr) return false;
      into.assign(value->begin(), value->end());
      return true;
    };
    const WipingJson* local = member(entry, "isLocal");
    if (!text_of("id", device.id) || !text_of("name", device.name) || !text_of("platform", device.platform) ||
        !text_of("deviceType", device.device_type) || !text_of("systemVersion", device.system_version) ||
        local == nullptr || !local->is_boolean()) {
      return fail("设备列表无效");
    }
    device.is_local = local->get<bool>();
    // Absent and null alike leave the field empty; a value that is not text is an error.
    if (const WipingJson* seen = member(entry, "lastSeen"); seen != nullptr && !seen->is_null()) {
      if (!seen->is_string()) return fail("设备列表无效");
      const auto& value = seen->get_ref<const WipedString&>();
      device.last_seen = std::string(value.begin(), value.end());
    }
    if (const WipingJson* ends = member(entry, "temporaryExpiresAt"); ends != nullptr && !ends->is_null()) {
      if (!ends->is_number_integer()) return fail("设备列表无效");
      device.temporary_expires_at = ends->get<std::int64_t>();
    }
    out.push_back(std::move(device));
  }
  return out;
}

PairingAccess PairingAccess::from_runtime(const Runtime& runtime) {
  PairingAccess access;
  access.engine = runtime.engine;
  access.client = runtime.client;
  access.owner = runtime.secrets.owner;
  access.device = runtime.secrets.device;
  access.cookie = runtime.secrets.cookie;
  access.key = runtime.secrets.key;
  access.api_token = runtime.api_token;
  access.timing_path = runtime.session_path.parent_path() / "pairing-timing.jsonl";
  access.temporary = runtime.secrets.temporary.has_value();
  return access;
}

void PairingAccess::retain_token(PairingAccess& fresh, const PairingAccess& old, Instant now) {
  const bool same_account = fresh.owner == old.owner && fresh.cookie == old.cookie;
  // Pairing state carries over only for the same account, device and kind of connection, and never
  // replaces a state the fresh access already has.
  if (!fresh.last_pairing_state && same_account && fresh.device == old.device && fresh.temporary == old.temporary) {
    fresh.last_pairing_state = old.last_pairing_state;
  }
  // The token depends on the account alone. At time 50, an old deadline of 55 beats a fresh one of
  // 40; at 55 the old token has run out and is left behind.
  if (same_account && old.api_token && now < old.api_token->deadline &&
      (!fresh.api_token || fresh.api_token->deadline < old.api_token->deadline)) {
    fresh.api_token = old.api_token;
  }
}

clipboard_core::Result<HttpReply> Runtime::send(HttpRequest& request, std::optional<std::string_view> unreachable) {
  request.cancelled = cancel_requests;
  auto reply = client->send(request);
  if (reply) return reply;
  // A cancelled request also comes back as a failure, so the hook is asked again; a stop must not
  // be reported as an unreachable service.
  if (cancel_requests && cancel_requests()) return fail(std::string(sync_pass::kStopped));
  return fail(unreachable ? std::string(*unreachable) : reply.message());
}

clipboard_core::Result<WipingJson> Runtime::post_function(std::string_view function, const WipingJson& body,
                                                          std::optional<std::string_view> unreachable,
                                                          std::optional<Millis> timeout, std::size_t limit) {
  auto bearer = token();
  if (!bearer) return bearer.error();
  HttpRequest request;
  request.url = config().rest_base() + std::string(kRpcPath) + std::string(function);
  request.headers.push_back({"Authorization", wiped("Bearer ") + *bearer});
  request.body = dump_wiping_json(body);
  request.total_timeout = timeout;
  request.limit = limit;
  auto reply = send(request, unreachable);
  if (!reply) return reply.error();
  // This call is not repeated; dropping the token makes the next one fetch a new one instead of
  // reusing the refused one until its deadline.
  if (reply->status == 401) api_token.reset();
  return response(*reply, limit);
}

clipboard_core::Result<WipingJson> Runtime::rpc(std::string_view action, const WipingJson& data) {
  if (secrets.temporary) return temporary_rpc("sync", action, data);
  WipingJson body = WipingJson::object();
  body["p_action"] = wiped(action);
  body["p_data"] = data;
  return post_function("clipboard_sync_v3", body, kSyncUnreachable);
}

clipboard_core::Result<WipingJson> Runtime::auth(std::string_view path, const WipingJson* body, Secrets& session) {
  HttpRequest request;
  request.url = config().auth_base() + "/" + std::string(path);
  request.headers.push_back({"Origin", wiped("https://" + config().auth_host)});
  request.headers.push_back({"Accept", wiped("application/json")});
  if (!session.cookie.empty()) request.headers.push_back({"Cookie", session.cookie});
  if (body != nullptr) request.body = dump_wiping_json(*body);
  request.limit = kReplyLimit;
  auto reply = send(request, kAuthUnreachable);
  if (!reply) return reply.error();
  auto value = response(*reply, kReplyLimit);
  if (!value) return value.error();
  // The cookie is replaced only after the reply passed response, so a refused call leaves the
  // session as it was. Nothing is saved here; that takes persist.
  if (auto cookie = session_cookie(reply->set_cookies)) session.cookie.assign(cookie->begin(), cookie->end());
  return value;
}

clipboard_core::Result<WipedString> Runtime::token() {
  // Without a valid cached token two requests follow: the session is checked against secrets.owner
  // first, then the token is fetched.
  if (api_token && now() < api_token->deadline) return api_token->token;
  auto session = auth("get-session", nullptr);
  if (!session) return session.error();
  const WipingJson* user = member(*session, "user");
  const WipedString* id = user ? text_member(*user, "id") : nullptr;
  if (id == nullptr || std::string_view(id->data(), id->size()) != secrets.owner)
    return fail(std::string(kSessionExpired));
  auto reply = auth("token", nullptr);
  if (!reply) return reply.error();
  const WipedString* token = text_member(*reply, "token");
  if (token == nullptr) return fail(std::string(kNoApiToken));
  // A token that opens another account would publish this device's copies there.
  if (!jwt_subject_is(std::string_view(token->data(), token->size()), secrets.owner)) {
    return fail(std::string(kSessionExpired));
  }
  // The lifetime counts from arrival on the local clock: a token received at 10 s is served until
  // just before 70 s.
  api_token = ApiToken{*token, now() + kTokenLifetime};
  if (auto saved = persist(); !saved) return saved.error();
  return api_token->token;
}

clipboard_core::Status Runtime::persist() {
  // api_token is not part of what is passed on here, so a new process has to fetch its own.
  return write_session_file(session_path, secrets, engine->platform.sync_wrapping_key);
}

std::string Runtime::scoped_owner() const {
  // For environment `prod`, owner `u1` and grant `g7` this gives `prod:u1:temporary:g7`, which
  // keeps a grant's scope apart from the account's own `prod:u1`.
  std::string scope = config().environment + ":" + secrets.owner;
  if (secrets.temporary) scope += ":temporary:" + secrets.temporary->id;
  return scope;
}

std::string Runtime::aad(std::string_view purpose) const {
  // The grant id is left out, unlike in scoped_owner: for the same purpose, a temporary device
  // passes the same values as the account's other devices.
  return aad_text(config().environment, secrets.owner, purpose);
}

clipboard_core::Result<HttpRequest> Runtime::grant_request(std::string_view channel, std::string_view action,
                                                           const WipingJson& data) {
  if (!secrets.temporary) return fail("临时授权缺失");
  const TemporaryGrant& grant = *secrets.temporary;
  if (grant.transport_version != 2) return fail("扫码协议已更新，请退出临时连接后重新扫码");
  // After temporary_rpc sets the end time to 0, later requests stop here without reaching the
  // service, and withdrawn_grant decides which sentence is returned.
  if (epoch_ms() >= grant.expires_at) {
    return fail(grant.id == withdrawn_grant ? std::string(kGrantWithdrawn) : "24 小时临时授权已到期，请重新扫码");
  }
  auto signed_request = pairing::sign(pairing::build_signing_labels(config().environment), pairing::kGrantPath,
                                      pairing::grant_body(grant, channel, action, data), epoch_ms(),
                                      std::string_view(grant.signing_secret.data(), grant.signing_secret.size()));
  if (!signed_request) return signed_request.error();
  return pairing::pair_request(*client, config(), std::nullopt, *signed_request, std::nullopt);
}

clipboard_core::Result<WipingJson> Runtime::pair_response(const HttpReply& reply) {
  return pairing::pair_response(reply);
}

clipboard_core::Result<WipingJson> Runtime::temporary_rpc(std::string_view channel, std::string_view action,
                                                          const WipingJson& data) {
  auto request = grant_request(channel, action, data);
  // A failure here returns before the grant is touched; only the service's answer ends it early.
  if (!request) return request.error();
  auto reply = send(*request, std::string_view("无法连接扫码授权服务"));
  if (!reply) return reply.error();
  auto value = pair_response(*reply);
  // The next loop turn's expiry step ends a grant the service no longer honours. Only near its end
  // time (within the clock difference the service accepts) can the service's word mean it expired.
  if (!value && pairing::is_expired_temporary(value.error()) && secrets.temporary) {
    // With ten minutes left, 600,000 ms exceeds the 300,000 ms slack, so the refusal counts as a
    // withdrawal; with four minutes left it counts as an ordinary end.
    if (epoch_ms() + kServiceClockSlack.count() < secrets.temporary->expires_at)
      withdrawn_grant = secrets.temporary->id;
    // Zero lies before any current time, so expire_temporary acts on its next run. The grant
    // itself stays until then, because its id is compared there.
    secrets.temporary->expires_at = 0;
  }
  return value;
}

void Runtime::expire_temporary(const quill_nest_app::AppState& state) {
  if (!secrets.temporary || epoch_ms() < secrets.temporary->expires_at) return;
  // Read before the next lines clear withdrawn_grant and the grant; the answer picks the sentence
  // shown in the state.
  const bool withdrawn = secrets.temporary->id == withdrawn_grant;
  withdrawn_grant.clear();
  secrets.enabled = false;
  secrets.key.reset();
  secrets.cookie.clear();
  secrets.owner.clear();
  secrets.email.clear();
  secrets.temporary.reset();
  // token hands out a cached token on its deadline alone, so one left here could outlive the
  // session it belonged to.
  api_token.reset();
  caught_up = false;
  device_list_ok = false;
  status.state = std::string(withdrawn ? kGrantWithdrawn : kGrantEnded);
  status.history_downloading = false;
  (void)persist();
  // Best effort: a failed lock or write is ignored, and the status below still changes to
  // disconnected.
  if (auto inner = state.inner->lock()) (void)(*inner)->store.set_sync_value("active_owner", "");
  status.email.reset();
  status.enabled = false;
  status.connected = false;
  status.key_ready = false;
  status.temporary_expires_at.reset();
}

clipboard_core::Status Runtime::disconnect_device() {
  // Without an owner there is no connection to report, which counts as success.
  if (secrets.owner.empty()) return {};
  // On success only the service has been told; the secrets stay in place, so clearing them is left
  // to the caller.
  WipingJson profile = WipingJson::object();
  profile["disconnect"] = true;
  profile["id"] = wiped(secrets.device);
  if (secrets.temporary) {
    auto reply = temporary_rpc("devices", "heartbeat", profile);
    if (!reply) return reply.error();
    return {};
  }
  WipingJson body = WipingJson::object();
  body["p_profile"] = std::move(profile);
  // Uses its own timeout. With no unreachable sentence given, a failed send passes on the client's
  // own message unless the request was cancelled.
  auto reply = post_function("clipboard_devices_v2", body, std::nullopt, config().timeouts.disconnect);
  if (!reply) return reply.error();
  return {};
}

}  // namespace cloud
