// The pull half of a pass: the batch of events (the recent window live, the capture feed in a
// history download), each event read, opened, checked and stored as "cloud-<event id>", and
// the newest live item of another device written to the pasteboard with the program's marker.
#include <algorithm>
#include <span>

#include "clipboard_core/base64.hpp"
#include "clipboard_core/receive_policy.hpp"
#include "cloud/engine.hpp"
#include "cloud/envelope.hpp"
#include "cloud/sync_pass.hpp"
#include "cloud/transport.hpp"
#include "media/normalize.hpp"

namespace cloud::sync_pass {
namespace {

using clipboard_core::ClipboardItem;
using clipboard_core::fail;
using clipboard_core::Result;
using clipboard_core::Status;
using quill_nest_app::Application;
using quill_nest_app::AppState;

constexpr std::string_view kExpired = "skipped:expired-window";
constexpr std::string_view kOverLimit = "skipped:automatic-limit-5MiB";
constexpr std::string_view kInvalid = "skipped:invalid";
// A history reply that scanned fewer events than this is the end of the feed.
constexpr std::uint64_t kHistoryBatch = 20;

WipedString wiped(std::string_view text) { return WipedString(text.data(), text.size()); }
std::string_view view(const WipedString& text) { return {text.data(), text.size()}; }

bool is_true(const WipingJson& value, std::string_view key) {
  const WipingJson* found = member(value, key);
  return found != nullptr && found->is_boolean() && found->get<bool>();
}

std::string text_or(const std::optional<std::string>& value, std::string fallback) {
  return value ? *value : std::move(fallback);
}

// How one event ended, when it did not fail the pass.
enum class Outcome { kDone, kPending };

// An error of the content itself, which the pass marks and steps over.
struct ContentError {
  std::string sentence;
};

// The checked item of a received payload.
struct Received {
  ClipboardItem item;
  // When set, the item is stored but never considered for the pasteboard.
  bool history_only = false;
};

// One pull pass, used for a single run(). Each event goes from event() through read_parts,
// open_content and store to, at most, automatic_write. An error Status ends the pass, while a skip
// is recorded and returns success so the next event is handled.
class Puller {
 public:
  Puller(Runtime& runtime, Application& app, const AppState& state, CloudState& cloud, Handover& handover, bool history)
      : runtime_(runtime),
        app_(app),
        state_(state),
        cloud_(cloud),
        handover_(handover),
        scope_(handover.scope),
        history_(history) {}

  Status run();

 private:
  Status event(const WipingJson& event, std::uint64_t live);
  Status skip(const WipingJson& event, std::string_view reason) {
    return runtime_.skip_recent(state_, scope_, event, reason);
  }
  // The pass steps over an event it cannot open, and a later history download retries it.
  Status mark_invalid(const WipingJson& event, std::string sentence) {
    if (auto skipped = skip(event, kInvalid); !skipped) return skipped;
    runtime_.status.last_error = std::move(sentence);
    return {};
  }
  bool valid(const WipingJson& event) const { return runtime_.recent.valid(event, runtime_.now()); }
  // The sealed text when every part is here; none when the event waits for later passes or
  // ended in a skip.
  Result<std::optional<WipedString>> read_parts(const WipingJson& event, const std::string& id, std::uint64_t parts,
                                                bool automatic, bool recent_reader, bool& skipped);
  // Opens and checks the content: the item, or a ContentError, or an error of the pass.
  Result<std::variant<Received, ContentError>> open_content(const WipingJson& event, const std::string& id,
                                                            const WipedString& sealed);
  Status store(const WipingJson& event, const std::string& id, const std::string& cursor, Received received,
               bool backfill, std::uint64_t live);
  Status automatic_write(const ClipboardItem& item, const std::string& id, std::uint64_t cursor);

  Runtime& runtime_;
  Application& app_;
  const AppState& state_;
  CloudState& cloud_;
  Handover& handover_;
  const std::string scope_;
  // Fixed when the pass starts: run() may clear status.history_downloading at its end, but this
  // pass keeps to the mode it began in.
  const bool history_;
  // Something new arrived or went out, which makes run() renew last_success.
  bool changed_ = false;
};

// Collects the batch, applies origins, merges the handover, then handles the events one by one.
// The cursor past the scanned range and the caught-up flags change only after every event
// succeeded, so a pass that fails midway does not claim the rest.
Status Puller::run() {
  changed_ = handover_.upload_finished;
  auto origin_after =
      with_store(state_, [&](clipboard_store::Store& s) { return s.sync_value("origin-cursor:" + scope_); });
  if (!origin_after) return origin_after.error();
  const std::string origin_from = text_or(*origin_after, "0");
  WipingJson body = WipingJson::object();
  std::vector<WipingJson> batch;
  bool caught_batch = true;
  WipingJson reply;
  if (history_) {
    auto after = with_store(state_, [&](clipboard_store::Store& s) { return s.sync_value("cursor:" + scope_); });
    if (!after) return after.error();
    body["after"] = wiped(text_or(*after, "0"));
    body["originAfter"] = wiped(origin_from);
    auto pulled = runtime_.rpc("pull", body);
    if (!pulled) return pulled.error();
    reply = std::move(*pulled);
    const WipingJson* events = member(reply, "events");
    if (events == nullptr || !events->is_array()) return fail("同步列表无效");
    batch.assign(events->begin(), events->end());
    const WipingJson* scanned = member(reply, "scanned");
    // Scanned and returned counts can differ, so the scanned one decides whether the feed has
    // ended: 20 scanned with 3 returned means more to come, 7 scanned means the end. Without a
    // usable count the batch size stands in.
    const std::uint64_t seen = scanned != nullptr && scanned->is_number_unsigned() ? scanned->get<std::uint64_t>()
                               : scanned != nullptr && scanned->is_number_integer() && scanned->get<std::int64_t>() >= 0
                                   ? static_cast<std::uint64_t>(scanned->get<std::int64_t>())
                                   : batch.size();
    caught_batch = seen < kHistoryBatch;
  } else {
    auto events = runtime_.recent_events(scope_, !runtime_.caught_up);
    if (!events) return events.error();
    batch = std::move(*events);
    // Live, the events come from recent_events; this reply is read only for its origins.
    body["after"] = wiped(std::to_string(runtime_.recent.head));
    body["originAfter"] = wiped(origin_from);
    auto pulled = runtime_.rpc("pull", body);
    if (!pulled) return pulled.error();
    reply = std::move(*pulled);
  }
  // Before the events, because store() asks for each content's origin to be restored right after
  // capturing it.
  if (auto applied = runtime_.apply_origins(state_, reply, origin_from); !applied) return applied;
  if (const WipingJson* origins = member(reply, "origins");
      origins != nullptr && origins->is_array() && !origins->empty()) {
    changed_ = true;
  }
  // A history download reaches every event itself; handing it backfill or the earlier event of
  // a duplicate would raise "cursor:" past the events in between.
  if (!history_) {
    // An extra already in the batch only passes on its flag and expected fingerprint; otherwise
    // the same id would be handled twice in one pass. One without an id matches nothing, is
    // appended, and fails in event().
    for (WipingJson& extra : handover_.backfill) {
      extra["_metadataBackfill"] = true;
      const WipedString* id = text_member(extra, "id");
      auto same = std::find_if(batch.begin(), batch.end(), [&](const WipingJson& e) {
        const WipedString* other = text_member(e, "id");
        return id != nullptr && other != nullptr && *id == *other;
      });
      if (same == batch.end()) {
        batch.push_back(extra);
        continue;
      }
      (*same)["_metadataBackfill"] = true;
      if (const WipingJson* expected = member(extra, "_expectedFingerprint"))
        (*same)["_expectedFingerprint"] = *expected;
    }
    if (handover_.earlier) {
      const WipedString* id = text_member(*handover_.earlier, "id");
      const bool held = std::any_of(batch.begin(), batch.end(), [&](const WipingJson& e) {
        const WipedString* other = text_member(e, "id");
        return id != nullptr && other != nullptr && *id == *other;
      });
      if (!held) batch.push_back(*handover_.earlier);
    }
  }
  order_batch(batch);
  // Taken over the whole batch before any event is handled, so each event is judged against the
  // same live position.
  auto live = live_cursor(batch);
  if (!live) return live.error();
  // Oldest first, so a pass that ends early leaves nothing below "cursor:" unhandled.
  if (history_) order_history_batch(batch);
  for (const WipingJson& each : batch) {
    if (auto handled = event(each, *live); !handled) return handled;
  }
  if (history_) {
    // Covers scanned positions that returned no event. It must follow the loop, or a failing event
    // would end up below the cursor and be passed over by the next request.
    if (const WipedString* through = text_member(reply, "through")) {
      auto raised =
          with_store(state_, [&](clipboard_store::Store& s) { return s.advance_sync_cursor(scope_, view(*through)); });
      if (!raised) return raised;
    }
  }
  // Set after the loop, so the events of the batch that completes the catch-up are still judged by
  // the earlier flags in store().
  if (caught_batch) {
    runtime_.caught_up = true;
    if (runtime_.status.history_downloading) {
      runtime_.status.history_downloading = false;
      runtime_.status.history_error.reset();
    }
  }
  if (!runtime_.status.last_success || changed_) runtime_.status.last_success = runtime_.epoch_ms();
  return {};
}

// Handles one event; success means stored, skipped, known already or waiting for later parts.
// Three kinds differ in two flags: a history event sets neither, live backfill sets only
// recent_reader, and a live event with a numeric committedAt sets both, which brings the age and
// size limits with it. A live event without committedAt also sets neither.
Status Puller::event(const WipingJson& event, std::uint64_t live) {
  const bool backfill = is_true(event, "_metadataBackfill");
  bool automatic = false;
  bool recent_reader = false;
  if (history_ || backfill) {
    recent_reader = !history_ && backfill;
  } else if (const WipingJson* at = member(event, "committedAt"); at != nullptr && at->is_number()) {
    if (!valid(event)) return skip(event, kExpired);
    automatic = true;
    recent_reader = true;
  }
  if (stopped(cloud_)) return fail(std::string(kStopped));
  const WipedString* id_text = text_member(event, "id");
  if (id_text == nullptr) return fail("事件无效");
  const std::string id(view(*id_text));
  if (auto uuid = check_uuid(id); !uuid) return uuid;
  const WipedString* cursor_text = text_member(event, "cursor");
  if (cursor_text == nullptr) return fail("游标无效");
  const std::string cursor(view(*cursor_text));
  auto cursor_value = parse_u64(cursor);
  if (!cursor_value) return cursor_value.error();

  // An event handled before (stored or skipped) only raises the cursor.
  auto marked = with_store(state_, [&](clipboard_store::Store& s) -> Result<bool> {
    // Has to come before the marker is read: the marker of an earlier skip would otherwise end the
    // event here and the history download would never retry it.
    if (history_) {
      if (auto retried = s.retry_skipped_event(scope_, id); !retried) return retried.error();
    }
    auto marker = s.sync_value("event:" + scope_ + ":" + id);
    if (!marker) return marker.error();
    return marker->has_value();
  });
  if (!marked) return marked.error();
  const WipedString* device = text_member(event, "device");
  // An event this device sent needs no receiving and only raises the cursor. Backfill is the
  // exception, since it brings content that is missing here, whoever sent it.
  const bool own = !backfill && device != nullptr && view(*device) == runtime_.secrets.device;
  if (*marked || own) {
    auto raised = with_store(state_, [&](clipboard_store::Store& s) { return s.advance_sync_cursor(scope_, cursor); });
    if (!raised) return raised;
    runtime_.recent.forget(event);
    return {};
  }
  if (automatic) {
    // Checked before any part is requested, so an oversized content costs no download. A missing
    // or non-unsigned size counts as over the limit.
    const WipingJson* wire = member(event, "wireBytes");
    if (wire == nullptr || !wire->is_number_unsigned() || wire->get<std::uint64_t>() > kAutomaticLimit) {
      if (auto skipped = skip(event, kOverLimit); !skipped) return skipped;
      runtime_.status.last_error = "已跳过超过 5 MiB 自动接收上限的内容";
      (void)app_.emit("cloud_content_skipped", {{"reason", "automatic-limit-5MiB"}});
      return {};
    }
  }
  runtime_.status.state = "正在接收内容";
  publish(app_, runtime_);
  const WipingJson* parts_value = member(event, "parts");
  if (parts_value == nullptr || !parts_value->is_number_unsigned() || parts_value->get<std::uint64_t>() < 1 ||
      parts_value->get<std::uint64_t>() > kMaxParts) {
    if (!history_) return fail("分块数量无效");
    return mark_invalid(event, "分块数量无效");
  }
  const std::uint64_t parts = parts_value->get<std::uint64_t>();

  WipedString sealed;
  if (const WipedString* inline_text = text_member(event, "inline"); inline_text != nullptr && !inline_text->empty()) {
    sealed = *inline_text;
  } else {
    bool skipped = false;
    auto read = read_parts(event, id, parts, automatic, recent_reader, skipped);
    if (!read) return read.error();
    // Either the skip is recorded already, or the parts so far are held and the event stays
    // unmarked for the next pass.
    if (skipped || !*read) return {};
    sealed = std::move(**read);
  }
  // Reading parts takes time on the network, so the age is tested again here and once more after
  // opening; an event that expired meanwhile is not stored.
  if (automatic && !valid(event)) return skip(event, kExpired);
  auto opened = open_content(event, id, sealed);
  if (!opened) return opened.error();
  if (auto* invalid = std::get_if<ContentError>(&*opened)) return mark_invalid(event, invalid->sentence);
  Received received = std::move(std::get<Received>(*opened));
  if (automatic && !valid(event)) return skip(event, kExpired);
  if (backfill) {
    // open_content has recomputed the fingerprint, so this compares the real content with the one
    // the metadata asked for.
    const WipedString* expected = text_member(event, "_expectedFingerprint");
    if (expected == nullptr) return fail("受保护内容缺少关联标识");
    if (view(*expected) != received.item.fingerprint) return fail("受保护成员正文与元数据不一致");
    auto protected_now = with_store(
        state_, [&](clipboard_store::Store& s) { return s.shared_is_protected(scope_, received.item.fingerprint); });
    if (!protected_now) return protected_now.error();
    // The protection may have ended since the backfill was requested; then the content is dropped
    // without being stored.
    if (!*protected_now) {
      runtime_.recent.forget(event);
      return {};
    }
  }
  return store(event, id, cursor, std::move(received), backfill, live);
}

// Returns the joined sealed text once every part is held. The recent reader fetches at most one
// new part per call and keeps the others in recent.parts: with 2 of 5 held the target is min(5, 3)
// = 3, so part index 2 is requested and the event waits. Other readers fetch all parts in one go.
// skipped tells a recorded skip from waiting, as both return no text.
Result<std::optional<WipedString>> Puller::read_parts(const WipingJson& event, const std::string& id,
                                                      std::uint64_t parts, bool automatic, bool recent_reader,
                                                      bool& skipped) {
  static const std::vector<WipedString> kNone;
  auto kept = recent_reader ? runtime_.recent.parts.find(id) : runtime_.recent.parts.end();
  // A reference into recent.parts, so it must be copied or joined before the entry is erased
  // below.
  const std::vector<WipedString>& old = kept != runtime_.recent.parts.end() ? kept->second : kNone;
  // Starts with the parts of earlier passes, so the size limits hold for the whole content and not
  // only for this call's share.
  std::size_t total = 0;
  for (const WipedString& part : old) total += part.size();
  std::vector<WipedString> fresh;
  const std::uint64_t target = recent_reader ? std::min<std::uint64_t>(parts, old.size() + 1) : parts;
  auto held = [&] { return old.size() + fresh.size(); };
  bool deleted = false;
  while (held() < target) {
    if (stopped(cloud_)) return fail(std::string(kStopped));
    if (automatic && !valid(event)) {
      skipped = true;
      if (auto done = skip(event, kExpired); !done) return done.error();
      return std::optional<WipedString>();
    }
    WipingJson reply;
    if (recent_reader) {
      // Parts are numbered from 0, so the count held is the index of the next one.
      auto part = runtime_.recent_part(cloud_, id, held());
      if (!part) return part.error();
      if (!part->reply) break;  // a newer head: the rest waits for a later pass
      reply = std::move(*part->reply);
    } else {
      WipingJson body = WipingJson::object();
      body["id"] = wiped(id);
      body["part"] = static_cast<std::uint64_t>(held());
      auto answer = runtime_.rpc("part", body);
      if (!answer) return answer.error();
      reply = std::move(*answer);
    }
    if (is_true(reply, "deleted")) {
      deleted = true;
      break;
    }
    const WipedString* data = text_member(reply, "data");
    if (data == nullptr) return fail("图片分块缺失");
    total += data->size();
    fresh.push_back(*data);
    if (total > kMaxSealedBytes) return fail("内容过大");
    if (total > kAutomaticLimit && automatic) break;
  }
  if (automatic && !valid(event)) {
    skipped = true;
    if (auto done = skip(event, kExpired); !done) return done.error();
    return std::optional<WipedString>();
  }
  if (deleted) {
    skipped = true;
    if (auto done = skip(event, "deleted"); !done) return done.error();
    return std::optional<WipedString>();
  }
  if (held() < parts) {
    runtime_.status.state = "正在接收图片 " + std::to_string(held()) + "/" + std::to_string(parts);
    runtime_.progress_shown = true;
    publish(app_, runtime_);
    std::vector<WipedString> all = old;
    for (WipedString& part : fresh) all.push_back(std::move(part));
    runtime_.recent.parts.erase(id);
    // This event's entry is out at this point, so only the others are measured. Over the limit
    // they are all dropped and start again from part 0; the current event keeps its progress.
    if (runtime_.recent.held_bytes() > kMaxHeldParts) runtime_.recent.parts.clear();
    runtime_.recent.parts[id] = std::move(all);
    return std::optional<WipedString>();
  }
  WipedString joined;
  joined.reserve(total);
  for (const WipedString& part : old) joined += part;
  for (const WipedString& part : fresh) joined += part;
  runtime_.recent.parts.erase(id);
  return std::optional<WipedString>(std::move(joined));
}

// Decrypts, parses and checks the content. The fingerprint and image data of the result are
// derived here from the content itself, as store() uses the fingerprint to recognise echoes,
// duplicates and deletions.
Result<std::variant<Received, ContentError>> Puller::open_content(const WipingJson& event, const std::string& id,
                                                                  const WipedString& sealed) {
  using Answer = std::variant<Received, ContentError>;
  // The content's own faults mark the event and the pass goes on: live, a refused event left
  // in the window would be read again on every pass, and the newer ones wait behind it. The
  // protected content the metadata asks for comes back every pass whatever its marker, so
  // its fault fails the pass and waits out the back-off.
  const bool backfill = is_true(event, "_metadataBackfill");
  auto content = [&](std::string sentence) -> Result<Answer> {
    if (backfill) return fail(std::move(sentence));
    return Answer(ContentError{std::move(sentence)});
  };
  // The key is present: run() calls apply_origins first and that fails without one. The event id
  // goes into the associated data, so a sealed text delivered under another event's id does not
  // open.
  auto plain = open(*runtime_.secrets.key, view(sealed), runtime_.aad(id));
  if (!plain) return content(plain.message());
  auto payload =
      clipboard_core::sync::parse_capture_payload(std::span<const std::uint8_t>(plain->data(), plain->size()));
  if (!payload) return content(payload.message());
  const WipingJson* event_only = member(event, "historyOnly");
  const bool expected_only = event_only != nullptr && event_only->is_boolean() && event_only->get<bool>();
  ClipboardItem& item = payload->item;
  if (payload->version != 1 || payload->history_only != expected_only || item.text.size() > kMaxTextBytes ||
      item.text.find('\0') != std::string::npos) {
    return content("不支持的同步内容");
  }
  if (item.kind != "image" && item.kind != "text" && item.kind != "link") return content("不支持的内容类型");
  clipboard_core::FormatMap formats;
  for (const auto& [name, encoded] : payload->formats) {
    // Formats other than these two are dropped, not refused, so the rest of the content still
    // arrives.
    if (name != "Rich Text Format" && name != "HTML Format") continue;
    auto decoded = clipboard_core::base64_decode(encoded);
    if (!decoded) return content(decoded.message());
    if (decoded->size() > kMaxRichBytes) return content("富文本过大");
    formats.emplace(name, std::move(*decoded));
  }
  if (item.kind == "image") {
    if (!payload->png) return content("图片内容缺失");
    auto png = clipboard_core::base64_decode(*payload->png);
    if (!png) return content(png.message());
    if (png->size() > kMaxImageBytes) return content("图片过大");
    auto normalized = media::normalize(*png);
    if (!normalized) return content(normalized.message());
    item.fingerprint = normalized->fingerprint;
    item.image = clipboard_core::ImageInfo{normalized->width, normalized->height, normalized->byte_length};
    item.image_payload = std::move(*normalized);
  } else {
    if (payload->png) return content("文字记录包含意外图片");
    // The sender's fingerprint is never trusted.
    item.fingerprint = ClipboardItem::with_formats(
                           ClipboardItem::from_text(item.text, item.source, item.source_id, item.device), formats)
                           .fingerprint;
    item.image_payload.reset();
  }
  item = ClipboardItem::with_formats(std::move(item), std::move(formats));
  return Answer(Received{std::move(item), payload->history_only});
}

// Stores the item, then decides whether it may go to the pasteboard. It stays in the history alone
// when it is an echo, a duplicate of this device's own upload, marked history-only, backfill or
// deleted content.
Status Puller::store(const WipingJson& event, const std::string& id, const std::string& cursor, Received received,
                     bool backfill, std::uint64_t live) {
  ClipboardItem& item = received.item;
  item.id = "cloud-" + id;
  const std::string& fingerprint = item.fingerprint;
  bool recent = false;
  bool own_duplicate = false;
  bool deleted_content = false;
  bool setting = false;
  {
    // One hold of the lock covers the duplicate tests, the capture and the setting, so nothing
    // changes between them. It ends before automatic_write, which takes the same lock itself and
    // waits on the network.
    auto inner = state_.inner->lock();
    if (!inner) return fail(std::string(quill_nest_app::kDataLockUnavailable));
    clipboard_store::Store& s = (*inner)->store;
    // Matched by event id, the content has to carry the remembered fingerprint; a mismatch fails
    // the pass before anything is stored.
    if (handover_.memo && handover_.memo->event_id == id) {
      if (handover_.memo->fingerprint != fingerprint) return fail("云端去重内容不一致");
      if (auto touched = s.touch_recent_capture(scope_, fingerprint); !touched) return touched;
      own_duplicate = true;
    }
    auto seen = s.is_recent_capture(scope_, fingerprint);
    if (!seen) return seen.error();
    recent = *seen;
    // A content seen moments ago is an echo only while it is still the newest record here:
    // copied again after another, it is the last copy, and the clipboard follows it.
    if (recent) {
      auto newest = s.is_newest_record(fingerprint);
      // After copying A and then B here, A is recent but B is the newest record, so recent turns
      // false and an incoming A may reach the pasteboard.
      if (!newest) return newest.error();
      recent = *newest;
    }
    if (auto stored = s.capture_remote_event(item, scope_, cursor, id); !stored) return stored;
    if (auto restored = s.restore_capture_origin(scope_, fingerprint); !restored) return restored;
    if (!recent && !own_duplicate && !received.history_only && !backfill) {
      auto deleted = s.shared_deleted(scope_, fingerprint);
      if (!deleted) return deleted.error();
      deleted_content = *deleted;
    }
    setting = (*inner)->settings.auto_receive_clipboard;
  }
  const WipedString* device = text_member(event, "device");
  if (device == nullptr) return fail("来源设备无效");
  if (!recent && !own_duplicate && !received.history_only && !backfill && !deleted_content) {
    clipboard_core::sync::ReceivePolicy policy;
    policy.floor = runtime_.receive_floor;
    policy.live = live;
    policy.binding = {runtime_.config().environment, runtime_.secrets.owner, runtime_.secrets.device};
    policy.auto_receive = runtime_.auto_receive_seen && setting;
    policy.caught_up = runtime_.caught_up && !runtime_.status.history_downloading;
    clipboard_core::sync::ReceivedEvent received_event;
    received_event.environment = runtime_.config().environment;
    received_event.owner = runtime_.secrets.owner;
    received_event.device = std::string(view(*device));
    received_event.cursor = sort_cursor(event);
    received_event.suppressed = false;
    received_event.eligible = true;
    if (policy.decide(received_event) == clipboard_core::sync::ReceiveDecision::WriteToClipboard) {
      if (auto written = automatic_write(item, id, received_event.cursor); !written) return written;
    }
  }
  runtime_.recent.forget(event);
  (void)app_.emit("history_changed", nullptr);
  if (item.kind == "image" && runtime_.engine->platform.wake_ocr) runtime_.engine->platform.wake_ocr();
  changed_ = true;
  return {};
}

// Writes the item only if it is still the newest live event. The service is asked again, as other
// events may have arrived while this one was read: with cursor 41 and a liveCursor of 42 nothing
// is written. Declining counts as success, since the item is already stored.
Status Puller::automatic_write(const ClipboardItem& item, const std::string& id, std::uint64_t cursor) {
  auto head = runtime_.rpc("head", WipingJson::object());
  if (!head) return head.error();
  const WipedString* live_text = text_member(*head, "liveCursor");
  if (live_text == nullptr) return fail("游标无效");
  auto live = parse_u64(view(*live_text));
  if (!live) return live.error();
  {
    auto inner = state_.inner->lock();
    if (!inner) return fail(std::string(quill_nest_app::kDataLockUnavailable));
    // What may have changed during the request is looked at again under the lock, including the
    // receive setting.
    if (cloud_.stop.load() || *live != cursor || cloud_.pairing_activity.load() != 0 ||
        !(*inner)->settings.auto_receive_clipboard) {
      return {};
    }
    // With a local capture still waiting to go out, the pasteboard is left as it is.
    auto waiting = (*inner)->store.sync_pending_id(scope_);
    if (!waiting) return waiting.error();
    if (*waiting) return {};
  }
  // A copy, so the event marker goes to the pasteboard and not into the stored item.
  std::map<std::string, Bytes> formats = item.formats;
  const std::string marker = event_marker(id);
  formats[std::string(kEventFormat)] = Bytes(marker.begin(), marker.end());
  std::optional<Bytes> png;
  if (item.image_payload) png = item.image_payload->png;
  const auto& write = runtime_.engine->platform.write_content;
  // The lock is not held during the write. A platform without a writer takes the same path as a
  // failed write.
  auto written = write ? write(item.text, formats, png) : Result<std::uint32_t>(fail("系统剪贴板不可用"));
  auto inner = state_.inner->lock();
  if (!inner) return fail(std::string(quill_nest_app::kDataLockUnavailable));
  if (!written) {
    // Not an error of the pass: the item is in the history and can be copied by hand.
    runtime_.status.last_error = "历史已接收，但写入系统剪贴板失败，请手动复制";
  } else {
    // The capture thread must not take the program's own write for a new copy.
    (*inner)->ignore_sequence = *written;
  }
  return {};
}

}  // namespace

// Reads the mode once from status.history_downloading; the handover must outlive the call, and its
// backfill events get flagged in place.
Status pull(Runtime& runtime, Application& app, const AppState& state, CloudState& cloud, Handover& handover) {
  Puller puller(runtime, app, state, cloud, handover, runtime.status.history_downloading);
  return puller.run();
}

}  // namespace cloud::sync_pass
