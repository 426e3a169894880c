// The upload half of a pass: the oldest waiting capture is sealed once, cut into parts and sent
// one part per pass, so a large item never holds the loop for long; the last part (or the
// service's duplicate or deleted answer) finishes it and the outbox row goes.
#include <span>

#include "clipboard_core/content_token.hpp"
#include "cloud/engine.hpp"
#include "cloud/envelope.hpp"
#include "cloud/recovery_key.hpp"
#include "cloud/sync_pass.hpp"
#include "cloud/transport.hpp"

namespace cloud::sync_pass {
namespace {

using clipboard_core::fail;
using clipboard_core::Result;
using clipboard_core::Status;

WipedString wiped(std::string_view text) { return WipedString(text.data(), text.size()); }

bool is_true(const WipingJson& reply, std::string_view key) {
  const WipingJson* value = member(reply, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The part the waiting upload continues with (any progress kept is that row's); `count` or more
// means every part was accepted.
std::uint64_t start_index(const Runtime& runtime, std::size_t count) {
  if (!runtime.upload_progress) return 0;
  const std::uint64_t next = runtime.upload_progress->next_part;
  return next >= count ? count : next;
}

// What the later parts of an upload describe: the payload without the contents they carry.
clipboard_core::sync::CapturePayload described(const clipboard_core::sync::CapturePayload& payload) {
  clipboard_core::sync::CapturePayload kept;
  kept.version = payload.version;
  kept.history_only = payload.history_only;
  kept.item = payload.item;
  kept.item.text.clear();
  kept.item.formats.clear();
  kept.item.image_payload.reset();
  kept.item.ocr.reset();
  kept.item.original_text.reset();
  return kept;
}

}  // namespace

Status upload(Runtime& runtime, quill_nest_app::Application& app, const quill_nest_app::AppState& state,
              CloudState& cloud, Handover& handover) {
  const std::string& scope = handover.scope;
  auto next_id = with_store(state, [&](clipboard_store::Store& store) { return store.sync_pending_id(scope); });
  if (!next_id) return next_id.error();
  if (!*next_id) return {};
  std::string row_id = std::move(**next_id);
  // A large upload goes on from what its first part kept: its payload is read and parsed once.
  if (runtime.upload_progress && runtime.upload_progress->key != scope + ":" + row_id) runtime.upload_progress.reset();
  std::optional<clipboard_core::sync::CapturePayload> read_payload;
  std::optional<clipboard_store::SyncPending> row;
  if (!runtime.upload_progress) {
    auto pending = with_store(state, [&](clipboard_store::Store& store) { return store.sync_pending(scope); });
    if (!pending) return pending.error();
    if (!*pending) return {};
    row = std::move(**pending);
    row_id = row->id;
    auto parsed = clipboard_core::sync::parse_capture_payload(row->payload);
    if (!parsed) return parsed.error();
    read_payload = std::move(*parsed);
  }
  const clipboard_core::sync::CapturePayload& payload =
      read_payload ? *read_payload : runtime.upload_progress->described;
  // Copies: the progress that may hold the payload ends with the last part.
  const std::string fingerprint = payload.item.fingerprint;
  const bool history_only = payload.history_only;
  // The capture goes only after its favourite and group state.
  if (!runtime.secrets.temporary) {
    auto waits =
        with_store(state, [&](clipboard_store::Store& store) { return store.shared_wait_capture(scope, fingerprint); });
    if (!waits) return waits.error();
    if (*waits) return {};
  }
  const std::string_view key_text = *runtime.secrets.key;
  std::string digest;
  {
    auto key = key_bytes(key_text);
    if (!key) return key.error();
    digest = clipboard_core::sync::content_token(key->bytes(), runtime.config().environment, runtime.secrets.owner,
                                                 fingerprint);
  }
  if (row && !row->envelope) {
    if (auto fits = check_payload_size(row->payload.size()); !fits) return fits;
    auto sealed = seal(key_text, bytes_of(row->payload), runtime.aad(row->id));
    if (!sealed) return sealed.error();
    auto stored = with_store(state, [&](clipboard_store::Store& store) { return store.sync_seal(row->id, *sealed); });
    if (!stored) return stored;
    row->envelope = std::move(*sealed);
  }
  const std::string& envelope = row ? *row->envelope : runtime.upload_progress->envelope;
  auto origin = runtime.origin_upload(state, payload, digest);
  if (!origin) return origin.error();
  auto parts = cut_parts(envelope);
  if (!parts) return parts.error();
  const std::size_t count = parts->size();
  const std::uint64_t index = start_index(runtime, count);

  WipingJson last = WipingJson::object();
  if (index < count) {
    runtime.status.state = "正在上传 " + std::to_string(index + 1) + "/" + std::to_string(count);
    runtime.progress_shown = true;
    publish(app, runtime);
    if (stopped(cloud)) return fail(std::string(kStopped));
    WipingJson body = WipingJson::object();
    body["data"] = wiped((*parts)[index]);
    body["device"] = wiped(runtime.secrets.device);
    body["digest"] = wiped(digest);
    body["historyOnly"] = history_only;
    body["id"] = wiped(row_id);
    for (auto& [name, value] : origin->items()) body[name] = value;
    body["part"] = index;
    body["parts"] = count;
    auto reply = runtime.rpc(count == 1 ? "publish" : "stage", body);
    if (!reply) return reply.error();
    // The part is sent again later: the progress has not moved.
    if (stopped(cloud)) return fail(std::string(kStopped));
    if (index + 1 < count && !is_true(*reply, "duplicate") && !is_true(*reply, "deleted")) {
      if (runtime.upload_progress) {
        runtime.upload_progress->next_part = index + 1;
      } else {
        runtime.upload_progress =
            UploadProgress{scope + ":" + row_id, index + 1, std::move(*row->envelope), described(payload)};
      }
      return {};
    }
    runtime.upload_progress.reset();
    last = std::move(*reply);
  } else {
    runtime.upload_progress.reset();
  }

  if (count >= 2 && !is_true(last, "deleted") && !is_true(last, "duplicate")) {
    WipingJson body = WipingJson::object();
    body["id"] = wiped(row_id);
    body["digest"] = wiped(digest);
    body["historyOnly"] = history_only;
    auto reply = runtime.rpc("commit", body);
    if (!reply) return reply.error();
    last = std::move(*reply);
  }
  const WipingJson* duplicate = member(last, "duplicate");
  if (is_true(last, "duplicate")) {
    const WipedString* event = text_member(last, "event");
    if (event == nullptr) return fail("云端原事件无效");
    handover.memo = DuplicateMemo{std::string(event->begin(), event->end()), fingerprint};
    WipingJson body = WipingJson::object();
    body["id"] = *event;
    auto earlier = runtime.rpc("event", body);
    if (!earlier) return earlier.error();
    handover.earlier = std::move(*earlier);
  } else if (duplicate != nullptr && duplicate->is_boolean()) {
    const WipedString* cursor = text_member(last, "cursor");
    if (cursor == nullptr) return fail("云端确认游标无效");
    auto value = parse_i64(std::string_view(cursor->data(), cursor->size()));
    if (!value) return value.error();
    auto confirmed = with_store(
        state, [&](clipboard_store::Store& store) { return store.confirm_capture_origin(scope, fingerprint, *value); });
    if (!confirmed) return confirmed;
  }
  auto acked = with_store(state, [&](clipboard_store::Store& store) { return store.sync_ack(scope, row_id); });
  if (!acked) return acked;
  handover.upload_finished = true;
  return {};
}

}  // namespace cloud::sync_pass
