// The metadata step of a sync pass: favourites, group memberships, deletions and the group
// catalog travel as sealed records through clipboard_metadata_v1, beside the capture feed.
#include <charconv>
#include <span>

#include "clipboard_core/content_token.hpp"
#include "cloud/envelope.hpp"
#include "cloud/recovery_key.hpp"
#include "cloud/runtime.hpp"
#include "cloud/transport.hpp"

namespace cloud {
namespace {

using clipboard_core::fail;
using clipboard_core::sync::SharedPayload;
using quill_nest_app::AppState;

constexpr std::string_view kMetadataUnreachable = "无法同步收藏与分组";
constexpr std::string_view kKeyMissing = "恢复密钥缺失";
constexpr std::string_view kUnauthenticated = "元数据认证字段不一致";
// A full page of the service's feed; a shorter one is its end.
constexpr std::size_t kPageRows = 100;
constexpr Millis kProtectedPause{3'000};

WipedString wiped(std::string_view text) { return WipedString(text.data(), text.size()); }
std::string text_of(const WipedString& text) { return std::string(text.begin(), text.end()); }

// One store call under the data mutex.
template <class F>
auto with_store(const AppState& state, F&& body) -> decltype(body(std::declval<clipboard_store::Store&>())) {
  auto inner = state.inner->lock();
  if (!inner) return fail(std::string(quill_nest_app::kDataLockUnavailable));
  return body((*inner)->store);
}

clipboard_core::Result<std::int64_t> parse_revision(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return fail("元数据版本不是有效的整数");
  return value;
}

// The clear members a row carries for a record: favourite, group ids, deletion; the catalog
// carries its groups' ids and neither flag.
struct ClearMembers {
  bool favorite = false;
  std::vector<std::string> group_ids;
  bool deleted = false;
  std::string reason;
};

ClearMembers clear_members(const SharedPayload& payload) {
  ClearMembers clear;
  if (const auto* record = payload.record()) {
    clear.favorite = record->favorite;
    clear.group_ids = record->group_ids;
    clear.deleted = record->deleted;
    clear.reason = record->reason;
  } else {
    for (const auto& group : payload.groups()->groups) clear.group_ids.push_back(group.id);
  }
  return clear;
}

bool same_flag(const WipingJson& row, std::string_view key, bool expected) {
  const WipingJson* value = member(row, key);
  return value != nullptr && value->is_boolean() && value->get<bool>() == expected;
}

bool same_ids(const WipingJson& row, const std::vector<std::string>& expected) {
  const WipingJson* value = member(row, "groupIds");
  if (value == nullptr || !value->is_array() || value->size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const WipingJson& id = (*value)[i];
    if (!id.is_string() || text_of(id.get_ref<const WipedString&>()) != expected[i]) return false;
  }
  return true;
}

// The service's events are sealed where they hold content, so plain JSON may carry them.
nlohmann::json plain_json(const WipingJson& value) {
  const WipedString text = dump_wiping_json(value);
  return nlohmann::json::parse(std::string_view(text.data(), text.size()));
}

clipboard_core::Result<WipingJson> wiping_json(const nlohmann::json& value) { return parse_wiping_json(value.dump()); }

}  // namespace

clipboard_core::Result<WipingJson> Runtime::metadata_rpc(std::string_view action, const WipingJson& data) {
  if (secrets.temporary) return temporary_rpc("metadata", action, data);
  WipingJson body = WipingJson::object();
  body["p_action"] = wiped(action);
  body["p_data"] = data;
  return post_function("clipboard_metadata_v1", body, kMetadataUnreachable, std::nullopt, kMetadataReplyLimit);
}

clipboard_core::Result<std::string> Runtime::metadata_entity(const std::string& owner, const SharedPayload& payload,
                                                             std::string_view key) const {
  const auto* record = payload.record();
  if (record == nullptr) return std::string("groups");
  auto bytes = key_bytes(key);  // wiped when it goes out of scope
  if (!bytes) return bytes.error();
  return clipboard_core::sync::content_token(bytes->bytes(), config().environment, owner, record->fingerprint);
}

clipboard_core::Result<SharedPayload> Runtime::metadata_apply_row(const AppState& state, const WipingJson& row,
                                                                  bool apply, bool from_feed) {
  // 1.
  const WipedString* entity_text = text_member(row, "entity");
  if (entity_text == nullptr) return fail("元数据标识缺失");
  const WipedString* operation_text = text_member(row, "operation");
  if (operation_text == nullptr) return fail("元数据操作标识缺失");
  const std::string entity = text_of(*entity_text);
  const std::string operation = text_of(*operation_text);
  if (!clipboard_core::sync::is_uuid_any_form(operation)) return fail("元数据操作标识不是有效的 UUID");
  if (!secrets.key) return fail(std::string(kKeyMissing));
  // 2.
  const WipingJson* sealed = member(row, "envelope");
  const WipedString envelope = dump_wiping_json(sealed != nullptr ? *sealed : WipingJson(nullptr));
  auto plain =
      open(*secrets.key, std::string_view(envelope.data(), envelope.size()), aad("meta:" + entity + ":" + operation));
  if (!plain) return plain.error();
  auto payload =
      clipboard_core::sync::parse_shared_payload(std::span<const std::uint8_t>(plain->data(), plain->size()));
  if (!payload) return payload.error();
  if (auto valid = payload->validate(); !valid) return valid.error();
  // 3. The clear members let the service act on a record it cannot open; they must say what
  // the sealed record says.
  auto expected_entity = metadata_entity(secrets.owner, *payload, *secrets.key);
  if (!expected_entity) return expected_entity.error();
  const ClearMembers clear = clear_members(*payload);
  if (*expected_entity != entity || !same_flag(row, "favorite", clear.favorite) || !same_ids(row, clear.group_ids) ||
      !same_flag(row, "deleted", clear.deleted)) {
    return fail(std::string(kUnauthenticated));
  }
  // 4.
  const WipedString* revision_text = text_member(row, "revision");
  if (revision_text == nullptr) return fail("元数据版本缺失");
  auto revision = parse_revision(std::string_view(revision_text->data(), revision_text->size()));
  if (!revision) return revision.error();
  if (*revision <= 0) return fail("元数据版本无效");
  // 5.
  std::optional<std::string> cursor;
  if (const WipedString* text = text_member(row, "cursor"); from_feed && text != nullptr) cursor = text_of(*text);
  std::optional<nlohmann::json> event;
  if (const WipingJson* value = member(row, "event"); value != nullptr && value->is_object())
    event = plain_json(*value);
  const std::string scope = scoped_owner();
  auto applied = with_store(state, [&](clipboard_store::Store& store) {
    return store.shared_apply(scope, *payload, *revision, operation,
                              cursor ? std::optional<std::string_view>(*cursor) : std::nullopt, apply, event);
  });
  if (!applied) return applied.error();
  return std::move(*payload);
}

clipboard_core::Result<std::vector<WipingJson>> Runtime::metadata_sync(quill_nest_app::Application& app,
                                                                       const AppState& state) {
  const std::string scope = scoped_owner();
  // 1.
  auto stored_cursor =
      with_store(state, [&](clipboard_store::Store& store) { return store.sync_value("metadata-cursor:" + scope); });
  if (!stored_cursor) return stored_cursor.error();
  // 2.
  WipingJson pull = WipingJson::object();
  pull["after"] = wiped(stored_cursor->value_or("0"));
  auto reply = metadata_rpc("pull", pull);
  if (!reply) return reply.error();
  const WipingJson* initialized_value = member(*reply, "initialized");
  const bool initialized =
      initialized_value != nullptr && initialized_value->is_boolean() && initialized_value->get<bool>();
  // 3.
  auto ready_value =
      with_store(state, [&](clipboard_store::Store& store) { return store.sync_value("metadata-ready:" + scope); });
  if (!ready_value) return ready_value.error();
  const bool ready = *ready_value == std::optional<std::string>("1");
  const bool apply = ready && initialized;
  // 4.
  const WipingJson* changes = member(*reply, "changes");
  if (changes == nullptr || !changes->is_array()) return fail("元数据列表无效");
  for (const WipingJson& row : *changes) {
    if (auto applied = metadata_apply_row(state, row, apply, true); !applied) return applied.error();
  }
  // 5. A full page means more of the feed is still to come. The initializer starts before the
  // service is initialised, so its favourites and groups are queued, sent and their contents
  // uploaded before its "finish"; a device that started only on "initialized" could otherwise
  // meet an account whose catalog is not out yet, take it for a new one and send an empty
  // catalog, which the initializer then took for the account's and cleared its own state by.
  const WipedString* initializer = text_member(*reply, "initializer");
  const bool initializing =
      !initialized && !secrets.temporary && initializer != nullptr && text_of(*initializer) == secrets.device;
  if ((initialized || initializing) && changes->size() < kPageRows) {
    auto started = with_store(state, [&](clipboard_store::Store& store) { return store.shared_initialize(scope); });
    if (!started) return started.error();
  }
  // 6. One change per pass; a grant only reads.
  bool put = false;
  if (!secrets.temporary) {
    auto pending = with_store(state, [&](clipboard_store::Store& store) { return store.shared_pending(scope); });
    if (!pending) return pending.error();
    if (*pending) {
      const clipboard_store::SharedPending& change = **pending;
      auto payload = clipboard_core::sync::parse_shared_payload(change.payload);
      if (!payload) return payload.error();
      if (!secrets.key) return fail(std::string(kKeyMissing));
      auto entity = metadata_entity(secrets.owner, *payload, *secrets.key);
      if (!entity) return entity.error();
      // Sealed once: a retry sends the same envelope under the same operation.
      std::string envelope_text;
      if (change.envelope) {
        envelope_text = *change.envelope;
      } else {
        auto sealed =
            seal(*secrets.key,
                 std::span(reinterpret_cast<const std::uint8_t*>(change.payload.data()), change.payload.size()),
                 aad("meta:" + *entity + ":" + change.id));
        if (!sealed) return sealed.error();
        auto saved =
            with_store(state, [&](clipboard_store::Store& store) { return store.shared_seal(change.id, *sealed); });
        if (!saved) return saved.error();
        envelope_text = std::move(*sealed);
      }
      auto envelope = parse_wiping_json(envelope_text);
      if (!envelope) return envelope.error();
      const ClearMembers clear = clear_members(*payload);
      WipingJson data = WipingJson::object();
      data["base"] = wiped(std::to_string(change.base));
      data["deleted"] = clear.deleted;
      data["device"] = wiped(secrets.device);
      data["entity"] = wiped(*entity);
      data["envelope"] = std::move(*envelope);
      data["favorite"] = clear.favorite;
      WipingJson ids = WipingJson::array();
      for (const auto& id : clear.group_ids) ids.push_back(wiped(id));
      data["groupIds"] = std::move(ids);
      data["operation"] = wiped(change.id);
      data["reason"] = wiped(clear.reason);
      auto answer = metadata_rpc("put", data);
      if (!answer) return answer.error();
      const WipingJson* row = member(*answer, "row");
      if (row == nullptr || !row->is_object()) return fail("云端未确认元数据版本");
      if (auto applied = metadata_apply_row(state, *row, apply, false); !applied) return applied.error();
      put = true;
    }
  }
  // 7. The initializer says when its share of the first upload is out.
  if (!initialized && initializer != nullptr && text_of(*initializer) == secrets.device) {
    auto metadata_waits =
        with_store(state, [&](clipboard_store::Store& store) { return store.shared_has_pending(scope); });
    if (!metadata_waits) return metadata_waits.error();
    auto capture_waits = with_store(state, [&](clipboard_store::Store& store) { return store.sync_pending_id(scope); });
    if (!capture_waits) return capture_waits.error();
    if (!*metadata_waits && !*capture_waits) {
      WipingJson finish = WipingJson::object();
      finish["device"] = wiped(secrets.device);
      if (auto done = metadata_rpc("finish", finish); !done) return done.error();
    }
  }
  // 8. The page reloads after every applied page, every upload and the pass that started
  // replication.
  if (put || !changes->empty() || (!ready && initialized)) {
    status.last_success = epoch_ms();
    (void)app.emit("history_changed", nullptr);
    (void)app.emit("groups_changed", nullptr);
  }
  // 9. Re-read the feed from its start, a page a pass, while protected records lack content,
  // so the store learns their content events once more.
  auto missing =
      with_store(state, [&](clipboard_store::Store& store) { return store.shared_missing_protected(scope); });
  if (!missing) return missing.error();
  if (!*missing) {
    protected_backfill.reset();
  } else {
    std::optional<std::string> after;
    if (protected_backfill && protected_backfill->first == scope) {
      after = protected_backfill->second;
    } else {
      protected_backfill.reset();
      if (now() >= protected_backfill_due) after.emplace(1, '0');
    }
    if (after) {
      WipingJson again = WipingJson::object();
      again["after"] = wiped(*after);
      auto page = metadata_rpc("pull", again);
      if (!page) return page.error();
      const WipingJson* rows = member(*page, "changes");
      if (rows == nullptr || !rows->is_array()) return fail("保护内容元数据列表无效");
      for (const WipingJson& row : *rows) {
        if (auto applied = metadata_apply_row(state, row, apply, false); !applied) return applied.error();
      }
      if (rows->size() == kPageRows) {
        const WipedString* last = text_member(rows->back(), "cursor");
        if (last == nullptr) return fail("保护内容补拉游标缺失");
        protected_backfill = std::pair(scope, text_of(*last));
      } else {
        protected_backfill.reset();
      }
      protected_backfill_due = now() + kProtectedPause;
    }
  }
  // 10.
  auto events = with_store(state, [&](clipboard_store::Store& store) { return store.shared_backfill(scope); });
  if (!events) return events.error();
  std::vector<WipingJson> result;
  result.reserve(events->size());
  for (const auto& event : *events) {
    auto copy = wiping_json(event);
    if (!copy) return copy.error();
    result.push_back(std::move(*copy));
  }
  return result;
}

}  // namespace cloud
