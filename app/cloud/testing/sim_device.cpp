/*
 * Assembles a whole device from a real store, an application state, a fake platform and the sync
 * engine, and gives tests short calls to drive it and look inside. The constructor registers
 * AppState and fills the engine's hooks; start() then hands the engine to setup, and has to come
 * before the methods that use CloudState unchecked, such as scope(). Commands go through the
 * dispatcher, while local copies go straight to the store and then wake the engine. Results are
 * read back from the store, the fake system or the recorded lists, under the mutex that guards
 * each.
 */
#include "sim_device.hpp"

#include <algorithm>
#include <random>
#include <thread>

#include "media/normalize.hpp"
#include "media/png.hpp"

#include "quill_nest_app/cloud.hpp"

namespace cloud::testing {
namespace {

using clipboard_core::fail;

// Gives the same bytes on each call, 17 up to 48, so the store one device wrote opens again in the
// device that restart() builds on the same directory.
platform_services::Key32 database_key() {
  platform_services::Key32 key;
  for (std::size_t i = 0; i < 32; ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(i + 17);
  return key;
}

}  // namespace

// The condition is tested before the deadline, so it runs at least once even with a zero limit,
// and once more after the last sleep. A slow `ready` is not interrupted, so the wait can outlast
// `limit`.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

clipboard_core::Status SimApplication::emit(std::string_view event, const nlohmann::json& payload) {
  if (event == "cloud_status_changed") {
    if (auto cloud = try_state<CloudState>()) {
      std::string state;
      // The status lock ends with this statement, before states_mutex_ is taken, so the two are
      // not held together. If the lock fails, `state` stays empty and nothing is recorded.
      if (auto published = cloud->status.lock()) state = (*published)->state;
      std::lock_guard lock(states_mutex_);
      if (!state.empty() && (states_.empty() || states_.back() != state)) states_.push_back(std::move(state));
    }
  }
  return FakeApplication::emit(event, payload);
}

std::vector<std::string> SimApplication::states() const {
  std::lock_guard lock(states_mutex_);
  return states_;
}

SimDevice::SimDevice(std::string device_name) : SimDevice(std::move(device_name), std::make_shared<TempDir>()) {}

// Members are built in the order the class declares them: dir before app, which needs its path,
// and app and pool before dispatcher, which is given both.
SimDevice::SimDevice(std::string device_name, std::shared_ptr<TempDir> data)
    : name(std::move(device_name)), dir(std::move(data)), app(dir->path()), dispatcher(app, pool) {
  auto store = clipboard_store::Store::open((dir->path() / "history.sqlite3").string(), database_key().bytes());
  if (!store) throw std::runtime_error(store.message());
  quill_nest_app::Inner inner(std::move(*store), clipboard_core::Settings::defaults());
  inner.settings.auto_receive_clipboard = true;
  state = std::make_shared<quill_nest_app::AppState>(std::move(inner), name);
  app.manage(state);
  engine->config = service_config();
  // The program's time-outs: on a busy machine (a sanitizer build, CI) a 512 KiB part can take
  // longer than the control tests' 3 s and would be sent twice. A test of a lost reply shortens them.
  engine->config.timeouts = Timeouts{};
  engine->platform = system.platform();
  // Only counts the wakes. The lambda shares ownership of the counter, so it does not depend on
  // the device's lifetime.
  engine->platform.wake_ocr = [wakes = ocr_wakes] { ++*wakes; };
  // Wraps the real pass and returns its result unchanged. The mutex is taken only once the pass is
  // over, so sentences() does not wait for a running pass.
  engine->pass = [pass = real_sync_pass(), seen = seen](Runtime& runtime, quill_nest_app::Application& app,
                                                        const quill_nest_app::AppState& state, CloudState& cloud) {
    auto result = pass(runtime, app, state, cloud);
    std::lock_guard lock(seen->mutex);
    if (!result) seen->seen.push_back(result.message());
    else if (runtime.status.last_error) seen->seen.push_back(*runtime.status.last_error);
    return result;
  };
  install_commands(dispatcher);
}

SimDevice::~SimDevice() {
  // Members are destroyed after this body, so the loop is stopped while the app, state and fake
  // system it works with still exist.
  if (auto cloud = app.try_state<CloudState>()) stop_loop(*cloud);
}

std::unique_ptr<SimDevice> SimDevice::restart(std::unique_ptr<SimDevice> old) {
  const std::string name = old->name;
  // Sharing ownership keeps the TempDir alive when `old` goes; otherwise its last owner would
  // vanish with the old device.
  std::shared_ptr<TempDir> data = old->dir;
  std::optional<Key32> key;
  {
    std::lock_guard lock(old->system.mutex);
    key = old->system.wrapping_key;
  }
  // The old device's loop has to be stopped before the new constructor opens the same
  // history.sqlite3.
  old.reset();
  std::unique_ptr<SimDevice> again(new SimDevice(name, std::move(data)));
  std::lock_guard lock(again->system.mutex);
  // Set before the caller can reach start(), so setup already finds the old device's key.
  again->system.wrapping_key = key;
  return again;
}

clipboard_core::Status SimDevice::start() { return setup(app, dir->path(), *state, engine); }

clipboard_core::Status SimDevice::sign_in(ControlApi& control, const std::string& email) {
  auto sent = call("cloud_send_code", {{"email", email}});
  if (sent.is_error()) return fail(sent.text());
  auto login = call("cloud_login", {{"email", email}, {"code", control.otp(email)}});
  if (login.is_error()) return fail(login.text());
  return {};
}

clipboard_core::Result<std::string> SimDevice::enable(const std::string& key) {
  nlohmann::json args = nlohmann::json::object();
  // An empty key is left out of the arguments altogether, not sent as an empty string.
  if (!key.empty()) args["recoveryKey"] = key;
  auto answer = call("cloud_enable", args);
  if (answer.is_error()) return fail(answer.text());
  // The key is asked for separately, so the caller also learns one that was newly made. The answer
  // is JSON text, hence the parse below.
  auto held = call("cloud_recovery_key");
  if (held.is_error()) return fail(held.text());
  return nlohmann::json::parse(held.text()).get<std::string>();
}

quill_nest_app::Answer SimDevice::call(std::string_view command, const nlohmann::json& args) {
  return dispatcher.call(command, args);
}

clipboard_core::Result<clipboard_core::ClipboardItem> SimDevice::copy_text(const std::string& text) {
  return copy(clipboard_core::ClipboardItem::from_text(text, "编辑器", "editor", name));
}

clipboard_core::Result<clipboard_core::ClipboardItem> SimDevice::copy(clipboard_core::ClipboardItem item) {
  {
    auto inner = state->inner->lock();
    if (!inner) return fail("数据锁不可用");
    if (auto stored = (*inner)->store.capture(item); !stored) return stored.error();
  }
  // The block above has ended, so the data mutex is free again when the engine is woken.
  cloud::wake(app);
  return item;
}

clipboard_core::ClipboardItem SimDevice::noise_image(std::uint32_t width, std::uint32_t height, unsigned seed,
                                                     const std::string& device) {
  media::RgbaImage image;
  image.width = width;
  image.height = height;
  // Widened before multiplying: in 32 bits, 40000 * 40000 * 4 = 6400000000 would wrap.
  image.pixels.resize(std::size_t{width} * height * 4);
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    // Bytes 3, 7, 11 and so on are alpha and take no random number. The same seed and size give
    // the same pixels.
    image.pixels[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(random());
  }
  auto png = media::png(image);
  if (!png) throw std::runtime_error(png.message());
  auto payload = media::normalize(*png);
  if (!payload) throw std::runtime_error(payload.message());
  return clipboard_core::ClipboardItem::from_image(std::move(*payload), "画图", "paint", device);
}

// A failed read also gives nullopt here, where records() throws.
std::optional<clipboard_core::ClipboardItem> SimDevice::record(const std::string& id) {
  auto inner = state->inner->lock();
  auto item = (*inner)->store.get(id);
  if (!item) return std::nullopt;
  return *item;
}

std::optional<clipboard_core::ClipboardItem> SimDevice::record_with_fingerprint(const std::string& fingerprint) {
  for (auto& item : records()) {
    if (item.fingerprint == fingerprint) return item;
  }
  return std::nullopt;
}

std::vector<clipboard_core::ClipboardItem> SimDevice::records() {
  std::vector<clipboard_core::ClipboardItem> all;
  clipboard_core::HistoryQuery query;
  query.limit = 500;
  auto inner = state->inner->lock();
  // The data mutex is held over all pages, so no other holder can change the history between two
  // queries.
  while (true) {
    auto page = (*inner)->store.query(query);
    if (!page) throw std::runtime_error(page.message());
    for (auto& item : page->items) all.push_back(std::move(item));
    if (!page->next_cursor) break;
    query.before = page->next_cursor;
  }
  return all;
}

std::string SimDevice::pasted_text() {
  std::lock_guard lock(system.mutex);
  return system.clipboard_text;
}

std::optional<std::string> SimDevice::pasted_format(const std::string& format) {
  std::lock_guard lock(system.mutex);
  auto found = system.clipboard_formats.find(format);
  if (found == system.clipboard_formats.end()) return std::nullopt;
  return std::string(found->second.begin(), found->second.end());
}

std::size_t SimDevice::pasteboard_writes() {
  std::lock_guard lock(system.mutex);
  // A change count of 1 reads as no writes, a count of 4 as three.
  return system.change_count - 1;
}

nlohmann::json SimDevice::status() { return nlohmann::json::parse(call("cloud_status").text()); }

std::optional<std::string> SimDevice::sync_value(const std::string& key) {
  auto inner = state->inner->lock();
  auto value = (*inner)->store.sync_value(key);
  if (!value) throw std::runtime_error(value.message());
  return *value;
}

std::vector<std::string> SimDevice::sentences() {
  std::lock_guard lock(seen->mutex);
  return seen->seen;
}

// The whole sentence must match, and one recorded by an earlier pass still counts.
bool SimDevice::saw(const std::string& sentence) {
  auto all = sentences();
  return std::find(all.begin(), all.end(), sentence) != all.end();
}

std::vector<std::string> SimDevice::states() { return app.states(); }

bool SimDevice::outbox_empty() {
  // The runtime lock comes before the data mutex, never inside it.
  const std::string owner = scope();
  auto inner = state->inner->lock();
  auto row = (*inner)->store.sync_pending_id(owner);
  if (!row) throw std::runtime_error(row.message());
  // The outer result tells whether the read worked, the inner optional whether anything is
  // pending.
  return !row->has_value();
}

std::string SimDevice::device_id() {
  auto cloud = app.try_state<CloudState>();
  auto runtime = cloud->runtime.lock();
  return (*runtime)->secrets.device;
}

CloudState& SimDevice::cloud() { return *app.try_state<CloudState>(); }

std::string SimDevice::scope() {
  auto cloud = app.try_state<CloudState>();
  auto runtime = cloud->runtime.lock();
  return (*runtime)->scoped_owner();
}

// `body` must not call records(), copy() or other methods that take the data mutex again.
void SimDevice::with_store(const std::function<void(clipboard_store::Store&)>& body) {
  auto inner = state->inner->lock();
  body((*inner)->store);
}

}  // namespace cloud::testing
