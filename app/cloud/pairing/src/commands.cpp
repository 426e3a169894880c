/*
 * Carries out the desktop's part in pairing: relays the page's already signed requests to the
 * pairing function, hands out the recovery key once it has opened the vault check, and turns a
 * finished pairing into the stored session. Bodies that talk to the service copy the shared
 * snapshot, work without its lock, and compare accounts again under a lock before using the
 * result. A relayed reply in state "consumed" stays in the snapshot, where a later install can
 * find it without asking the service. Install checks the received secrets against that state
 * first, then changes the runtime under its lock and undoes the change if a step fails.
 */
#include "cloud/pairing/commands.hpp"

#include <array>
#include <chrono>

#include "clipboard_core/digest.hpp"
#include "clipboard_core/hex.hpp"
#include "cloud/engine.hpp"
#include "cloud/pairing/p256.hpp"
#include "cloud/pairing/service.hpp"
#include "cloud/pairing/signing.hpp"
#include "cloud/pairing/timing.hpp"
#include "cloud/session_file.hpp"
#include "cloud/transport.hpp"
#include "cloud/vault_check.hpp"
#include "quill_nest_app/cloud.hpp"

namespace cloud::pairing {
namespace {

using clipboard_core::fail;
using clipboard_core::Result;
using nlohmann::json;
using quill_nest_app::Answer;
using quill_nest_app::Application;
using quill_nest_app::AppState;
using quill_nest_app::Call;
using quill_nest_app::kCloudTaskFailed;

// The page chooses the path, so a request goes out only for an exact match in this list.
constexpr std::array<std::string_view, 7> kPairPaths = {"/pair/create", "/pair/select", "/pair/confirm", "/pair/state",
                                                        "/pair/key",    "/pair/finish", "/pair/cancel"};
// Limit on the page's raw body in bytes; exactly 32,768 still passes.
constexpr std::size_t kMaxRaw = 32'768;
// The user agrees to one day; the service's receipt may run a little past it, no further.
constexpr std::int64_t kLongestGrantMs = 24LL * 3600 * 1000 + 5 * 60 * 1000;

constexpr std::string_view kTemporaryDevice = "临时授权设备不能继续授权其他设备";
// Answered when the account changed before the pairing request was sent.
constexpr std::string_view kChangedBefore = "账号状态已变化，请重新扫码";
// Answered when the account changed while a reply was awaited; that reply is dropped.
constexpr std::string_view kChangedAfter = "账号已变化，请重新扫码";
constexpr std::string_view kNotFinished = "扫码授权尚未完成";
constexpr std::string_view kGrantEmail = "临时授权连接";

WipedString wiped(std::string_view text) { return WipedString(text.data(), text.size()); }
std::string_view view(const WipedString& text) { return {text.data(), text.size()}; }
Answer error_of(const clipboard_core::Error& error) { return Answer::error(error.message); }

// Copies the shared access and releases the lock on return, so network calls made on the copy do
// not block other users of it. None means the lock could not be taken.
std::optional<PairingAccess> snapshot(CloudState& cloud) {
  auto held = cloud.pairing.lock();
  if (!held) return std::nullopt;
  return **held;
}

// A cookie change counts as a change of account even under the same owner, since it means a new
// login. A grant that has appeared in the shared state also fails the comparison.
bool same_account(const PairingAccess& shared, const PairingAccess& copy) {
  return shared.owner == copy.owner && shared.cookie == copy.cookie && !shared.temporary;
}

const EngineClock& clock_of(const PairingAccess& access) { return *access.engine->config.clock; }

// Converts through text because the two JSON types differ in allocator and object type. Parsing
// runs with exceptions off: a failure gives a discarded value, which at() treats like any other
// non-object.
json plain_json(const WipingJson& value) {
  const WipedString text = dump_wiping_json(value);
  return json::parse(view(text), nullptr, false);
}

// ---- cloud_pair_context ----

Answer context(CloudState& cloud) {
  auto copy = snapshot(cloud);
  if (!copy) return Answer::error(kCloudTaskFailed);
  if (copy->temporary) return Answer::error(kTemporaryDevice);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["deviceId"] = copy->device;
  out["environment"] = copy->engine->config.environment;
  // A key without an owner does not count, so a logged-out device reports false here and a null
  // ownerId.
  out["hasKey"] = !copy->owner.empty() && copy->key.has_value();
  out["ownerId"] = copy->owner.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(copy->owner);
  return Answer::json_text(out.dump());
}

// ---- cloud_pair_request ----

struct PageRequest {
  std::string path;
  std::string raw;
  std::int64_t time = 0;
  std::string nonce;
  std::string signature;
  std::optional<std::string> request_key;
};

// Relays one request whose time, nonce and signature come from the page; nothing is signed here.
// The account is compared twice, before sending and after the reply, because the token fetch and
// the request both run unlocked.
Answer request(CloudState& cloud, const PageRequest& page) {
  if (std::find(kPairPaths.begin(), kPairPaths.end(), page.path) == kPairPaths.end() || page.raw.size() > kMaxRaw) {
    return Answer::error("无效的扫码请求");
  }
  auto copy = snapshot(cloud);
  if (!copy) return Answer::error(kCloudTaskFailed);
  const EngineClock& clock = clock_of(*copy);
  const Instant t0 = clock.now();
  auto token = copy->token();
  if (!token) return error_of(token.error());
  pair_timing(copy->timing_path, clock, t0, "credential");
  {
    auto shared = cloud.pairing.lock();
    if (!shared) return Answer::error(kCloudTaskFailed);
    // Stops a token fetched for the old account from being sent, or cached in the shared state,
    // after a login or logout.
    if (!same_account(**shared, *copy)) return Answer::error(kChangedBefore);
    // A token fetched just now serves the page's next polls too.
    PairingAccess::retain_token(**shared, *copy, clock.now());
  }
  const Instant t1 = clock.now();
  // Initialised by position: the page's signature fills the mac field. The raw text is passed on
  // unchanged because the signature covers its hash.
  SignedRequest signed_request{page.path, wiped(page.raw), page.time, page.nonce, page.signature};
  // The request key travels once, when the session is created; the service refuses it elsewhere.
  const std::optional<std::string> key = page.path == "/pair/create" ? page.request_key : std::nullopt;
  // While logged out, *token is an empty optional and pair_send takes the anonymous bearer.
  auto reply = pair_send(*copy->client, copy->engine->config, *token, signed_request, key);
  if (!reply) return error_of(reply.error());
  auto value = pair_response(*reply);
  if (!value) return error_of(value.error());
  pair_timing(copy->timing_path, clock, t1, page.path);
  auto shared = cloud.pairing.lock();
  if (!shared) return Answer::error(kCloudTaskFailed);
  if (!same_account(**shared, *copy)) return Answer::error(kChangedAfter);
  // install_state looks for this reply. Other states are not stored, so polling does not overwrite
  // a consumed one.
  if (const WipedString* state = text_member(*value, "state"); state != nullptr && *state == "consumed") {
    (*shared)->last_pairing_state = plain_json(*value);
  }
  const WipedString text = dump_wiping_json(*value);
  return Answer::json_text(std::string(view(text)));
}

// ---- cloud_pair_key ----

Answer key(CloudState& cloud) {
  // Returns the recovery key only after it has opened the account's vault check as the service
  // holds it now. A desktop on a temporary grant gets no further than token(), which refuses it.
  auto copy = snapshot(cloud);
  if (!copy) return Answer::error(kCloudTaskFailed);
  auto token = copy->token();
  if (!token) return error_of(token.error());
  // token() succeeds with an empty optional while logged out, so this second test is needed before
  // **token is read below.
  if (!*token) return Answer::error("请先登录云同步");
  if (!copy->key) return Answer::error("请先完成密钥认证");
  const Config& config = copy->engine->config;
  WipingJson body = WipingJson::object();
  body["p_action"] = "vault";
  body["p_data"] = WipingJson::object();
  HttpRequest vault_request;
  vault_request.url = config.rest_base() + "/neondb/rest/v1/rpc/clipboard_sync_v3";
  vault_request.headers.push_back({"Authorization", wiped("Bearer ") + **token});
  vault_request.body = dump_wiping_json(body);
  vault_request.limit = kSmallReplyLimit;
  auto reply = copy->client->send(vault_request);
  if (!reply) return error_of(reply.error());
  auto vault = response(*reply, kSmallReplyLimit);
  if (!vault) return error_of(vault.error());
  const WipingJson* check = member(*vault, "check");
  // A reply without "check" becomes the text "null", leaving the refusal to vault_check_holds.
  const WipedString check_text = check ? dump_wiping_json(*check) : WipedString("null");
  auto holds = vault_check_holds(view(*copy->key), view(check_text), config.environment, copy->owner);
  if (!holds) return error_of(holds.error());
  if (!*holds) return Answer::error("恢复密钥校验失败");
  {
    // The vault request ran unlocked; without this comparison the key of an account that has just
    // logged out could still be handed to the page.
    auto shared = cloud.pairing.lock();
    if (!shared) return Answer::error(kCloudTaskFailed);
    if (!same_account(**shared, *copy)) return Answer::error(kChangedAfter);
  }
  return secret_answer(view(*copy->key));
}

// ---- cloud_pair_install ----

struct Received {
  std::string id;
  WipedString key;
  WipedString token;
  WipedString signing_secret;
};

// Gives null for a non-object as well as for a missing key, so replies of any shape can be walked
// without exceptions. The pointer refers into `value` and is valid only as long as that value
// lives unchanged.
const json* at(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// Accepts null, so the result of at() can be passed straight in; a missing member simply does not
// match.
bool text_is(const json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The pairing state of `id`: the consumed one the page's last request brought, or the service's.
Result<json> install_state(const PairingAccess& copy, const Received& received) {
  // Both id and state must match: a consumed state left by an earlier pairing must not vouch for
  // this one.
  if (copy.last_pairing_state && text_is(at(*copy.last_pairing_state, "id"), received.id) &&
      text_is(at(*copy.last_pairing_state, "state"), "consumed")) {
    return *copy.last_pairing_state;
  }
  // token() stores what it fetches in its own object, and `copy` is const, so the fetch runs on a
  // second copy.
  PairingAccess fetching = copy;
  auto token = fetching.token();
  if (!token) return token.error();
  WipingJson body = WipingJson::object();
  body["id"] = wiped(received.id);
  body["side"] = "desktop";
  const Config& config = copy.engine->config;
  // Here the back end signs for itself, with the secret the page delivered. The signed body is the
  // very text that is sent, as the MAC covers its hash.
  auto signed_request = sign(build_signing_labels(config.environment), "/pair/state", dump_wiping_json(body),
                             config.clock->epoch_ms(), received.signing_secret);
  if (!signed_request) return signed_request.error();
  auto reply = pair_send(*copy.client, config, *token, *signed_request, std::nullopt);
  if (!reply) return reply.error();
  auto value = pair_response(*reply);
  if (!value) return value.error();
  return plain_json(*value);
}

// Steps before the runtime lock: whose authorisation it is, and that the key is the account's.
clipboard_core::Status check_state(const PairingAccess& copy, const Received& received, const json& state) {
  // The received secret is tied to the session by deriving its public key and comparing that with
  // the signing key recorded for the desktop. Then the session must be finished and meant for this
  // device and environment, and last the recovery key must open the vault check for the deciding
  // owner.
  auto scalar = decode_signing_secret(received.signing_secret);
  if (!scalar) return scalar.error();
  auto point = signing_public_key(*scalar);
  if (!point) return point.error();
  const json* desktop = at(state, "desktop");
  const json* signing_key = desktop ? at(*desktop, "signingKey") : nullptr;
  // Passing this test also proves that `desktop` is not null, which the deviceId lookup below
  // relies on.
  if (signing_key == nullptr || !signing_key->is_string() ||
      !same_text(signing_key->get_ref<const std::string&>(), *point)) {
    return fail("授权凭证不匹配");
  }
  const json* version = at(state, "version");
  const json* decision = at(state, "decision");
  // The order inside this condition matters: version is tested for an integer before it is read,
  // and decision for null before it is dereferenced.
  const bool finished = version != nullptr && version->is_number_integer() && version->get<std::int64_t>() == 2 &&
                        text_is(at(state, "state"), "consumed") && decision != nullptr &&
                        text_is(at(*decision, "target"), "desktop") && text_is(at(*desktop, "deviceId"), copy.device) &&
                        text_is(at(state, "id"), received.id) &&
                        text_is(at(state, "environment"), copy.engine->config.environment);
  if (!finished) return fail(std::string(kNotFinished));
  const json* owner = at(*decision, "ownerId");
  if (owner == nullptr || !owner->is_string()) return fail("授权账号缺失");
  const json* vault = at(state, "vault");
  const std::string vault_text = vault ? vault->dump() : "null";
  // The owner id is part of the check's AAD, so a key that fits another account's vault fails
  // here.
  auto holds = vault_check_holds(received.key, vault_text, copy.engine->config.environment,
                                 owner->get_ref<const std::string&>());
  if (!holds) return holds.error();
  if (!*holds) return fail("接收到的密钥校验失败");
  return {};
}

// Step 10 on the locked runtime; the caller restores the session when it fails, and saves it
// again when `saving` tells that the file may have changed.
clipboard_core::Status install_session(Runtime& runtime, const AppState& app_state, const Received& received,
                                       const json& state, bool& saving) {
  // Precondition: check_state has accepted this state. at() and get_ref throw when decision or
  // ownerId is missing or has the wrong type.
  const json& decision = state.at("decision");
  const std::string& owner = decision.at("ownerId").get_ref<const std::string&>();
  const json* kind = at(decision, "kind");
  Secrets& secrets = runtime.secrets;
  if (text_is(kind, "temporary")) {
    // Installing a grant would silently drop this account's session and recovery key.
    if (!secrets.owner.empty() && secrets.key) {
      return fail("此电脑已登录并保存恢复密钥，请先退出账号再接受临时授权");
    }
    const json* receipt = at(state, "receipt");
    const json* ends = receipt ? at(*receipt, "expiresAt") : nullptr;
    if (ends == nullptr || !ends->is_number_integer()) return fail("授权时限缺失");
    // Values beyond the signed range are capped at INT64_MAX instead of turning negative; the
    // upper limit below then refuses them as too long.
    const std::int64_t expires_at =
        ends->is_number_unsigned() && ends->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
            ? INT64_MAX
            : ends->get<std::int64_t>();
    const std::int64_t now = runtime.epoch_ms();
    const json* desktop = at(state, "desktop");
    const json* token_hash = desktop ? at(*desktop, "tokenHash") : nullptr;
    const std::string expected_hash = clipboard_core::to_hex(clipboard_core::sha256(received.token));
    // The end must lie after now and at most 86,700,000 ms (24 h 5 min) ahead. The token is
    // compared through its hex SHA-256, since the state carries the hash and not the token.
    if (expires_at <= now || expires_at > now + kLongestGrantMs || token_hash == nullptr || !token_hash->is_string() ||
        !same_text(token_hash->get_ref<const std::string&>(), expected_hash)) {
      return fail("授权凭证无效");
    }
    secrets.temporary = TemporaryGrant{received.id, received.token, received.signing_secret, expires_at, 2};
    // The grant takes the place of the account session, so neither the cookie nor an API token
    // fetched with it may remain beside the new owner.
    secrets.cookie.clear();
    runtime.api_token.reset();
    secrets.email = std::string(kGrantEmail);
    secrets.owner = owner;
  } else if (text_is(kind, "permanent-key")) {
    // A permanent key only adds the recovery key to the account already logged in here; it does
    // not switch accounts.
    if (secrets.owner != owner) return fail("扫码认证账号已变化");
  } else {
    return fail("扫码认证账号已变化");
  }
  secrets.key = received.key;
  secrets.enabled = true;
  // Set before persist() so that the caller puts the file back whether the save itself fails or a
  // later step does.
  saving = true;
  if (auto saved = runtime.persist(); !saved) return saved;
  // Taken after the secrets have changed, so that the scope belongs to the new owner. The store
  // write comes last: once it succeeds nothing can fail that would need it undone.
  const std::string scope = runtime.scoped_owner();
  auto inner = app_state.inner->lock();
  if (!inner) return fail(std::string(quill_nest_app::kDataLockUnavailable));
  return (*inner)->store.set_sync_value("active_owner", scope);
}

// The state request and the key checks finish before the runtime lock is taken, so no wait for the
// service happens under it. From the lock on, the runtime is compared, changed and, on failure,
// restored without another holder in between.
Answer install(Application& app, const AppState& app_state, CloudState& cloud, const Received& received) {
  auto copy = snapshot(cloud);
  if (!copy) return Answer::error(kCloudTaskFailed);
  auto state = install_state(*copy, received);
  if (!state) return error_of(state.error());
  if (auto checked = check_state(*copy, received, *state); !checked) return error_of(checked.error());

  const EngineClock& clock = clock_of(*copy);
  const Instant t = clock.now();
  auto locked = cloud.runtime.lock();
  // Logged before the result is tested, so a failed wait is recorded as well.
  pair_timing(copy->timing_path, clock, t, "install.wait_lock");
  if (!locked) return Answer::error(kCloudTaskFailed);
  Runtime& runtime = **locked;
  // The checks were made for the copied account and device. This compares them with the runtime
  // itself, which is what will be changed, and refuses a desktop that already holds a grant.
  if (runtime.secrets.owner != copy->owner || std::string_view(runtime.secrets.cookie) != view(copy->cookie) ||
      runtime.secrets.device != copy->device || runtime.secrets.temporary) {
    return Answer::error(kChangedAfter);
  }
  const Secrets kept = runtime.secrets;
  const std::optional<ApiToken> kept_token = runtime.api_token;
  // The file as it was, so that undoing a save that went through leaves it byte for byte.
  const auto kept_file = read_session_bytes(runtime.session_path);
  // Stays false while install_session is still validating; a refusal at that stage restores memory
  // only and leaves the file alone.
  bool saving = false;
  if (auto installed = install_session(runtime, app_state, received, *state, saving); !installed) {
    runtime.secrets = kept;
    runtime.api_token = kept_token;
    // Needs runtime.secrets restored first: if the old file could not be read, persist() writes
    // those secrets out again. If there was no file before, restoring removes the new one.
    if (saving) (void)(kept_file ? restore_session_bytes(runtime.session_path, *kept_file) : runtime.persist());
    return error_of(installed.error());
  }
  runtime.caught_up = false;
  runtime.auto_receive_seen = false;
  // Both times are set to now, so the new session does not wait out the schedule of the previous
  // one.
  runtime.next_heartbeat = runtime.now();
  runtime.next_profile = runtime.now();
  runtime.status.state = "正在连接";
  runtime.status.last_error.reset();
  // The session is already saved, so a failed lock here skips the clearing rather than reporting
  // an error.
  if (auto devices = cloud.devices.lock()) (*devices)->clear();
  // Cleared before the wake signal, so the woken thread does not find the old stop flag still set.
  cloud.stop.store(false);
  cloud.wake->send();
  update_status(runtime);
  publish(app, runtime);
  (void)app.emit("connected_devices_changed", nullptr);
  return Answer::null();
}

}  // namespace

void cloud_pair_activity(Application& app, bool active) {
  if (auto cloud = app.try_state<CloudState>()) {
    if (active) {
      cloud->pairing_activity.fetch_add(1);
    } else {
      // A compare-and-swap loop, because subtracting from an unsigned 0 would wrap to a huge
      // count. A failed exchange reloads `current`, so the test against 0 is repeated: 2 becomes
      // 1, and 0 stays 0 even when two callers lower it at once.
      std::uint32_t current = cloud->pairing_activity.load();
      while (current > 0 && !cloud->pairing_activity.compare_exchange_weak(current, current - 1)) {
      }
    }
  }
  ::cloud::wake(app);
}

void install_commands(quill_nest_app::Dispatcher& dispatcher) {
  dispatcher.set_handler("cloud_pair_context", [](Call& call) {
    auto cloud = call.app().try_state<CloudState>();
    if (!cloud) return Answer::error(kCloudTaskFailed);
    return context(*cloud);
  });
  dispatcher.set_handler("cloud_pair_request", [](Call& call) {
    PageRequest page;
    page.path = call.arg<std::string>("path");
    page.raw = call.arg<std::string>("raw");
    page.time = call.arg<std::int64_t>("time");
    page.nonce = call.arg<std::string>("nonce");
    page.signature = call.arg<std::string>("signature");
    page.request_key = call.optional_arg<std::string>("requestKey");
    // Arguments are read first and judged together here, so no body runs on a partly read request.
    if (!call.ok()) return call.refusal();
    auto cloud = call.app().try_state<CloudState>();
    if (!cloud) return Answer::error(kCloudTaskFailed);
    return request(*cloud, page);
  });
  dispatcher.set_handler("cloud_pair_key", [](Call& call) {
    auto cloud = call.app().try_state<CloudState>();
    if (!cloud) return Answer::error(kCloudTaskFailed);
    return key(*cloud);
  });
  dispatcher.set_handler("cloud_pair_install", [](Call& call) {
    Received received;
    received.id = call.arg<std::string>("id");
    // Key, token and signing secret are read as WipedString, so these copies are zero-filled when
    // freed.
    received.key = call.arg<WipedString>("key");
    received.token = call.arg<WipedString>("token");
    received.signing_secret = call.arg<WipedString>("signingSecret");
    if (!call.ok()) return call.refusal();
    auto cloud = call.app().try_state<CloudState>();
    if (!cloud) return Answer::error(kCloudTaskFailed);
    const AppState* state = call.state();
    if (!state) return Answer::error(kCloudTaskFailed);
    return install(call.app(), *state, *cloud, received);
  });
  dispatcher.set_handler("cloud_pair_activity", [](Call& call) {
    const bool active = call.arg<bool>("active");
    // Tested before the counter is touched: a malformed call must not raise or lower it.
    if (!call.ok()) return call.refusal();
    cloud_pair_activity(call.app(), active);
    return Answer::null();
  });
}

}  // namespace cloud::pairing
