/*
 * Keeps a window of recent clipboard events and reads their parts while watching for newer ones.
 * recent_events asks the service for what lies after the last head, lets RecentDownloads::offer
 * admit entries inside the time window, queues page gaps and returns one or two events to handle.
 * recent_part reads one part with a head probe beside it, compared against the head that
 * recent_events stored, so that call comes first. skip_recent records an event in the store and
 * drops it from the window.
 */
#include "cloud/recent.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "clipboard_core/sync_records.hpp"
#include "cloud/async_client.hpp"
#include "cloud/pairing/service.hpp"
#include "cloud/runtime.hpp"
#include "cloud/transport.hpp"

namespace cloud {
namespace {

using clipboard_core::fail;

// A page of exactly this many events is taken as cut off and must carry a `before` cursor; a
// shorter one ends its range.
constexpr std::size_t kFullPage = 20;
constexpr std::uint64_t kOldestTurn = 4;  // every 4th call also hands out the oldest held event
constexpr Millis kPartReadLimit{12'000};
constexpr Millis kResultWait{50};
constexpr Millis kProbeInterval{500};
constexpr Millis kProbeRetry{1'000};
constexpr std::string_view kSyncFunction = "/neondb/rest/v1/rpc/clipboard_sync_v3";

std::string_view view(const WipedString& text) { return {text.data(), text.size()}; }
WipedString wiped(std::string_view text) { return WipedString(text.data(), text.size()); }
WipedString decimal(std::uint64_t value) { return wiped(std::to_string(value)); }

// Feed cursors: decimal digits only, within 64 bits.
clipboard_core::Result<std::uint64_t> parse_cursor(std::string_view text) {
  std::uint64_t value = 0;
  const bool digits =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text and signs are refused, and so is overflow: 18446744073709551615 passes,
  // 18446744073709551616 is out of range.
  if (!digits || error != std::errc() || end != text.data() + text.size()) {
    return fail("游标不是有效的无符号 64 位十进制数");
  }
  return value;
}

std::optional<std::uint64_t> cursor_of(const WipingJson& event) {
  const WipedString* text = text_member(event, "cursor");
  if (text == nullptr) return std::nullopt;
  auto value = parse_cursor(view(*text));
  return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
}

// What the request task makes of its outcome: the reply's JSON, or the sentence of an oversized
// body, a failed read, a status outside 2xx, unreadable (or too deep) JSON, or a grant error in
// the reply.
// Service error codes are not mapped here.
clipboard_core::Result<WipingJson> read_outcome(const clipboard_core::Result<HttpReply>& outcome) {
  if (!outcome) return outcome.error();
  const HttpReply& reply = *outcome;
  if (reply.over_limit || reply.body.size() > kReplyLimit) return fail(std::string(kReplyTooLarge));
  if (reply.read_error) return fail(*reply.read_error);
  if (reply.status < 200 || reply.status > 299)
    return fail("云端读取失败（HTTP " + std::to_string(reply.status) + "）");
  auto parsed = parse_wiping_json(view(reply.body));
  if (!parsed) return fail(std::string(kInvalidReply));
  if (text_member(*parsed, "error") != nullptr) return fail("临时授权读取失败，请重新连接");
  return std::move(*parsed);
}

// Aborts the part read and the probe on every way out of a part read.
struct AbortOnExit {
  // These are references, so the guard can be set up while both pointers are still null and abort
  // whatever they hold at exit. The pointers must be declared before the guard, or they would be
  // gone when its destructor runs.
  std::shared_ptr<AsyncRead>& part;
  std::shared_ptr<AsyncRead>& probe;
  ~AbortOnExit() {
    if (part) part->abort();
    if (probe) probe->abort();
  }
};

}  // namespace

// Returns how many events the page listed, not how many were admitted, since callers compare the
// count with kFullPage.
clipboard_core::Result<std::size_t> RecentDownloads::offer(const WipingJson& reply, Instant now) {
  const WipingJson* server = member(reply, "serverNow");
  if (server == nullptr || !server->is_number()) return fail("云端需要更新最近消息协议");
  const double reported = server->get<double>();
  // One wrong service clock must not shut the window for good: a time before the window's
  // start, or a jump of more than the window from what the last reply let us expect, fixes
  // the start again from this reply.
  const double window = static_cast<double>(kReceiveWindowMs);
  if (window_start != 0 && (reported < window_start || std::abs(reported - estimated_time(now)) > window)) {
    window_start = 0;
  }
  // These two form the base for estimated_time and must be set before valid runs below. With both
  // fresh the estimate equals serverNow, so an event stamped later is not admitted.
  server_now = reported;
  seen_at = now;
  // Zero means not fixed yet. Once set, the start stays put over later replies, while the sliding
  // bound in valid moves on with the clock.
  if (window_start == 0) window_start = server_now - window;
  const WipingJson* list = member(reply, "events");
  if (list == nullptr || !list->is_array()) return fail("最近消息列表无效");
  // The whole page is checked before the first event is admitted, so one bad cursor or id leaves
  // `events` as it was.
  std::vector<std::uint64_t> cursors;
  for (const WipingJson& event : *list) {
    const WipedString* cursor = text_member(event, "cursor");
    if (cursor == nullptr) return fail("最近消息游标无效");
    auto parsed = parse_cursor(view(*cursor));
    if (!parsed) return parsed.error();
    const WipedString* id = text_member(event, "id");
    if (id == nullptr) return fail("最近消息标识无效");
    if (!clipboard_core::sync::is_uuid_any_form(view(*id))) return fail("最近消息标识不是有效的 UUID");
    cursors.push_back(*parsed);
  }
  for (std::size_t i = 0; i < cursors.size(); ++i) {
    const WipingJson& event = (*list)[i];
    if (valid(event, now) && !events.contains(cursors[i])) events.emplace(cursors[i], event);
  }
  // Expired events are copied out first: forget erases from `events`, which would break this
  // loop's iterator.
  std::vector<WipingJson> expired;
  for (const auto& [cursor, event] : events) {
    if (!valid(event, now)) expired.push_back(event);
  }
  for (const WipingJson& event : expired) forget(event);
  return cursors.size();
}

bool RecentDownloads::valid(const WipingJson& event, Instant now) const {
  const WipingJson* committed = member(event, "committedAt");
  if (committed == nullptr || !committed->is_number()) return false;
  const double at = committed->get<double>();
  const double estimated = estimated_time(now);
  // The later bound wins. With a window of 100, a fixed start of 900 and an estimate of 1,050, the
  // sliding bound is 950, so 950 to 1,050 passes, both ends included.
  const double earliest = std::max(window_start, estimated - static_cast<double>(kReceiveWindowMs));
  return earliest <= at && at <= estimated;
}

double RecentDownloads::estimated_time(Instant now) const {
  // Before the first reply there is no base to add elapsed time to. Afterwards, a serverNow of
  // 10,000 seen 250 ms ago gives 10,250.
  if (!seen_at) return server_now;
  return server_now + std::chrono::duration<double, std::milli>(now - *seen_at).count();
}

void RecentDownloads::forget(const WipingJson& event) {
  // The event passed in must not be a reference into `events`: this erase would destroy it before
  // its id is read in the next step.
  if (auto cursor = cursor_of(event)) events.erase(*cursor);
  if (const WipedString* id = text_member(event, "id")) parts.erase(std::string(view(*id)));
}

std::size_t RecentDownloads::held_bytes() const {
  std::size_t total = 0;
  for (const auto& [id, texts] : parts) {
    for (const WipedString& text : texts) total += text.size();
  }
  return total;
}

clipboard_core::Result<std::vector<WipingJson>> Runtime::recent_events(const std::string& scope, bool not_caught_up) {
  RecentDownloads& window = recent;
  const bool other_scope = window.scope != scope;
  if (other_scope) window = RecentDownloads{};
  if (other_scope || not_caught_up) {
    // Partial parts, the service time and when it was seen survive a restart.
    window.scope = scope;
    window.head = 0;
    window.backfill.clear();
    window.window_start = 0;
    window.events.clear();
  }

  const std::uint64_t previous_head = window.head;
  WipingJson ask = WipingJson::object();
  ask["after"] = decimal(previous_head);
  auto reply = rpc("recent", ask);
  if (!reply) return reply.error();
  auto taken = window.offer(*reply, now());
  if (!taken) return taken.error();
  const WipedString* head = text_member(*reply, "head");
  if (head == nullptr) return fail("最近消息 head 无效");
  auto head_cursor = parse_cursor(view(*head));
  if (!head_cursor) return head_cursor.error();
  // The head moves only after the page was taken in; an error before this point leaves it where it
  // was.
  window.head = *head_cursor;
  if (*taken == kFullPage) {
    // Cut off: the events between the previous head and the oldest one sent are still missing.
    const WipedString* before = text_member(*reply, "before");
    if (before == nullptr) return fail("最近消息 before 无效");
    auto before_cursor = parse_cursor(view(*before));
    if (!before_cursor) return before_cursor.error();
    // Say the old head was 100 and a full page reports `before` 181: the pair 100, 181 is queued,
    // and later fetches fill it from the top down.
    window.backfill.emplace_back(previous_head, *before_cursor);
  }

  window.calls += 1;
  const bool oldest_turn = window.calls % kOldestTurn == 0;
  // At most one gap page is fetched per call, and only when there is nothing to hand out or on
  // calls 4, 8, 12 and so on. New events are thus not held up, yet old gaps still close.
  if (!window.backfill.empty() && (window.events.empty() || oldest_turn)) {
    const auto [after, before] = window.backfill.front();
    WipingJson gap = WipingJson::object();
    gap["after"] = decimal(after);
    gap["before"] = decimal(before);
    auto filled = rpc("recent", gap);
    if (!filled) return filled.error();
    auto got = window.offer(*filled, now());
    if (!got) return got.error();
    if (*got == kFullPage) {
      const WipedString* next = text_member(*filled, "before");
      if (next == nullptr) return fail("补拉游标无效");
      auto next_before = parse_cursor(view(*next));
      if (!next_before) return next_before.error();
      // `before` has to shrink with each full page; an equal value would ask for the same range
      // again without end.
      if (*next_before >= before) return fail("补拉游标未推进");
      window.backfill.front().second = *next_before;
    } else {
      window.backfill.pop_front();
    }
  }

  std::vector<WipingJson> handle;
  if (window.events.empty()) return handle;
  const WipingJson& newest = window.events.rbegin()->second;
  handle.push_back(newest);
  if (oldest_turn && window.events.size() > 1) {
    const WipingJson& oldest = window.events.begin()->second;
    const WipedString* oldest_id = text_member(oldest, "id");
    const WipedString* newest_id = text_member(newest, "id");
    // One id can be held under two cursors and is then handed out once. The result holds copies,
    // so the caller may forget events while working through it.
    if (oldest_id == nullptr || newest_id == nullptr || *oldest_id != *newest_id) handle.push_back(oldest);
  }
  return handle;
}

clipboard_core::Status Runtime::skip_recent(const quill_nest_app::AppState& state, const std::string& scope,
                                            const WipingJson& event, std::string_view reason) {
  const WipedString* id = text_member(event, "id");
  if (id == nullptr) return fail("事件无效");
  const WipedString* cursor = text_member(event, "cursor");
  if (cursor == nullptr) return fail("游标无效");
  {
    auto inner = state.inner->lock();
    if (!inner) return fail(std::string(quill_nest_app::kDataLockUnavailable));
    auto& store = (*inner)->store;
    const std::string key = "event:" + scope + ":" + std::string(view(*id));
    // Marker and cursor are written under one lock, marker first: if it fails, the cursor has not
    // moved past an event with no record.
    if (auto marked = store.set_sync_value(key, reason); !marked) return marked;
    if (auto raised = store.advance_sync_cursor(scope, view(*cursor)); !raised) return raised;
  }
  // Done last, so a failed store write leaves the event held and it can be handed out again.
  recent.forget(event);
  return {};
}

clipboard_core::Result<RecentPart> Runtime::recent_part(CloudState& cloud, std::string_view event_id,
                                                        std::uint64_t index) {
  WipingJson data = WipingJson::object();
  data["id"] = wiped(event_id);
  data["part"] = index;
  std::shared_ptr<AsyncRead> part;
  std::shared_ptr<AsyncRead> probe;
  AbortOnExit aborts{part, probe};
  auto started = start_recent_read("part", data);
  if (!started) return started.error();
  part = std::move(*started);
  Instant next_probe = now() + kProbeInterval;

  // A 401 means the cached token is no longer accepted; the next request fetches a new one
  // (under a grant the bearer is the anonymous token).
  auto result_of = [this](const clipboard_core::Result<HttpReply>& outcome) {
    if (outcome && outcome->status == 401) {
      if (secrets.temporary) pairing::forget_anonymous_token();
      api_token.reset();
    }
    return read_outcome(outcome);
  };

  for (;;) {
    // Checked on each turn ahead of the polls, so a stop or a pairing in progress ends the read
    // even when a reply is waiting.
    if (cloud.stop.load() || cloud.pairing_activity.load() > 0) return fail("同步已关闭");
    if (auto outcome = part->poll(kResultWait)) {
      auto reply = result_of(*outcome);
      if (!reply) return reply.error();
      return RecentPart{std::move(*reply)};
    }
    if (part->closed()) return fail("云端分块读取已中断");
    if (probe) {
      if (auto outcome = probe->poll(Millis(0))) {
        auto reply = result_of(*outcome);
        probe->abort();
        probe.reset();
        if (reply) {
          const WipedString* cursor = text_member(*reply, "cursor");
          auto head = cursor ? parse_cursor(view(*cursor)) : clipboard_core::Result<std::uint64_t>(fail(""));
          // A head beyond the stored one means a newer event is waiting. The empty RecentPart
          // tells the caller that the part was dropped, not that the read failed.
          if (head && *head > recent.head) return RecentPart{std::nullopt};
          next_probe = now() + kProbeInterval;
        } else {
          // A failed probe does not end the part read; the next one just waits 1,000 ms instead of
          // 500.
          next_probe = now() + kProbeRetry;
        }
      } else if (probe->closed()) {
        probe.reset();
        next_probe = now() + kProbeRetry;
      }
    }
    if (!probe && now() >= next_probe) {
      auto head = start_recent_read("head", WipingJson::object());
      if (!head) return head.error();
      probe = std::move(*head);
    }
  }
}

clipboard_core::Result<std::shared_ptr<AsyncRead>> Runtime::start_recent_read(std::string_view action,
                                                                              const WipingJson& data) {
  if (!async_client) return fail("无法创建云端网络客户端");
  HttpRequest request;
  if (secrets.temporary) {
    const TemporaryGrant& grant = *secrets.temporary;
    if (grant.transport_version != 2 || epoch_ms() >= grant.expires_at) return fail("临时授权已失效，请重新扫码");
    auto signed_request = grant_request("sync", action, data);
    if (!signed_request) return signed_request.error();
    request = std::move(*signed_request);
  } else {
    auto bearer = token();
    if (!bearer) return bearer.error();
    request.url = config().rest_base() + std::string(kSyncFunction);
    request.headers.push_back({"Authorization", wiped("Bearer ") + *bearer});
    WipingJson body = WipingJson::object();
    body["p_action"] = wiped(action);
    body["p_data"] = data;
    request.body = dump_wiping_json(body);
  }
  // Set after both branches, so a signed grant request gets these limits too, replacing whatever
  // it was built with.
  request.total_timeout = kPartReadLimit;
  request.limit = kReplyLimit;
  return async_client->start(std::move(request));
}

}  // namespace cloud
