/*
 * Keeps the list of connected devices in step with the service through heartbeats.
 * Runtime::directory sends one when due, with the sealed local profile if that is due too, then
 * opens and checks the returned elements, stores a changed list and emits an event. The list lives
 * in CloudState::devices under its own lock, where device_directory reads it for the page, adding
 * the local device and last error from CloudState::directory. Faulty elements are counted in
 * LeftOut and reported on standard error.
 */
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "clipboard_core/sync_records.hpp"
#include "cloud/engine.hpp"
#include "cloud/envelope.hpp"
#include "cloud/transport.hpp"

namespace cloud {
namespace {

using clipboard_core::fail;
using quill_nest_app::Application;
using quill_nest_app::AppState;

constexpr Millis kHeartbeatInterval{1'000};
// The profile goes out far less often than the heartbeat: at these values roughly one heartbeat in
// thirty carries it, and the others send null in its place.
constexpr Millis kProfileInterval{30'000};

WipedString wiped(std::string_view text) { return WipedString(text.data(), text.size()); }

// These four keys are the ones read_element demands when an envelope comes back, so the two have
// to change together.
std::string profile_json(const DeviceProfile& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = p.name;
  out["platform"] = p.platform;
  out["deviceType"] = p.device_type;
  out["systemVersion"] = p.system_version;
  return out.dump();
}

bool known_type(std::string_view type) {
  return type == "laptop" || type == "tablet" || type == "smartphone" || type == "monitor";
}

// One element of a heartbeat's device list, opened and checked.
clipboard_core::Result<ConnectedDevice> read_element(const Runtime& runtime, std::string_view key,
                                                     const WipingJson& element) {
  const WipedString* id = text_member(element, "id");
  if (id == nullptr) return fail("设备标识无效");
  if (!clipboard_core::sync::is_uuid_any_form(std::string_view(id->data(), id->size()))) {
    return fail("设备标识不是有效的 UUID");
  }
  const std::string id_text(id->begin(), id->end());
  const WipingJson* sealed = member(element, "profile");
  // A missing profile leaves an empty envelope text, which open refuses as malformed.
  const WipedString envelope = sealed ? dump_wiping_json(*sealed) : WipedString();
  // The id is part of the additional data, so a profile sealed for one device does not open under
  // another's id.
  auto plain = open(key, std::string_view(envelope.data(), envelope.size()), runtime.aad("device:" + id_text));
  if (!plain) return plain.error();
  auto profile = parse_wiping_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!profile) return profile.error();
  ConnectedDevice device;
  device.id = id_text;
  const std::pair<const char*, std::string*> fields[] = {{"name", &device.name},
                                                         {"platform", &device.platform},
                                                         {"deviceType", &device.device_type},
                                                         {"systemVersion", &device.system_version}};
  for (const auto& [name, into] : fields) {
    const WipedString* value = text_member(*profile, name);
    if (value == nullptr) return fail(std::string("missing field `") + name + "`");
    into->assign(value->begin(), value->end());
  }
  // An empty platform or systemVersion passes, an empty name does not. The limits count bytes, so
  // 256 holds fewer characters outside ASCII.
  if (device.name.empty() || device.name.size() > 256 || device.platform.size() > 32 ||
      !known_type(device.device_type) || device.system_version.size() > 128) {
    return fail("设备资料无效");
  }
  device.is_local = id_text == runtime.secrets.device;
  if (const WipedString* seen = text_member(element, "lastSeen"))
    device.last_seen = std::string(seen->begin(), seen->end());
  // When this is absent, not an integer or above INT64_MAX, the field stays as constructed and the
  // device is still accepted. The bound is tested on the unsigned value because a larger one, such
  // as 2^63, would turn negative as int64_t.
  if (const WipingJson* ends = member(element, "temporaryExpiresAt");
      ends != nullptr && ends->is_number_integer() &&
      (ends->is_number_unsigned() ? ends->get<std::uint64_t>() <= INT64_MAX : true)) {
    device.temporary_expires_at = ends->get<std::int64_t>();
  }
  return device;
}

// The left-out elements of one heartbeat, counted by sentence. Ids and other service texts
// are never logged: a service sending thousands of fresh faulty ids on every heartbeat would
// otherwise fill standard error and whatever remembered them.
class LeftOut {
 public:
  void count(const std::string& sentence) {
    auto it = counts_.find(sentence);
    // One place is kept for kOther: with 7 sentences held, 7 + 1 reaches 8, so a further new
    // sentence is counted under kOther. The map never grows past 8 entries.
    if (it == counts_.end() && counts_.size() + 1 >= kMaxSentences) it = counts_.try_emplace(kOther).first;
    if (it == counts_.end()) it = counts_.emplace(sentence, 0).first;
    ++it->second;
  }
  // One line for each sentence whose count differs from the last heartbeat's; this heartbeat's
  // counts replace the last ones.
  void report(std::map<std::string, std::size_t>& last) {
    for (const auto& [sentence, n] : counts_) {
      auto before = last.find(sentence);
      // A steady fault is logged once: 3 bad elements on each of ten heartbeats give one line, and
      // a change to 4 gives another. A sentence that vanishes is not announced, but it drops out
      // of `last`, so its return is logged again.
      if (before != last.end() && before->second == n) continue;
      std::fprintf(stderr, "cloud device list: left out %zu: %s\n", n, printable(sentence).c_str());
    }
    last = std::move(counts_);
  }

 private:
  // The sentences are the engine's own, but a JSON reader's may quote a key it read.
  static std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      // The backslash is escaped too, so that an escape in the log stands for a real control byte
      // and not for the same characters in the text.
      if (byte < 0x20 || byte == 0x7f || c == '\\') {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        out += escaped;
      } else {
        out += c;
      }
    }
    return out;
  }

  static constexpr std::size_t kMaxSentences = 8;
  static constexpr const char* kOther = "(other reasons)";
  std::map<std::string, std::size_t> counts_;
};

}  // namespace

// Returns success without doing anything when the secrets are not enabled, a stop is requested,
// pairing is active or the heartbeat is not yet due. The error returns further down leave both
// timers as they were, so the next call tries again, sending the profile again if it was due.
clipboard_core::Status Runtime::directory(Application& app, const AppState& state, CloudState& cloud) {
  // 1.
  if (!secrets.enabled || cloud.stop.load() || cloud.pairing_activity.load() > 0 || now() < next_heartbeat) return {};
  // 2.
  if (!secrets.key) return fail("请先设置恢复密钥");
  // 3.
  const bool profile_due = now() >= next_profile;
  WipingJson value = nullptr;
  if (profile_due) {
    const std::string plain = profile_json(profile);
    auto sealed = seal(*secrets.key, std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()),
                       aad("device:" + secrets.device));
    if (!sealed) return sealed.error();
    auto envelope = parse_wiping_json(*sealed);
    if (!envelope) return envelope.error();
    value = WipingJson::object();
    value["envelope"] = std::move(*envelope);
    value["id"] = wiped(secrets.device);
  }
  // 4.
  clipboard_core::Result<WipingJson> reply = fail("");
  if (secrets.temporary) {
    reply = temporary_rpc("devices", "heartbeat", value);
  } else {
    WipingJson body = WipingJson::object();
    body["p_profile"] = std::move(value);
    reply = post_function("clipboard_devices_v2", body, std::string_view("无法更新云端设备列表"));
  }
  if (!reply) return reply.error();
  // 5.
  const WipingJson* list = member(*reply, "devices");
  if (list == nullptr || !list->is_array()) return fail("设备列表无效");
  // 6. An element that fails its checks is left out, so one faulty device cannot freeze the
  // list of every other one.
  std::vector<ConnectedDevice> devices;
  LeftOut left_out;
  for (const WipingJson& element : *list) {
    auto device = read_element(*this, *secrets.key, element);
    if (device) {
      devices.push_back(std::move(*device));
    } else {
      left_out.count(device.message());
    }
  }
  left_out.report(reported_left_out);
  // 7.
  std::stable_sort(devices.begin(), devices.end(), [](const ConnectedDevice& a, const ConnectedDevice& b) {
    if (a.is_local != b.is_local) return a.is_local;
    return a.id < b.id;
  });
  // 8.
  bool changed = false;
  {
    auto held = cloud.devices.lock();
    if (!held) return fail(std::string(quill_nest_app::kCloudTaskFailed));
    if (**held != devices) {
      auto inner = state.inner->lock();
      if (!inner) return fail(std::string(quill_nest_app::kDataLockUnavailable));
      // The store is written before memory: if that fails, `held` keeps the old list and the next
      // heartbeat finds the difference again.
      if (auto stored = (*inner)->store.set_sync_value("devices:" + scoped_owner(), to_json(devices).dump()); !stored) {
        return stored;
      }
      **held = std::move(devices);
      changed = true;
    }
  }
  // Emitted after both locks are released, so a listener that calls device_directory does not wait
  // on a lock held here.
  if (changed) (void)app.emit("connected_devices_changed", nullptr);
  // 9.
  next_heartbeat = now() + kHeartbeatInterval;
  if (profile_due) next_profile = now() + kProfileInterval;
  device_list_error.reset();
  device_list_ok = true;
  status.connected = true;
  return {};
}

// Copies the values out, so whoever reads the result needs neither the runtime nor its lock.
DirectoryState DirectoryState::of(const Runtime& runtime) {
  DirectoryState out;
  ConnectedDevice& local = out.local;
  local.id = runtime.secrets.device;
  local.name = runtime.profile.name;
  local.platform = runtime.profile.platform;
  local.device_type = runtime.profile.device_type;
  local.system_version = runtime.profile.system_version;
  local.is_local = true;
  if (runtime.secrets.temporary) local.temporary_expires_at = runtime.secrets.temporary->expires_at;
  out.error = runtime.device_list_error;
  return out;
}

// Without the runtime lock: the page reads the list every 2 s, also while a heartbeat hangs.
clipboard_core::Result<nlohmann::ordered_json> device_directory(CloudState& cloud) {
  nlohmann::ordered_json devices;
  {
    auto held = cloud.devices.lock();
    if (!held) return fail(std::string(quill_nest_app::kCloudTaskFailed));
    devices = to_json(**held);
  }
  // Taken after the devices lock is released, so the two are not nested here; the list and the
  // local entry may therefore come from different moments.
  auto directory = cloud.directory.lock();
  if (!directory) return fail(std::string(quill_nest_app::kCloudTaskFailed));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["devices"] = std::move(devices);
  out["local"] = to_json((*directory)->local);
  out["error"] = (*directory)->error ? nlohmann::ordered_json(*(*directory)->error) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace cloud
