// One sync pass: the entry checks, the receive floor from the service's head, the metadata
// step, then the upload half (upload.cpp) and the pull half (pull.cpp).
#include <algorithm>
#include <charconv>

#include "cloud/sync_pass.hpp"
#include "cloud/transport.hpp"

namespace cloud {
namespace sync_pass {

using clipboard_core::fail;
using clipboard_core::Result;
using clipboard_core::Status;

// One leading plus is dropped and the rest must be digits to the end. A lone "+" gives the empty
// error, while "-1", "++1" and "12a" fail as malformed, since from_chars takes no sign for an
// unsigned value.
Result<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("数字为空");
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) return fail("数字超出范围");
  if (error != std::errc() || end != text.data() + text.size()) return fail("数字格式无效");
  return value;
}

// The sign is taken off so that what follows can be checked, which rejects "+-5", and then a minus
// is put back before the conversion. Converting with the sign lets -9223372036854775808 through,
// which has no positive counterpart in 64 bits.
Result<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return fail("数字为空");
  // from_chars takes no "+" and a "-" only as part of the number.
  if (text.front() < '0' || text.front() > '9') return fail("数字格式无效");
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) return fail("数字超出范围");
  if (error != std::errc() || end != digits.data() + digits.size()) return fail("数字格式无效");
  return value;
}

Status check_uuid(std::string_view text) {
  if (!clipboard_core::sync::is_uuid_any_form(text)) return fail("标识不是有效的 UUID");
  return {};
}

Status check_payload_size(std::size_t bytes) {
  if (bytes > kMaxPayloadBytes) return fail("待上传内容超过 64 MiB，请关闭同步后处理");
  return {};
}

// The parts are views into the sealed text, so the caller must keep that text alive and unchanged
// while using them. The count rounds up: if kPartChars were 10, 25 characters would give (25 + 9)
// / 10 = 3 parts of 10, 10 and 5. Empty text still gives one empty part.
Result<std::vector<std::string_view>> cut_parts(std::string_view sealed) {
  const std::size_t count = std::max<std::size_t>(1, (sealed.size() + kPartChars - 1) / kPartChars);
  if (count > kMaxParts) return fail("此条内容超过云端单条传输限制，原内容保留在本机");
  std::vector<std::string_view> parts;
  parts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) parts.push_back(sealed.substr(i * kPartChars, kPartChars));
  return parts;
}

// A missing or malformed cursor counts as 0 here, so the sorts below have no failure to report.
std::uint64_t sort_cursor(const WipingJson& event) {
  const WipedString* cursor = text_member(event, "cursor");
  if (cursor == nullptr) return 0;
  auto value = parse_u64(std::string_view(cursor->data(), cursor->size()));
  return value ? *value : 0;
}

namespace {

bool flag(const WipingJson& event, std::string_view key) {
  const WipingJson* value = member(event, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace

// Backfill events go last whatever their cursor, and within each group the highest cursor comes
// first. Cursors 5, 9 (backfill) and 7 end up as 7, 5, 9. Comparing numbers, not text, puts 10
// above 9.
void order_batch(std::vector<WipingJson>& batch) {
  std::stable_sort(batch.begin(), batch.end(), [](const WipingJson& a, const WipingJson& b) {
    const bool a_backfill = flag(a, "_metadataBackfill");
    const bool b_backfill = flag(b, "_metadataBackfill");
    if (a_backfill != b_backfill) return !a_backfill;
    return sort_cursor(a) > sort_cursor(b);
  });
}

void order_history_batch(std::vector<WipingJson>& batch) {
  std::stable_sort(batch.begin(), batch.end(),
                   [](const WipingJson& a, const WipingJson& b) { return sort_cursor(a) < sort_cursor(b); });
}

// In a batch sorted by order_batch, the first event that passes both tests has the highest live
// cursor. A bad cursor is an error here, unlike in sort_cursor, and 0 means that the batch has no
// live event.
Result<std::uint64_t> live_cursor(const std::vector<WipingJson>& ordered) {
  for (const WipingJson& event : ordered) {
    if (flag(event, "historyOnly") || flag(event, "_metadataBackfill")) continue;
    const WipedString* cursor = text_member(event, "cursor");
    if (cursor == nullptr) return fail("游标无效");
    return parse_u64(std::string_view(cursor->data(), cursor->size()));
  }
  return std::uint64_t{0};
}

std::string event_marker(std::string_view event_id) {
  // The ordered type keeps insertion order, so one id gives the same text each time, such as
  // {"event":"abc","v":1}.
  nlohmann::ordered_json marker = nlohmann::ordered_json::object();
  marker["event"] = std::string(event_id);
  marker["v"] = 1;
  return marker.dump();
}

// Upload asks this both before and after sending a part, because either value can change while the
// request is under way.
bool stopped(const CloudState& cloud) { return cloud.stop.load() || cloud.pairing_activity.load() > 0; }

namespace {

// The service's "cursor" from "head".
Result<std::uint64_t> head_cursor(Runtime& runtime) {
  auto reply = runtime.rpc("head", WipingJson::object());
  if (!reply) return reply.error();
  const WipedString* cursor = text_member(*reply, "cursor");
  if (cursor == nullptr) return fail("游标无效");
  return parse_u64(std::string_view(cursor->data(), cursor->size()));
}

}  // namespace
}  // namespace sync_pass

// A pass that is disabled or stopped ends as a success, but a missing key is an error. Any failing
// step ends the pass, so a failed upload means no pull. The handover carries the backfill and the
// upload's results on to the pull.
clipboard_core::Status Runtime::sync(quill_nest_app::Application& app, const quill_nest_app::AppState& state,
                                     CloudState& cloud) {
  using namespace sync_pass;
  if (!secrets.enabled) return {};
  if (stopped(cloud)) return {};
  Handover handover;
  handover.scope = scoped_owner();
  // Upload reads the key without testing for it, so this check has to come first.
  if (!secrets.key) return clipboard_core::fail("请先设置恢复密钥");
  // Until a pass reaches the end of the feed, nothing older than the head is ever written.
  if (!caught_up) {
    auto head = head_cursor(*this);
    if (!head) return head.error();
    receive_floor = *head;
  }
  bool auto_receive = false;
  {
    // The lock lasts only for this block, so it is not held during the requests that follow.
    auto inner = state.inner->lock();
    if (!inner) return clipboard_core::fail(std::string(quill_nest_app::kDataLockUnavailable));
    auto_receive = (*inner)->settings.auto_receive_clipboard;
  }
  // Switching automatic receiving on never writes older items.
  if (auto_receive && !auto_receive_seen) {
    auto head = head_cursor(*this);
    if (!head) return head.error();
    receive_floor = *head;
  }
  // Set only once the head request has worked: if it fails, the flag stays false and the next pass
  // tries again. Switching the setting off clears it, so switching it on later takes a new floor.
  auto_receive_seen = auto_receive;
  auto backfill = metadata_sync(app, state);
  if (!backfill) return backfill.error();
  handover.backfill = std::move(*backfill);
  if (auto sent = upload(*this, app, state, cloud, handover); !sent) return sent;
  return pull(*this, app, state, cloud, handover);
}

}  // namespace cloud
