// Capture origins: where and when a content was first captured. Every part of an upload
// carries the remembered (or this device's) origin sealed under the upload digest; a pull
// brings the account's origins back, each checked against the digest it arrived under.
#include <span>

#include "clipboard_core/content_token.hpp"
#include "cloud/envelope.hpp"
#include "cloud/recovery_key.hpp"
#include "cloud/sync_pass.hpp"
#include "cloud/transport.hpp"

namespace cloud {

using clipboard_core::fail;
using clipboard_core::sync::CaptureOrigin;

namespace {

// Byte limits apply_origins sets on an origin's text fields; the last one covers both source and
// source_id.
constexpr std::size_t kMaxFingerprintBytes = 128;
constexpr std::size_t kMaxDeviceBytes = 256;
constexpr std::size_t kMaxSourceBytes = 4'096;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view view(const WipedString& text) { return {text.data(), text.size()}; }

}  // namespace

// Builds the members origin, originAt and originDevice for an upload. An origin remembered for the
// fingerprint wins over the item's own fields, so sending a content again from here does not
// replace where it was first captured. An empty object means the upload goes without an origin.
clipboard_core::Result<WipingJson> Runtime::origin_upload(const quill_nest_app::AppState& state,
                                                          const clipboard_core::sync::CapturePayload& payload,
                                                          const std::string& digest) {
  const std::string scope = scoped_owner();
  const auto& item = payload.item;
  auto remembered = sync_pass::with_store(state, [&](clipboard_store::Store& store) {
    return store.sync_value("origin:" + scope + ":" + item.fingerprint);
  });
  if (!remembered) return remembered.error();
  CaptureOrigin origin;
  // A remembered value that does not parse fails the upload; falling back to this device's fields
  // would publish a different origin for the same content.
  if (*remembered) {
    auto parsed = clipboard_core::sync::parse_capture_origin(**remembered);
    if (!parsed) return parsed.error();
    origin = std::move(*parsed);
  } else {
    origin.fingerprint = item.fingerprint;
    origin.captured_at = item.created_at;
    origin.device_id = secrets.device;
    origin.device = item.device;
    origin.source = item.source;
    origin.source_id = item.source_id;
  }
  // A temporary connection never re-uploads another device's origin.
  if (secrets.temporary && origin.device_id != secrets.device) return WipingJson::object();
  if (!secrets.key) return fail("请先设置恢复密钥");
  const std::string text = clipboard_core::write_json(origin);
  // The digest is part of the associated data, so this envelope opens only for the digest it was
  // made for; apply_origins rebuilds the same string.
  auto sealed = seal(*secrets.key, bytes_of(text), aad("origin:" + digest));
  if (!sealed) return sealed.error();
  auto envelope = parse_wiping_json(*sealed);
  if (!envelope) return envelope.error();
  WipingJson members = WipingJson::object();
  members["origin"] = std::move(*envelope);
  // Sent in clear beside the envelope; apply_origins compares the clear time and device of each
  // entry with the sealed ones.
  members["originAt"] = origin.captured_at;
  members["originDevice"] = WipedString(origin.device_id.data(), origin.device_id.size());
  return members;
}

// Opens, checks and stores each origin of a pull reply, then moves the origin cursor. origin_after
// is the cursor the request was sent with. The cursor comes last, so a failing entry leaves it
// where it was and the next pull asks from there again.
clipboard_core::Status Runtime::apply_origins(const quill_nest_app::AppState& state, const WipingJson& reply,
                                              std::string_view origin_after) {
  if (!secrets.key) return fail("请先设置恢复密钥");
  const WipingJson* origins = member(reply, "origins");
  // Without an origins array this is a success with nothing stored, and originThrough is not
  // looked at.
  if (origins == nullptr || !origins->is_array()) return {};
  const std::string scope = scoped_owner();
  auto key = key_bytes(*secrets.key);
  if (!key) return key.error();
  for (const WipingJson& entry : *origins) {
    const WipedString* digest = text_member(entry, "digest");
    if (digest == nullptr) return fail("来源标识缺失");
    const WipingJson* envelope = member(entry, "envelope");
    const WipedString sealed = dump_wiping_json(envelope != nullptr ? *envelope : WipingJson());
    auto plain = open(*secrets.key, view(sealed), aad("origin:" + std::string(view(*digest))));
    if (!plain) return plain.error();
    auto origin =
        clipboard_core::sync::parse_capture_origin(std::span<const std::uint8_t>(plain->data(), plain->size()));
    if (!origin) return origin.error();
    const WipingJson* at = member(entry, "capturedAt");
    const WipedString* device = text_member(entry, "device");
    // nlohmann keeps a parsed non-negative number as unsigned, so both kinds are compared in their
    // own type; captured_at >= 1 is tested first, which makes the cast to unsigned lossless. The
    // last test recomputes the digest from environment, owner and fingerprint, tying the
    // fingerprint inside to the digest outside.
    const bool valid =
        origin->version == 1 && origin->captured_at >= 1 && at != nullptr && at->is_number_integer() &&
        ((at->is_number_unsigned() && at->get<std::uint64_t>() == static_cast<std::uint64_t>(origin->captured_at)) ||
         (!at->is_number_unsigned() && at->get<std::int64_t>() == origin->captured_at)) &&
        device != nullptr && view(*device) == origin->device_id && origin->fingerprint.size() <= kMaxFingerprintBytes &&
        origin->device.size() <= kMaxDeviceBytes && origin->source.size() <= kMaxSourceBytes &&
        origin->source_id.size() <= kMaxSourceBytes &&
        clipboard_core::sync::content_token(key->bytes(), config().environment, secrets.owner, origin->fingerprint) ==
            view(*digest);
    if (!valid) return fail("来源信息校验失败");
    if (auto uuid = sync_pass::check_uuid(origin->device_id); !uuid) return uuid;
    auto applied = sync_pass::with_store(
        state, [&](clipboard_store::Store& store) { return store.apply_capture_origin(scope, *origin); });
    if (!applied) return applied;
  }
  if (const WipedString* through = text_member(reply, "originThrough")) {
    auto value = sync_pass::parse_u64(view(*through));
    if (!value) return value.error();
    // The service's origin cursor moves only with the origins it hands out: a reply without
    // any that claims a later cursor would make this device skip origins it never saw.
    if (origins->empty()) {
      // With origin_after "40" and no origins, an originThrough of 40 or less passes and 41 fails.
      auto asked = sync_pass::parse_u64(origin_after);
      if (!asked) return asked.error();
      if (*value > *asked) return fail(std::string(kInvalidReply));
    }
    // Stored by numeric maximum, so an older answer cannot move it back.
    auto stored = sync_pass::with_store(state, [&](clipboard_store::Store& store) {
      return store.advance_origin_cursor(scope, std::to_string(*value));
    });
    if (!stored) return stored;
  }
  return {};
}

}  // namespace cloud
