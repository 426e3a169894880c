#include <pthread.h>

#include <cctype>
#include <cstdio>
#include <thread>

#include "clipboard_core/random.hpp"
#include "cloud/engine.hpp"
#include "cloud/session_file.hpp"
#include "quill_nest_app/cloud.hpp"

namespace cloud {
namespace {

using clipboard_core::fail;
using quill_nest_app::Application;
using quill_nest_app::AppState;

constexpr Millis kTurnWait{500};
// Signed out with nothing timed pending, the loop waits for a wake (sign-in sends one).
constexpr Millis kIdleWait{30'000};
constexpr Millis kPassInterval{500};
constexpr Millis kHeartbeatRetry{10'000};
constexpr Millis kAsyncConnectTimeout{5'000};
constexpr Millis kKeyOnClipboard{60'000};
constexpr int kMaxBackoffExponent = 6;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// Clears the copied recovery key from the clipboard once its minute is up, unless something
// else was copied since (the platform layer checks the change count).
void clear_copied_key(Runtime& runtime) {
  if (!runtime.copied_key || runtime.now() < runtime.copied_key->at + kKeyOnClipboard) return;
  const std::uint32_t sequence = runtime.copied_key->sequence;
  runtime.copied_key.reset();
  if (runtime.engine->platform.clear_clipboard) (void)runtime.engine->platform.clear_clipboard(sequence);
}

struct LoopTimes {
  Instant next_pass;
  int failures = 0;
  // When the back-off's own retry is due. A wake-up runs a pass before it; that pass failing
  // keeps the back-off as it was, so a burst of copies during an outage cannot drive it up.
  Instant backoff_due{};
};

// For one loop turn: its blocking requests end as soon as sync is turned off or the engine
// closes, so that neither "cloud_disable" nor the end waits behind a request that hangs.
class CancelledByStop {
 public:
  CancelledByStop(Runtime& runtime, const CloudState& cloud) : runtime_(runtime) {
    runtime_.cancel_requests = [&cloud] { return cloud.stop.load() || cloud.closing.load(); };
  }
  ~CancelledByStop() { runtime_.cancel_requests = nullptr; }
  CancelledByStop(const CancelledByStop&) = delete;
  CancelledByStop& operator=(const CancelledByStop&) = delete;

 private:
  Runtime& runtime_;
};

// One turn under the runtime lock. True when the next turn should begin at once.
bool turn(Application& app, const AppState& state, CloudState& cloud, Runtime& runtime, LoopTimes& times) {
  bool again = false;
  runtime.expire_temporary(state);
  clear_copied_key(runtime);
  if (runtime.secrets.enabled && cloud.pairing_activity.load() == 0) {
    const bool beat_was_failing = runtime.device_list_error.has_value();
    const bool beat_due = runtime.now() >= runtime.next_heartbeat;
    if (auto beat = runtime.directory(app, state, cloud); !beat) {
      runtime.device_list_ok = false;
      runtime.device_list_error = beat.message();
      runtime.next_heartbeat = runtime.now() + kHeartbeatRetry;
    } else if (beat_due && beat_was_failing && !runtime.device_list_error && times.failures > 0) {
      // The service answers again: the sync pass need not wait out its back-off.
      times.failures = 0;
      times.next_pass = runtime.now();
    }
    if (runtime.now() >= times.next_pass) {
      runtime.status.last_error.reset();
      const SyncPass& pass = runtime.engine->pass;
      const bool history = runtime.status.history_downloading;
      runtime.progress_shown = false;
      clipboard_core::Status result = pass ? pass(runtime, app, state, cloud) : clipboard_core::Status{};
      if (result) {
        // A transfer's progress stays shown between its passes; "已连接" once it has ended.
        const bool unfinished = runtime.upload_progress.has_value() || !runtime.recent.parts.empty();
        if (!(runtime.progress_shown && unfinished)) runtime.status.state = std::string(kConnected);
        times.failures = 0;
        times.next_pass = runtime.now() + kPassInterval;
        // A history download streams: while its batches are full the next pass is due at once.
        if (history && runtime.status.history_downloading) {
          times.next_pass = runtime.now();
          again = true;
        }
      } else if (cloud.pairing_activity.load() > 0) {
        // Cut short by the pairing view: nothing to report, and the pass is due again.
        times.next_pass = runtime.now();
        return true;
      } else {
        runtime.status.state = std::string(kRetrying);
        if (runtime.status.history_downloading) runtime.status.history_error = result.message();
        runtime.status.last_error = result.message();
        runtime.caught_up = false;
        if (times.failures > 0 && runtime.now() < times.backoff_due) {
          // A wake-up's early pass: the back-off's retry stays where it was.
          times.next_pass = times.backoff_due;
        } else {
          times.failures = std::min(times.failures + 1, kMaxBackoffExponent);
          times.next_pass = runtime.now() + Millis(1000LL << times.failures);
          times.backoff_due = times.next_pass;
        }
      }
    }
  }
  update_status(runtime);
  publish(app, runtime);
  return again;
}

void sync_loop(Application& app, std::shared_ptr<AppState> state, std::shared_ptr<CloudState> cloud,
               std::shared_ptr<EngineClock> clock, std::shared_ptr<std::promise<void>> ended) {
  LoopTimes times{clock->now(), 0};
  while (!cloud->closing.load()) {
    try {
      bool again = false;
      bool idle = false;
      if (auto runtime = cloud->runtime.lock()) {
        CancelledByStop cancel(**runtime, *cloud);
        again = turn(app, *state, *cloud, **runtime, times);
        const Runtime& held = **runtime;
        idle =
            !held.secrets.enabled && !held.secrets.temporary && !held.copied_key && cloud->pairing_activity.load() == 0;
      }
      if (again) continue;
      // The wait ends at the next pass time when that comes sooner.
      Instant deadline = clock->now() + (idle ? kIdleWait : kTurnWait);
      if (times.next_pass > clock->now() && times.next_pass < deadline) deadline = times.next_pass;
      if (cloud->wake->wait(deadline)) times.next_pass = clock->now();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "cloud-sync: %s\n", error.what());
      (void)cloud->wake->wait(clock->now() + kTurnWait);
    } catch (...) {
      std::fprintf(stderr, "cloud-sync: unexpected failure\n");
      (void)cloud->wake->wait(clock->now() + kTurnWait);
    }
  }
  // This thread lets go of the device before it reports the end, so that none of it (store,
  // client, clock) is released here after the owner has moved on, perhaps to exit.
  state.reset();
  cloud.reset();
  clock.reset();
  ended->set_value();
}

void copy_public_status(const Runtime& runtime, CloudStatus& into) { into = runtime.status; }

}  // namespace

std::string device_type(std::string_view name) {
  const std::string text = lower(name);
  if (contains_any(text, {"ipad", "tablet", "平板"})) return "tablet";
  if (contains_any(text, {"iphone", "phone", "android", "手机"})) return "smartphone";
  if (contains_any(text, {"macbook", "laptop", "notebook", "thinkpad", "笔记本"})) return "laptop";
  return "monitor";
}

DeviceProfile make_profile(const std::string& device_name, const Platform& platform) {
  DeviceProfile profile;
  profile.name = device_name;
  profile.platform = "Linux";
  profile.device_type = device_type(device_name);
  auto version = platform.system_version ? platform.system_version() : clipboard_core::Result<std::string>(fail(""));
  profile.system_version = version ? *version : "Linux（版本未知）";
  return profile;
}

void update_status(Runtime& runtime) {
  const Secrets& s = runtime.secrets;
  CloudStatus& status = runtime.status;
  status.email = s.owner.empty() ? std::nullopt : std::optional<std::string>(s.email);
  status.enabled = s.enabled;
  status.key_ready = s.key.has_value() && !s.temporary.has_value();
  status.connected = s.enabled && runtime.device_list_ok && !runtime.device_list_error;
  status.temporary_expires_at = s.temporary ? std::optional<std::int64_t>(s.temporary->expires_at) : std::nullopt;
}

void publish(Application& app, Runtime& runtime) {
  auto cloud = app.try_state<CloudState>();
  if (!cloud) return;
  if (auto pairing = cloud->pairing.lock()) {
    PairingAccess fresh = PairingAccess::from_runtime(runtime);
    PairingAccess::retain_token(fresh, **pairing, runtime.now());
    **pairing = std::move(fresh);
  }
  if (auto directory = cloud->directory.lock()) **directory = DirectoryState::of(runtime);
  {
    auto published = cloud->status.lock();
    if (!published || **published == runtime.status) return;
    copy_public_status(runtime, **published);
  }
  (void)app.emit("cloud_status_changed", nullptr);
}

clipboard_core::Status setup(Application& app, const std::filesystem::path& data_dir, const AppState& state,
                             std::shared_ptr<const Engine> engine) {
  Runtime runtime;
  runtime.engine = engine;
  // 1-3.
  runtime.session_path = data_dir / kSessionFileName;
  std::error_code exists_error;
  if (std::filesystem::exists(runtime.session_path, exists_error)) {
    auto session = read_session_file(runtime.session_path, engine->platform.sync_wrapping_key);
    if (!session) return session.error();
    if (session->environment != engine->config.environment) return fail("云端环境不匹配");
    runtime.secrets = std::move(*session);
  } else if (exists_error) {
    return fail(exists_error.message());
  } else {
    runtime.secrets.device = clipboard_core::new_uuid_v4();
    runtime.secrets.environment = engine->config.environment;
  }
  // 4.
  {
    auto inner = state.inner->lock();
    if (!inner) return fail(std::string(quill_nest_app::kDataLockUnavailable));
    const std::string owner = runtime.secrets.enabled ? runtime.scoped_owner() : std::string();
    if (auto set = (*inner)->store.set_sync_value("active_owner", owner); !set) return set;
  }
  // 5. The asynchronous client first; it has no total limit of its own (each part read sets one).
  ClientSettings async_settings;
  async_settings.ca_file = engine->config.ca_file;
  async_settings.connect_timeout = kAsyncConnectTimeout;
  async_settings.total_timeout = Millis(0);
  auto async_client = engine->make_async_client(async_settings);
  if (!async_client) return async_client.error();
  runtime.async_client = std::move(*async_client);
  ClientSettings settings;
  settings.ca_file = engine->config.ca_file;
  settings.connect_timeout = engine->config.timeouts.connect;
  settings.total_timeout = engine->config.timeouts.total;
  auto client = engine->make_client(settings);
  if (!client) return client.error();
  runtime.client = std::move(*client);
  // 6-9.
  const Instant now = runtime.now();
  runtime.protected_backfill_due = now;
  runtime.profile = make_profile(state.device_name, engine->platform);
  runtime.next_heartbeat = now;
  runtime.next_profile = now;
  // 10.
  update_status(runtime);
  CloudStatus published = runtime.status;
  auto wake = std::make_shared<WakeChannel>(engine->config.clock);
  // 11.
  std::vector<ConnectedDevice> devices;
  {
    auto inner = state.inner->lock();
    if (!inner) return fail(std::string(quill_nest_app::kDataLockUnavailable));
    auto stored = (*inner)->store.sync_value("devices:" + runtime.scoped_owner());
    if (!stored) return stored.error();
    if (*stored) {
      if (auto list = parse_device_list(**stored)) devices = std::move(*list);
    }
  }
  // 12-13.
  PairingAccess pairing = PairingAccess::from_runtime(runtime);
  auto cloud = std::make_shared<CloudState>(std::move(runtime), std::move(published), std::move(devices),
                                            std::move(pairing), wake);
  auto state_copy = std::make_shared<AppState>(state);
  auto ended = std::make_shared<std::promise<void>>();
  cloud->loop_ended = ended->get_future().share();
  // 14, then 13: a thread that cannot start leaves nothing registered.
  try {
    std::thread thread([&app, state_copy, cloud, clock = engine->config.clock, ended]() mutable {
      sync_loop(app, std::move(state_copy), std::move(cloud), std::move(clock), std::move(ended));
    });
    pthread_setname_np(thread.native_handle(), "cloud-sync");
    thread.detach();
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
  if (!app.manage(cloud)) {
    stop_loop(*cloud);
    return fail("云端组件已启动");
  }
  std::weak_ptr<CloudState> weak = cloud;
  app.manage(std::make_shared<CloudHook>(CloudHook{[wake] { wake->send(); },
                                                   [weak] {
                                                     if (auto held = weak.lock()) {
                                                       held->pairing_activity.store(0);
                                                       held->wake->send();
                                                     }
                                                   }}));
  return {};
}

SyncPass real_sync_pass() {
  return [](Runtime& runtime, Application& app, const AppState& state, CloudState& cloud) {
    return runtime.sync(app, state, cloud);
  };
}

std::shared_ptr<Engine> program_engine(Config config, Platform platform) {
  auto engine = std::make_shared<Engine>();
  engine->config = std::move(config);
  engine->platform = std::move(platform);
  engine->pass = real_sync_pass();
  return engine;
}

SetupFunction program_setup(Platform platform) {
  return [platform = std::move(platform)](Application& app, const std::filesystem::path& dir,
                                          const AppState& state) -> clipboard_core::Status {
    auto config = runtime_config();
    if (!config) return config.error();
    return setup(app, dir, state, program_engine(std::move(*config), platform));
  };
}

void stop_loop(CloudState& cloud) {
  cloud.closing.store(true);
  cloud.wake->send();
  if (cloud.loop_ended.valid()) cloud.loop_ended.wait();
}

}  // namespace cloud
