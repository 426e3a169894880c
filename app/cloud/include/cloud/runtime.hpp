// The cloud engine's state: the status shown to the page, the device records, the pairing
// snapshot, the runtime behind the runtime lock with its transport and session operations, and
// CloudState, registered with the shell once per device.
//
// Lock order: the runtime lock first; under it the device-list lock, and the data mutex for one
// store call at a time; the pairing snapshot's lock, the published status's lock and the
// directory state's lock one after the other, never together. All five locks poison like the
// data mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clipboard_core/result.hpp"
#include "clipboard_core/sync_records.hpp"
#include "cloud/async_client.hpp"
#include "cloud/config.hpp"
#include "cloud/engine_clock.hpp"
#include "cloud/http.hpp"
#include "cloud/recent.hpp"
#include "cloud/secrets.hpp"
#include "cloud/transport.hpp"
#include "cloud/wiping_json.hpp"
#include "quill_nest_app/app_state.hpp"
#include "quill_nest_app/application.hpp"
#include "quill_nest_app/data_mutex.hpp"

namespace cloud {

inline constexpr std::string_view kSignedOut = "未登录";
inline constexpr std::string_view kConnected = "已连接";
inline constexpr std::string_view kRetrying = "同步暂停，正在重试";
inline constexpr std::string_view kGrantEnded = "临时授权已到期，请重新扫码";
// A grant the service ended well before its own end time (revoked, say) did not expire.
inline constexpr std::string_view kGrantWithdrawn = "临时授权已结束，请重新扫码";

struct CloudStatus {
  std::optional<std::string> email;
  bool enabled = false;
  bool key_ready = false;
  std::string state{kSignedOut};
  std::optional<std::string> last_error;
  std::optional<std::int64_t> last_success;
  bool connected = false;
  bool history_downloading = false;
  std::optional<std::string> history_error;
  std::optional<std::int64_t> temporary_expires_at;

  bool operator==(const CloudStatus&) const = default;
};
nlohmann::ordered_json to_json(const CloudStatus& status);

struct DeviceProfile {
  std::string name;
  std::string platform;
  std::string device_type;
  std::string system_version;
  bool operator==(const DeviceProfile&) const = default;
};

struct ConnectedDevice {
  std::string id;
  std::string name;
  std::string platform;
  std::string device_type;
  std::string system_version;
  bool is_local = false;
  std::optional<std::string> last_seen;
  std::optional<std::int64_t> temporary_expires_at;
  bool operator==(const ConnectedDevice&) const = default;
};
nlohmann::ordered_json to_json(const ConnectedDevice& device);
nlohmann::ordered_json to_json(const std::vector<ConnectedDevice>& devices);
// A stored device list; any deviation from the written form fails.
clipboard_core::Result<std::vector<ConnectedDevice>> parse_device_list(std::string_view text);

struct ApiToken {
  WipedString token;
  Instant deadline;
};

class Runtime;
struct CloudState;

// A multi-part upload under way: the key (scope ":" outbox row id), the parts accepted so far,
// and what its later parts need, so that no pass reads and parses a large payload again.
struct UploadProgress {
  std::string key;
  std::uint64_t next_part = 0;
  std::string envelope;                            // the sealed text the parts are cut from
  clipboard_core::sync::CapturePayload described;  // the payload without its contents
};

// One part read of the recent window: the reply, or none when a newer head interrupted it.
struct RecentPart {
  std::optional<WipingJson> reply;
};
struct Engine;

// The fields of the runtime that the pairing commands work on without the runtime lock.
struct PairingAccess {
  std::shared_ptr<const Engine> engine;
  std::shared_ptr<Transport> client;
  std::string owner;
  std::string device;
  WipedString cookie;
  std::optional<WipedString> key;
  std::optional<ApiToken> api_token;
  std::filesystem::path timing_path;
  bool temporary = false;
  std::optional<nlohmann::json> last_pairing_state;

  static PairingAccess from_runtime(const Runtime& runtime);
  // Carries the last pairing state and a still valid, later-ending API token of `old` over to
  // `fresh` while the account they describe is the same.
  static void retain_token(PairingAccess& fresh, const PairingAccess& old, Instant now);
  // The account's API token for a pairing request, cached in this copy: none without an account;
  // a device holding a temporary grant may not authorise others.
  clipboard_core::Result<std::optional<WipedString>> token();
};

// The sync pass; the engine's own pass comes later, until then tests script it.
using SyncPass = std::function<clipboard_core::Status(Runtime&, quill_nest_app::Application&,
                                                      const quill_nest_app::AppState&, CloudState&)>;

// Everything one device's engine was set up with.
struct Engine {
  Config config;
  Platform platform;
  SyncPass pass;  // empty: a pass succeeds at once
  std::function<clipboard_core::Result<std::shared_ptr<Transport>>(const ClientSettings&)> make_client =
      make_https_transport;
  std::function<clipboard_core::Result<std::shared_ptr<AsyncClient>>(const ClientSettings&)> make_async_client =
      cloud::make_async_client;
};

class Runtime {
 public:
  std::shared_ptr<const Engine> engine;
  std::shared_ptr<Transport> client;
  std::filesystem::path session_path;
  Secrets secrets;
  std::optional<ApiToken> api_token;
  CloudStatus status;
  DeviceProfile profile;
  std::optional<std::string> device_list_error;
  Instant protected_backfill_due{};
  Instant next_heartbeat{};
  Instant next_profile{};
  std::uint64_t receive_floor = 0;
  std::optional<UploadProgress> upload_progress;
  // The pass under way showed an upload's or a part read's progress in the state text.
  bool progress_shown = false;
  RecentDownloads recent;
  // A protected-content re-read in progress: (scope, cursor text).
  std::optional<std::pair<std::string, std::string>> protected_backfill;
  // The asynchronous client of the window's part reads and head probes.
  std::shared_ptr<AsyncClient> async_client;
  bool caught_up = false;
  bool auto_receive_seen = false;
  bool device_list_ok = false;
  // The id of a held grant that the service ended before its end time, so that its end reads
  // as ended rather than expired.
  std::string withdrawn_grant;
  // A recovery key that "cloud_enable" made and saved but could not answer yet.
  std::optional<WipedString> unanswered_key;
  // The last copy of the recovery key to the clipboard, cleared 60 s later.
  struct CopiedKey {
    std::uint32_t sequence;
    Instant at;
  };
  std::optional<CopiedKey> copied_key;
  // The last heartbeat's left-out elements, counted by sentence (a few sentences at most): a
  // count that changes is reported once.
  std::map<std::string, std::size_t> reported_left_out;
  // While a loop turn runs: whether sync was turned off or the engine is closing, which ends the
  // blocking request under way. Empty outside a turn, so the commands' requests run to the end.
  std::function<bool()> cancel_requests;

  const Config& config() const { return engine->config; }
  Instant now() const { return engine->config.clock->now(); }
  std::int64_t epoch_ms() const { return engine->config.clock->epoch_ms(); }

  // One call of the sync RPC function (over the temporary grant while one is held).
  clipboard_core::Result<WipingJson> rpc(std::string_view action, const WipingJson& data);
  // One request to the authentication service; GET without a body, POST with one. A session
  // cookie that the reply sets lands in `session`.
  clipboard_core::Result<WipingJson> auth(std::string_view path, const WipingJson* body, Secrets& session);
  clipboard_core::Result<WipingJson> auth(std::string_view path, const WipingJson* body) {
    return auth(path, body, secrets);
  }
  // The API token, cached for 60 s; fetching one saves the session.
  clipboard_core::Result<WipedString> token();
  // Saves the session file.
  clipboard_core::Status persist();
  std::string scoped_owner() const;
  std::string aad(std::string_view purpose) const;
  // The signed grant request of `channel`, `action` and `data` to the pairing function, with
  // the anonymous token as bearer (the grant's checks first).
  clipboard_core::Result<HttpRequest> grant_request(std::string_view channel, std::string_view action,
                                                    const WipingJson& data);
  // The reply of the pairing function as JSON, or its refusal's sentence.
  static clipboard_core::Result<WipingJson> pair_response(const HttpReply& reply);
  // A request over the temporary grant.
  clipboard_core::Result<WipingJson> temporary_rpc(std::string_view channel, std::string_view action,
                                                   const WipingJson& data);
  // Ends a grant whose time is up: signs out, saves, empties "active_owner".
  void expire_temporary(const quill_nest_app::AppState& state);
  // The heartbeat and the device list, when one is due.
  clipboard_core::Status directory(quill_nest_app::Application& app, const quill_nest_app::AppState& state,
                                   CloudState& cloud);
  // Takes this device off the service's device list.
  clipboard_core::Status disconnect_device();

  // ---- the sync pass (sync.cpp, upload.cpp, origin.cpp, pull.cpp) ----
  // One pass: entry checks, floor, metadata step, upload of one part, pull and receive.
  clipboard_core::Status sync(quill_nest_app::Application& app, const quill_nest_app::AppState& state,
                              CloudState& cloud);
  // The sealed origin members of a part request (an empty object when none may be sent).
  clipboard_core::Result<WipingJson> origin_upload(const quill_nest_app::AppState& state,
                                                   const clipboard_core::sync::CapturePayload& payload,
                                                   const std::string& digest);
  // Applies the origins of a pull reply and stores its origin cursor; `origin_after` is the
  // cursor the pull asked from.
  clipboard_core::Status apply_origins(const quill_nest_app::AppState& state, const WipingJson& reply,
                                       std::string_view origin_after);

  // ---- the recent window (recent.cpp, async_client.cpp) ----
  // The events of the recent feed that this live pass handles.
  clipboard_core::Result<std::vector<WipingJson>> recent_events(const std::string& scope, bool not_caught_up);
  // Marks the event handled with `reason`, raises the capture cursor, forgets it in the window.
  clipboard_core::Status skip_recent(const quill_nest_app::AppState& state, const std::string& scope,
                                     const WipingJson& event, std::string_view reason);
  // Reads one part on the asynchronous client while watching the service's head.
  clipboard_core::Result<RecentPart> recent_part(CloudState& cloud, std::string_view event_id, std::uint64_t index);
  // Starts "part" or "head" on the asynchronous client.
  clipboard_core::Result<std::shared_ptr<AsyncRead>> start_recent_read(std::string_view action, const WipingJson& data);

  // ---- metadata sync (metadata.cpp) ----
  // Pulls and applies the metadata feed, uploads one local change, finishes initialisation,
  // re-reads protected rows; answers the backfill events for the pull.
  clipboard_core::Result<std::vector<WipingJson>> metadata_sync(quill_nest_app::Application& app,
                                                                const quill_nest_app::AppState& state);
  clipboard_core::Result<WipingJson> metadata_rpc(std::string_view action, const WipingJson& data);
  // The service's entity id of a record: "groups", or the content token of its fingerprint.
  clipboard_core::Result<std::string> metadata_entity(const std::string& owner,
                                                      const clipboard_core::sync::SharedPayload& payload,
                                                      std::string_view key) const;
  clipboard_core::Result<clipboard_core::sync::SharedPayload> metadata_apply_row(const quill_nest_app::AppState& state,
                                                                                 const WipingJson& row, bool apply,
                                                                                 bool from_feed);

  // One exchange on the blocking client, ended early by cancel_requests ("同步已关闭"); a request
  // that got no status line fails with `unreachable` (none: the client's own sentence).
  clipboard_core::Result<HttpReply> send(HttpRequest& request, std::optional<std::string_view> unreachable);
  // POST of `body` to the REST function with the API token; `unreachable` words a request that
  // got no status line (none: the client's own text). A 401 drops the cached token. The reply
  // is read with `limit`.
  clipboard_core::Result<WipingJson> post_function(std::string_view function, const WipingJson& body,
                                                   std::optional<std::string_view> unreachable,
                                                   std::optional<Millis> timeout = std::nullopt,
                                                   std::size_t limit = kReplyLimit);
};

// What "cloud_devices" answers beside the list: this device's entry and the device-list error,
// copied from the runtime by every publish, so that the answer never waits for a heartbeat or a
// pass that holds the runtime lock.
struct DirectoryState {
  ConnectedDevice local;
  std::optional<std::string> error;

  static DirectoryState of(const Runtime& runtime);
};

struct CloudState {
  CloudState(Runtime runtime, CloudStatus published, std::vector<ConnectedDevice> list, PairingAccess snapshot,
             std::shared_ptr<WakeChannel> channel)
      : directory(DirectoryState::of(runtime)),
        runtime(std::move(runtime)),
        wake(std::move(channel)),
        status(std::move(published)),
        devices(std::move(list)),
        pairing(std::move(snapshot)) {}

  // First, so that it is built from the runtime before the runtime moves in.
  quill_nest_app::DataMutex<DirectoryState> directory;
  quill_nest_app::DataMutex<Runtime> runtime;
  std::shared_ptr<WakeChannel> wake;
  quill_nest_app::DataMutex<CloudStatus> status;
  quill_nest_app::DataMutex<std::vector<ConnectedDevice>> devices;
  quill_nest_app::DataMutex<PairingAccess> pairing;
  std::atomic<std::uint32_t> pairing_activity{0};
  std::atomic<bool> stop{false};

  // Test teardown only: the loop ends at its next turn and reports it; the program never stops it.
  std::atomic<bool> closing{false};
  std::shared_future<void> loop_ended;
};

}  // namespace cloud
