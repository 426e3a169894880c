/*
 * Moves clipboard content and its change count between the pasteboard and the program, as JSON
 * requests with binary data in base64. SEQUENCE is the shared state: the monitor's callback,
 * refreshes and successful writes advance it, and the callback also passes each count to the
 * listener's channel. A read goes from JSON to a WireSnapshot, then is decoded and measured into a
 * Snapshot; a write takes the stored formats apart again. start_monitor comes first, as it sets
 * the count that later ones are compared with.
 */
#include "platform/clipboard.hpp"

#include <nlohmann/json.hpp>

#include "clipboard_core/base64.hpp"
#include "clipboard_core/strict_json.hpp"
#include "platform/bridge_client.hpp"
#include "platform/html_format.hpp"
#include "qn_platform/qn_mac.h"

namespace platform {

std::atomic<std::uint32_t> SEQUENCE{0};
std::atomic<bool> OVERFLOW{false};

namespace {

using clipboard_core::fail;
using clipboard_core::Result;
using nlohmann::json;

// Set once by start_listener, then only read; it lives as long as the process.
std::atomic<ChangeSender*> notifications{nullptr};

// A late store of an older count must not overwrite a newer one.
void advance_sequence(std::uint32_t sequence) {
  // The sign of the wrapping difference tells newer from older across the overflow: from
  // 0xFFFFFFFF to 2 it is 3 and the store goes ahead, from 2 to 0xFFFFFFFF it is -3 and nothing is
  // stored. A failed exchange reloads current, so the test runs again against what another thread
  // stored.
  std::uint32_t current = SEQUENCE.load();
  while (static_cast<std::int32_t>(sequence - current) > 0 && !SEQUENCE.compare_exchange_weak(current, sequence)) {
  }
}

struct WireSnapshot {
  std::uint32_t sequence = 0;
  std::string text;
  std::map<std::string, std::string> formats;
  std::optional<std::string> png;
  std::string source;
  std::string source_id;
};

// Takes the strings out of `value` (they can be images).
bool read_wire(json& value, WireSnapshot& out) {
  if (!value.is_object()) return false;
  auto text_field = [&](const char* key, std::string& field) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return false;
    field = std::move(it->get_ref<std::string&>());
    return true;
  };
  auto sequence = value.find("sequence");
  if (sequence == value.end() || !clipboard_core::read_value(*sequence, "sequence", out.sequence)) return false;
  if (!text_field("text", out.text) || !text_field("source", out.source) || !text_field("source_id", out.source_id)) {
    return false;
  }
  auto formats = value.find("formats");
  if (formats == value.end() || !formats->is_object()) return false;
  for (auto& [key, encoded] : formats->items()) {
    if (!encoded.is_string()) return false;
    out.formats.emplace(key, std::move(encoded.get_ref<std::string&>()));
  }
  // A missing png and a null one both mean no image; another non-string makes the reply malformed.
  if (auto png = value.find("png"); png != value.end() && !png->is_null()) {
    if (!png->is_string()) return false;
    out.png = std::move(png->get_ref<std::string&>());
  }
  return true;
}

void put_base64(json& object, const char* key, const Bytes& bytes) {
  object[key] = clipboard_core::base64_encode(bytes);
}

}  // namespace

std::uint32_t start_monitor() {
  const std::uint32_t sequence = qn_mac_start(&clipboard_changed);
  // A plain store, because the first count may lie more than half the range above the initial 0:
  // 0x90000000 minus 0 is negative as a signed value, and advance_sequence would refuse it.
  SEQUENCE.store(sequence);
  return sequence;
}

void clipboard_changed(std::uint32_t sequence) {
  advance_sequence(sequence);
  ChangeSender* sender = notifications.load(std::memory_order_acquire);
  // Until start_listener has run, a change only moves SEQUENCE and no notification is kept.
  if (sender == nullptr) return;
  if (sender->try_send(sequence) == SendResult::full) OVERFLOW.store(true, std::memory_order_relaxed);
}

Result<ChangeReceiver> start_listener() {
  auto [sender, receiver] = change_channel(kChangeChannelCapacity);
  auto* held = new ChangeSender(std::move(sender));
  ChangeSender* expected = nullptr;
  // Only one caller can replace the null pointer, and the release half makes the finished sender
  // visible to the acquiring load in clipboard_changed. A later caller's channel is dropped at
  // both ends.
  if (!notifications.compare_exchange_strong(expected, held, std::memory_order_acq_rel)) {
    delete held;
    return fail(kListenerStarted);
  }
  return std::move(receiver);
}

std::uint32_t current_sequence() {
  const std::int64_t fresh = qn_mac_sequence_if_main();
  if (fresh >= 0) advance_sequence(static_cast<std::uint32_t>(fresh));
  return SEQUENCE.load();
}

Result<std::uint32_t> refresh_sequence() {
  Result<std::uint32_t> sequence = call<std::uint32_t>({{"operation", "sequence"}});
  if (sequence) advance_sequence(*sequence);
  return sequence;
}

Result<std::optional<Snapshot>> read_content(std::uint32_t sequence) {
  using Answer = std::optional<Snapshot>;
  Result<json> value = detail::exchange({{"operation", "read"}, {"sequence", sequence}});
  if (!value) return value.error();
  if (value->is_null()) return Answer{};
  WireSnapshot wire;
  const bool readable = read_wire(*value, wire);
  detail::wipe(*value);
  if (!readable) return fail(kMalformedReply);
  if (wire.sequence != sequence) return Answer{};
  if (wire.text.size() > kMaxTextBytes) return fail(kTextTooLarge);

  Snapshot snapshot;
  snapshot.sequence = sequence;
  for (const auto& [key, encoded] : wire.formats) {
    // Decoded and measured before the key is looked at, so bad base64 or an oversized value under
    // an ignored key still fails the whole read.
    auto bytes = clipboard_core::base64_decode(encoded);
    if (!bytes) return bytes.error();
    if (bytes->size() > kMaxRichBytes) return fail(kRichTooLarge);
    if (key == "text/rtf") {
      snapshot.formats.insert_or_assign(kRtfFormat, std::move(*bytes));
    } else if (key == "text/html") {
      snapshot.formats.insert_or_assign(kHtmlFormat, html_format(*bytes));
    }
  }
  if (wire.png) {
    auto bytes = clipboard_core::base64_decode(*wire.png);
    if (!bytes) return bytes.error();
    if (bytes->size() > kMaxImageBytes) return fail(kReadImageTooLarge);
    snapshot.png = std::move(*bytes);
  }
  snapshot.text = std::move(wire.text);
  snapshot.source = std::move(wire.source);
  snapshot.source_id = std::move(wire.source_id);
  return Answer{std::move(snapshot)};
}

Result<std::uint32_t> write_content(const std::string& text, const std::map<std::string, Bytes>& formats,
                                    const std::optional<Bytes>& png) {
  if (text.size() > kMaxTextBytes) return fail(kTextTooLarge);
  if (png && png->size() > kMaxImageBytes) return fail(kWriteImageTooLarge);

  // A format that is empty or too large is left out and the write goes on, unlike text or an image
  // over its limit.
  auto usable = [](const Bytes& bytes) { return !bytes.empty() && bytes.size() <= kMaxRichBytes; };
  json wire = json::object();
  if (auto rtf = formats.find(kRtfFormat); rtf != formats.end()) {
    Bytes bytes = rtf->second;
    if (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
    if (usable(bytes)) put_base64(wire, "text/rtf", bytes);
  }
  if (auto html = formats.find(kHtmlFormat); html != formats.end()) {
    // Measured without the header: HTML of 4,194,304 bytes can be stored as 4,194,409 and still
    // fits here once the header is off.
    if (auto bytes = html_for_pasteboard(html->second); bytes && usable(*bytes)) put_base64(wire, "text/html", *bytes);
  }
  if (auto marker = formats.find(kEventMarkerFormat); marker != formats.end() && usable(marker->second)) {
    put_base64(wire, kEventMarkerFormat, marker->second);
  }
  if (auto hint = formats.find(kPasswordHintFormat); hint != formats.end() && usable(hint->second)) {
    put_base64(wire, kPasswordHintFormat, hint->second);
  }

  json request = {{"operation", "write"}, {"text", text}, {"formats", std::move(wire)}, {"png", nullptr}};
  if (png) put_base64(request, "png", *png);
  Result<std::uint32_t> sequence = call<std::uint32_t>(request);
  // The request holds its own copies of the text and the encoded data, so they are zero-filled
  // whatever the call answered.
  detail::wipe(request);
  if (sequence) advance_sequence(*sequence);
  return sequence;
}

clipboard_core::Status clear_content(std::uint32_t sequence) {
  // The answered bool is dropped: success means the request was answered, not that the clipboard
  // was emptied.
  auto cleared = call<bool>({{"operation", "clear"}, {"sequence", sequence}});
  if (!cleared) return cleared.error();
  return {};
}

}  // namespace platform
