// The recent window on the test clock: which events it takes and keeps, the gaps of a cut-off
// feed, which events a pass gets, the marking of skipped events, and part reads on a scripted
// asynchronous client with the head probe beside them.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>

#include "cloud/engine.hpp"
#include "cloud/recent.hpp"
#include "cloud/transport.hpp"
#include "cloud_fixture.hpp"
#include "fake_async_client.hpp"
#include "fake_transport.hpp"

namespace cloud {
namespace {

using nlohmann::json;
using testing::FakeAsyncClient;
using testing::FakeEngineClock;
using testing::FakeTransport;
using testing::ScriptedRead;
using testing::StartedRead;

const char* const kEnvironment = "quillnest-dev-project-0001:br-dev-main-001:v1";
// Environment and owner joined by a colon, matching the secrets the fixture puts in its runtime;
// the stored "event:" and "cursor:" keys contain it as well.
const std::string kScope = std::string(kEnvironment) + ":owner-1";

// Pads the cursor to the last twelve digits of a UUID, so 7 ends in 000000000007. Longer cursors
// would no longer give a valid UUID.
std::string id_of(std::uint64_t cursor) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llu", static_cast<unsigned long long>(cursor));
  return text;
}

// The cursor travels as text and the commit time as a number; the malformed cases below swap or
// spoil exactly these types.
json event(std::uint64_t cursor, double committed_at) {
  return {{"cursor", std::to_string(cursor)}, {"id", id_of(cursor)}, {"committedAt", committed_at}};
}

// Goes through text to reach the wiping type by the parser. It throws because gtest's ASSERT
// macros cannot be used in a function that returns a value.
WipingJson wiping(const json& value) {
  auto parsed = parse_wiping_json(value.dump());
  if (!parsed) throw std::runtime_error(parsed.message());
  return std::move(*parsed);
}

// `before` belongs to a cut-off reply: the feed goes on below that cursor.
json reply(double server_now, const json& events, std::uint64_t head, std::optional<std::uint64_t> before = {}) {
  json out = {{"serverNow", server_now}, {"events", events}, {"head", std::to_string(head)}};
  if (before) out["before"] = std::to_string(*before);
  return out;
}

// `count` events with cursors from `first` up, committed at `at`.
json events_from(std::uint64_t first, std::size_t count, double at) {
  json out = json::array();
  for (std::size_t i = 0; i < count; ++i) out.push_back(event(first + i, at));
  return out;
}

std::vector<std::uint64_t> held(const RecentDownloads& window) {
  std::vector<std::uint64_t> out;
  for (const auto& [cursor, e] : window.events) out.push_back(cursor);
  return out;
}

std::vector<std::string> cursors(const std::vector<WipingJson>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(text_member(e, "cursor")->c_str());
  return out;
}

// ---- the window itself ----

TEST(RecentDownloads, TheFirstReplyFixesTheWindowAndOnlyEventsInsideItAreTaken) {
  FakeEngineClock clock;
  RecentDownloads window;
  // The window is 300,000 ms long, so a service time of 1,000,000 starts it at 700,000. Event 1 is
  // one millisecond too old and event 3 lies 500 ms in the future, which leaves event 2.
  auto taken = window.offer(wiping(reply(1'000'000, {event(1, 699'999), event(2, 700'500), event(3, 1'000'500)}, 3)),
                            clock.now());
  ASSERT_TRUE(taken) << taken.message();
  // The result counts the events in the reply, not those the window kept; the feed needs that
  // number to notice a full page.
  EXPECT_EQ(*taken, 3u);
  EXPECT_EQ(window.window_start, 700'000);
  EXPECT_EQ(held(window), std::vector<std::uint64_t>{2});
}

TEST(RecentDownloads, TheServiceTimeIsEstimatedFromTheLastReplyAndFallenOutEventsAreForgotten) {
  FakeEngineClock clock;
  RecentDownloads window;
  const Instant first = clock.now();
  ASSERT_TRUE(window.offer(wiping(reply(1'000'000, {event(2, 700'500), event(4, 999'000)}, 4)), first));
  // Parts are kept by event id, apart from the events, which are kept by cursor.
  window.parts[id_of(2)] = {WipedString("abc")};
  window.parts[id_of(4)] = {WipedString("de")};
  EXPECT_EQ(window.held_bytes(), 5u);

  // After 120 s on the local clock the service time is taken to be 1,120,000, so valid commit
  // times run from 820,000 to 1,120,000, both ends included. The lower end moves with the clock
  // although window_start stays at 700,000.
  const Instant later = first + Millis(120'000);
  const struct {
    json committed_at;
    bool inside;
  } cases[] = {
      {1'090'000, true}, {819'999, false}, {820'000, true}, {1'120'000, true}, {1'120'001, false}, {"1090000", false},
  };
  for (const auto& c : cases) {
    json e = event(9, 0);
    e["committedAt"] = c.committed_at;
    EXPECT_EQ(window.valid(wiping(e), later), c.inside) << c.committed_at.dump();
  }
  json without = event(9, 0);
  without.erase("committedAt");
  EXPECT_FALSE(window.valid(wiping(without), later));

  // The next reply forgets the held event that fell out, with its parts; the start stays.
  ASSERT_TRUE(window.offer(wiping(reply(1'120'000, json::array(), 4)), later));
  EXPECT_EQ(held(window), std::vector<std::uint64_t>{4});
  EXPECT_FALSE(window.parts.contains(id_of(2)));
  // Only the "de" of event 4 is left of the five bytes.
  EXPECT_EQ(window.held_bytes(), 2u);
  EXPECT_EQ(window.window_start, 700'000);
}

TEST(RecentDownloads, AHeldEventKeepsItsStoredCopy) {
  FakeEngineClock clock;
  RecentDownloads window;
  json first = event(5, 999'000);
  // The member serves as a mark here, to tell the first copy of the event from the second.
  first["parts"] = 1;
  ASSERT_TRUE(window.offer(wiping(reply(1'000'000, json::array({first}), 5)), clock.now()));
  json again = first;
  again["parts"] = 2;
  ASSERT_TRUE(window.offer(wiping(reply(1'000'010, json::array({again}), 5)), clock.now()));
  // An event offered again under a held cursor does not replace the stored one, so its content
  // cannot change halfway through a download.
  EXPECT_EQ(window.events.at(5)["parts"], 1);
}

// Replies 10 s apart, the first fixing the window; then an honest reply 500 ms after the last
// with an event committed just before it, which the window must take.
TEST(RecentDownloads, AServiceTimeBeforeTheStartOrAJumpOfMoreThanTheWindowFixesTheStartAgain) {
  // With 10 s between replies, the second is expected at 1,010,000. A difference of up to 300,000
  // either way is tolerated, so 1,310,000 and 710,000 keep the start, while 1,310,001 and 709,999
  // set it to their own value less 300,000. In the small steps case 690,000 is only 70,000 behind
  // the expected 760,000, but it lies before the start of 700,000, and that alone fixes it again.
  const struct {
    const char* name;
    std::vector<double> service_times;
    double start;  // the window's start after them
  } cases[] = {
      {"a little ahead", {1'000'000, 1'012'000}, 700'000},
      {"a little behind", {1'000'000, 1'005'000}, 700'000},
      {"exactly a window ahead", {1'000'000, 1'310'000}, 700'000},
      {"exactly a window behind", {1'000'000, 710'000}, 700'000},
      {"more than a window ahead", {1'000'000, 1'310'001}, 1'010'001},
      {"more than a window behind", {1'000'000, 709'999}, 409'999},
      {"behind the start in small steps", {1'000'000, 750'000, 690'000}, 390'000},
      // The reply after a restart said a day ahead; the honest one after it starts over.
      {"back from a day ahead", {87'400'000, 1'010'000}, 710'000},
  };
  for (const auto& c : cases) {
    FakeEngineClock clock;
    RecentDownloads window;
    for (std::size_t i = 0; i < c.service_times.size(); ++i) {
      // The first reply has nothing before it to be compared with, so the clock moves only between
      // replies.
      if (i > 0) clock.advance(Millis(10'000));
      ASSERT_TRUE(window.offer(wiping(reply(c.service_times[i], json::array(), 0)), clock.now())) << c.name;
    }
    EXPECT_EQ(window.window_start, c.start) << c.name;
    clock.advance(Millis(500));
    const double honest = c.service_times.back() + 500;
    ASSERT_TRUE(window.offer(wiping(reply(honest, json::array({event(1, honest - 100)}), 1)), clock.now())) << c.name;
    // The service and the local clock both moved by 500 ms, so this reply gives no reason to fix
    // the start again.
    EXPECT_EQ(window.window_start, c.start) << c.name;
    EXPECT_EQ(held(window), std::vector<std::uint64_t>{1}) << c.name;
  }
}

TEST(RecentDownloads, AMalformedReplyIsRefused) {
  FakeEngineClock clock;
  // Each event is broken in one member only, so the error text shows which check refused it. A
  // numeric cursor and the text "1a" fail at different steps: the first is not text, the second
  // does not parse.
  json bad_cursor = event(1, 999'000);
  bad_cursor["cursor"] = 1;
  json wrong_cursor = event(1, 999'000);
  wrong_cursor["cursor"] = "1a";
  json no_id = event(1, 999'000);
  no_id.erase("id");
  json wrong_id = event(1, 999'000);
  wrong_id["id"] = "not-a-uuid";
  const struct {
    const char* name;
    json reply;
    std::string error;
  } cases[] = {
      {"no serverNow", {{"events", json::array()}, {"head", "0"}}, "云端需要更新最近消息协议"},
      {"serverNow as text", {{"serverNow", "1"}, {"events", json::array()}}, "云端需要更新最近消息协议"},
      {"events not a list", {{"serverNow", 1'000'000}, {"events", json::object()}}, "最近消息列表无效"},
      {"cursor not a text", reply(1'000'000, json::array({bad_cursor}), 1), "最近消息游标无效"},
      {"cursor not a number", reply(1'000'000, json::array({wrong_cursor}), 1), "游标不是有效的无符号 64 位十进制数"},
      {"no id", reply(1'000'000, json::array({no_id}), 1), "最近消息标识无效"},
      {"id not a UUID", reply(1'000'000, json::array({wrong_id}), 1), "最近消息标识不是有效的 UUID"},
  };
  for (const auto& c : cases) {
    RecentDownloads window;
    auto taken = window.offer(wiping(c.reply), clock.now());
    ASSERT_FALSE(taken) << c.name;
    EXPECT_EQ(taken.message(), c.error) << c.name;
    EXPECT_TRUE(window.events.empty()) << c.name;
  }
}

// The two members are used independently: the cursor finds the entry in events, the id the entry
// in parts. One that is missing or unreadable does not stop the other from being used.
TEST(RecentDownloads, ForgetRemovesOnlyWhatItsMembersName) {
  FakeEngineClock clock;
  RecentDownloads window;
  ASSERT_TRUE(window.offer(wiping(reply(1'000'000, {event(3, 999'000), event(4, 999'000)}, 4)), clock.now()));
  window.parts[id_of(3)] = {WipedString("a")};
  window.parts[id_of(4)] = {WipedString("b")};
  json bad_cursor = event(3, 0);
  bad_cursor["cursor"] = "three";
  window.forget(wiping(bad_cursor));  // parts go, the event stays
  json no_id = event(4, 0);
  no_id.erase("id");
  window.forget(wiping(no_id));  // the event goes, its parts stay
  EXPECT_EQ(held(window), std::vector<std::uint64_t>{3});
  EXPECT_FALSE(window.parts.contains(id_of(3)));
  EXPECT_TRUE(window.parts.contains(id_of(4)));
}

// ---- the feed and the part reads, on a runtime of their own ----

class RecentFeed : public ::testing::Test {
 protected:
  // Builds a signed-in runtime directly, without any login. Feed requests go through transport_
  // and take their answers from replies_, while part reads and head probes go through async_,
  // which each test scripts for itself.
  RecentFeed() {
    auto engine = std::make_shared<Engine>();
    engine->config.rest_host = "rest.test";
    engine->config.auth_host = "auth.test";
    engine->config.environment = kEnvironment;
    engine->config.clock = clock_;
    Runtime runtime;
    runtime.engine = engine;
    runtime.client = transport_;
    runtime.async_client = async_;
    runtime.secrets.owner = "owner-1";
    runtime.secrets.environment = kEnvironment;
    runtime.secrets.enabled = true;
    // Valid for an hour of test time, so the reads find a usable token in place.
    runtime.api_token = ApiToken{WipedString("tok"), clock_->now() + Millis(3'600'000)};
    cloud_ = std::make_unique<CloudState>(std::move(runtime), CloudStatus{}, std::vector<ConnectedDevice>{},
                                          PairingAccess{}, std::make_shared<WakeChannel>(clock_));
    transport_->answer([this](const testing::SentRequest& sent) -> clipboard_core::Result<HttpReply> {
      const json body = json::parse(sent.body);
      // Recorded before the reply is chosen, so a request that gets the 500 below is still seen in
      // asked_.
      asked_.push_back(body["p_data"]);
      // A request the test did not script fails the pass instead of passing unnoticed; the service
      // error case relies on this.
      if (replies_.empty()) return testing::json_reply(500, "{}");
      json next = replies_.front();
      replies_.pop_front();
      return testing::json_reply(200, next.dump());
    });
  }

  Runtime& runtime() { return *guard_(); }
  clipboard_core::Result<std::vector<WipingJson>> recent_events(const std::string& scope, bool not_caught_up) {
    return runtime().recent_events(scope, not_caught_up);
  }
  clipboard_core::Result<RecentPart> read_part(std::uint64_t index = 0) {
    // The id need not belong to an event held in the window: most part tests run with an empty
    // one.
    return runtime().recent_part(*cloud_, id_of(7), index);
  }

  std::shared_ptr<FakeEngineClock> clock_ = std::make_shared<FakeEngineClock>();
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeAsyncClient> async_ = std::make_shared<FakeAsyncClient>(clock_);
  std::unique_ptr<CloudState> cloud_;
  std::deque<json> replies_;
  std::vector<json> asked_;

 private:
  // The runtime lock, taken once for the whole test as the sync thread holds it for a pass.
  quill_nest_app::DataMutex<Runtime>::Guard& guard_() {
    // Locks on first use and then hands out the same guard, so repeated calls of runtime() do not
    // try to lock again on the same thread.
    if (!held_) held_.emplace(*cloud_->runtime.lock());
    return *held_;
  }
  // Declared after cloud_, so it is destroyed first and releases the lock while the state that
  // owns the mutex still exists.
  std::optional<quill_nest_app::DataMutex<Runtime>::Guard> held_;
};

TEST_F(RecentFeed, ACutOffReplyQueuesTheGapBelowIt) {
  // A page counts as cut off from 20 events on. With 19 the `before` in the reply is ignored.
  for (const std::size_t count : {20u, 19u}) {
    RecentDownloads& window = runtime().recent;
    window = RecentDownloads{};
    // The first reply only sets the head to 10. The second brings cursors 31 to 50 for a count of
    // 20, or 32 to 50 for 19, always ending at the new head of 50.
    replies_ = {reply(1'000'000, json::array(), 10), reply(1'000'100, events_from(51 - count, count, 999'000), 50, 31)};
    ASSERT_TRUE(recent_events(kScope, true));
    auto second = recent_events(kScope, false);
    ASSERT_TRUE(second) << second.message();
    EXPECT_EQ(asked_.back(), json({{"after", "10"}})) << count;
    EXPECT_EQ(window.head, 50u);
    using Gaps = std::deque<std::pair<std::uint64_t, std::uint64_t>>;
    // What lies between the old head 10 and the page's `before` 31 has not been seen yet, so that
    // pair is queued.
    EXPECT_EQ(window.backfill, (count == 20 ? Gaps{{10, 31}} : Gaps{})) << count;
    EXPECT_TRUE(replies_.empty()) << "held events: no backfill request on call 2";
    asked_.clear();
  }
}

TEST_F(RecentFeed, ABackfillReplyNarrowsOrClosesTheGapAndMustMoveDown) {
  using Gaps = std::deque<std::pair<std::uint64_t, std::uint64_t>>;
  // The main reply covers 31 to 50 from head 0, so each case starts with the gap {0, 31}. A full
  // page must name a `before` below 31: 11 narrows the gap to {0, 11}, while 31 or 40 would ask
  // for the same events again and is refused. A page of 5 events closes the gap. After an error
  // the gap stays queued for a later pass.
  const struct {
    const char* name;
    json backfill;
    std::optional<std::string> error;
    Gaps left;
  } cases[] = {
      {"cut off again lower", reply(1'000'000, events_from(11, 20, 999'000), 50, 11), std::nullopt, Gaps{{0, 11}}},
      {"the rest of the gap", reply(1'000'000, events_from(1, 5, 999'000), 50), std::nullopt, Gaps{}},
      {"cut off at the same before", reply(1'000'000, events_from(11, 20, 999'000), 50, 31), "补拉游标未推进",
       Gaps{{0, 31}}},
      {"cut off above it", reply(1'000'000, events_from(11, 20, 999'000), 50, 40), "补拉游标未推进", Gaps{{0, 31}}},
      {"cut off without before", reply(1'000'000, events_from(11, 20, 999'000), 50), "补拉游标无效", Gaps{{0, 31}}},
  };
  for (const auto& c : cases) {
    runtime().recent = RecentDownloads{};
    asked_.clear();
    // Twenty events, all older than the window: nothing held, so the gap is asked at once.
    replies_ = {reply(1'000'000, events_from(31, 20, 1), 50, 31), c.backfill};
    auto result = recent_events(kScope, true);
    // The main request and the backfill request belong to the same call.
    ASSERT_EQ(asked_.size(), 2u) << c.name;
    EXPECT_EQ(asked_[1], json({{"after", "0"}, {"before", "31"}})) << c.name;
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.message(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.message();
    }
    EXPECT_EQ(runtime().recent.backfill, c.left) << c.name;
  }
}

// A pass gets the newest held event first. The oldest joins it on call 4, so older events still
// make progress while new ones keep arriving.
TEST_F(RecentFeed, EveryFourthCallAlsoHandsOutTheOldestHeldEvent) {
  const struct {
    const char* name;
    std::vector<std::uint64_t> held;
    bool oldest_shares_the_id;
    std::vector<std::vector<std::string>> per_call;
  } cases[] = {
      {"three held", {3, 8, 12}, false, {{"12"}, {"12"}, {"12"}, {"12", "3"}, {"12"}}},
      {"one held", {12}, false, {{"12"}, {"12"}, {"12"}, {"12"}, {"12"}}},
      {"oldest with the newest's id", {3, 12}, true, {{"12"}, {"12"}, {"12"}, {"12"}, {"12"}}},
  };
  for (const auto& c : cases) {
    // Also sets the call count back to zero, so the fourth call of each case is the one that
    // counts.
    runtime().recent = RecentDownloads{};
    json first = json::array();
    for (std::uint64_t cursor : c.held) first.push_back(event(cursor, 999'000));
    // Two cursors can carry the same id. Handing out both would give the pass one event twice, so
    // the oldest is left out.
    if (c.oldest_shares_the_id) first[0]["id"] = id_of(c.held.back());
    replies_ = {reply(1'000'000, first, 12)};
    // One reply for the first call and four empty ones make the five calls; the held events come
    // from the first reply alone.
    for (int i = 0; i < 4; ++i) replies_.push_back(reply(1'000'000 + i, json::array(), 12));
    for (std::size_t call = 0; call < c.per_call.size(); ++call) {
      auto got = recent_events(kScope, false);
      ASSERT_TRUE(got) << c.name << " call " << call + 1 << ": " << got.message();
      EXPECT_EQ(cursors(*got), c.per_call[call]) << c.name << " call " << call + 1;
    }
    EXPECT_EQ(asked_.back(), json({{"after", "12"}})) << c.name;
  }
}

TEST_F(RecentFeed, AnotherScopeResetsTheWindowAndARestartKeepsOnlyItsParts) {
  RecentDownloads& window = runtime().recent;
  replies_ = {reply(1'000'000, json::array({event(3, 999'000)}), 12)};
  ASSERT_TRUE(recent_events(kScope, false));
  window.parts[id_of(3)] = {WipedString("part0")};
  // A made-up gap, there to show what a restart clears. While an event is held it is not asked
  // for, so the next request is still the one after 12.
  window.backfill.emplace_back(1, 2);

  // Caught up, same scope: everything stays.
  replies_ = {reply(1'000'500, json::array(), 12)};
  ASSERT_TRUE(recent_events(kScope, false));
  EXPECT_EQ(asked_.back(), json({{"after", "12"}}));
  EXPECT_EQ(held(window), std::vector<std::uint64_t>{3});

  // Not caught up: a restart from head 0 with a new window start; the parts stay.
  replies_ = {reply(1'200'000, json::array(), 12)};
  ASSERT_TRUE(recent_events(kScope, true));
  EXPECT_EQ(asked_.back(), json({{"after", "0"}}));
  EXPECT_TRUE(window.events.empty());
  EXPECT_TRUE(window.backfill.empty());
  // The clock has not moved and the service time rose by 200,000, less than a window, so the jump
  // alone would have kept 700,000. The restart is what gives 1,200,000 less 300,000.
  EXPECT_EQ(window.window_start, 900'000);
  EXPECT_TRUE(window.parts.contains(id_of(3)));
  // A restart does not touch the call count, so the turn of the oldest event is not put off by it.
  EXPECT_EQ(window.calls, 3u);

  // Another account: the whole window starts again, parts and call count too.
  replies_ = {reply(1'300'000, json::array(), 4)};
  // Passes false for not_caught_up, so the changed scope alone causes the reset and the request
  // from 0.
  ASSERT_TRUE(recent_events(std::string(kEnvironment) + ":owner-2", false));
  EXPECT_EQ(asked_.back(), json({{"after", "0"}}));
  EXPECT_TRUE(window.parts.empty());
  // The count was cleared and this call is already included.
  EXPECT_EQ(window.calls, 1u);
  EXPECT_EQ(window.scope, std::string(kEnvironment) + ":owner-2");
}

TEST_F(RecentFeed, AMalformedMainReplyFailsThePass) {
  json no_head = reply(1'000'000, json::array(), 0);
  no_head.erase("head");
  json bad_head = reply(1'000'000, json::array(), 0);
  // Text as expected, but a sign is not part of an unsigned cursor, so it fails in the parser and
  // not in the type check.
  bad_head["head"] = "-1";
  // The third case is a full page of 20 events that does not say where to go on. A case without a
  // reply leaves the queue empty, and the transport then answers 500.
  const struct {
    const char* name;
    std::optional<json> reply;
    std::string error;
  } cases[] = {
      {"no head", no_head, "最近消息 head 无效"},
      {"head not a cursor", bad_head, "游标不是有效的无符号 64 位十进制数"},
      {"cut off without before", reply(1'000'000, events_from(1, 20, 999'000), 20), "最近消息 before 无效"},
      {"service error", std::nullopt, "云端请求失败（HTTP 500），请检查登录状态或稍后重试"},
  };
  for (const auto& c : cases) {
    replies_.clear();
    if (c.reply) replies_.push_back(*c.reply);
    auto got = recent_events(kScope, true);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.message(), c.error) << c.name;
  }
}

TEST_F(RecentFeed, SkippingMarksTheEventRaisesTheCursorAndForgetsIt) {
  testing::TempDir dir;
  Config config;
  config.environment = kEnvironment;
  // Supplies only the store for the marks and the cursor; the window being changed is the one in
  // the fixture's runtime.
  testing::Device device(dir.path(), clock_, config);
  replies_ = {reply(1'000'000, json::array({event(12, 999'000)}), 12)};
  ASSERT_TRUE(recent_events(kScope, false));
  runtime().recent.parts[id_of(12)] = {WipedString("p")};
  // A copy, because skip_recent removes the event from the window and a reference into it would be
  // left dangling.
  const WipingJson held_event = runtime().recent.events.at(12);
  ASSERT_TRUE(runtime().skip_recent(*device.state, kScope, held_event, "skipped:expired-window"));
  // The mark is stored per scope and event id, the cursor per scope alone.
  EXPECT_EQ(device.sync_value("event:" + kScope + ":" + id_of(12)), "skipped:expired-window");
  EXPECT_EQ(device.sync_value("cursor:" + kScope), "12");
  EXPECT_TRUE(runtime().recent.events.empty());
  EXPECT_TRUE(runtime().recent.parts.empty());

  json no_id = event(13, 0);
  no_id.erase("id");
  json no_cursor = event(13, 0);
  no_cursor["cursor"] = 13;
  EXPECT_EQ(runtime().skip_recent(*device.state, kScope, wiping(no_id), "deleted").message(), "事件无效");
  EXPECT_EQ(runtime().skip_recent(*device.state, kScope, wiping(no_cursor), "deleted").message(), "游标无效");
  // Neither refused event, both meant as number 13, has raised the stored cursor.
  EXPECT_EQ(device.sync_value("cursor:" + kScope), "12");
}

// ---- part reads ----

ScriptedRead answer_after(Millis after, long status, const std::string& body) {
  return ScriptedRead{testing::json_reply(status, body), after};
}

TEST_F(RecentFeed, APartReadPostsThePartWithTheTokenAndItsOwnLimit) {
  // Answers after 120 ms, well before a head probe is due at 500 ms, so the part is the only
  // request.
  async_->answer([](const StartedRead&) { return answer_after(Millis(120), 200, R"({"data":"abc"})"); });
  auto part = read_part(2);
  ASSERT_TRUE(part) << part.message();
  ASSERT_TRUE(part->reply);
  EXPECT_EQ(*text_member(*part->reply, "data"), "abc");
  const auto started = async_->started();
  ASSERT_EQ(started.size(), 1u);  // done before the first probe was due
  EXPECT_EQ(started[0].url, "https://rest.test/neondb/rest/v1/rpc/clipboard_sync_v3");
  EXPECT_EQ(started[0].action, "part");
  EXPECT_EQ(started[0].data, json({{"id", id_of(7)}, {"part", 2}}));
  // Compares the whole list, so an additional header would fail the test as well.
  EXPECT_EQ(started[0].headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer tok"}}));
  EXPECT_EQ(started[0].total_timeout, Millis(12'000));
  EXPECT_EQ(async_->running("part"), 0u);
}

TEST_F(RecentFeed, ANewerHeadInterruptsThePartRead) {
  runtime().recent.head = 50;
  // The first two probes repeat the known head of 50, which is not newer and lets the part run on;
  // the third reports 51 and ends it. With the part itself that makes four started reads.
  int probes = 0;
  async_->answer([&](const StartedRead& read) {
    // This read never finishes by itself; it goes on until it is aborted.
    if (read.action == "part") return ScriptedRead{std::nullopt, Millis(0), true};
    ++probes;
    return answer_after(Millis(0), 200, probes < 3 ? R"({"cursor":"50","liveCursor":"50"})" : R"({"cursor":"51"})");
  });
  auto part = read_part();
  ASSERT_TRUE(part) << part.message();
  EXPECT_FALSE(part->reply);  // interrupted
  const auto started = async_->started();
  ASSERT_EQ(started.size(), 4u);
  for (std::size_t i = 1; i < started.size(); ++i) {
    EXPECT_EQ(started[i].action, "head");
    EXPECT_EQ(started[i].data, json::object());
    // Index 1 compares the first probe with the start of the part, so the pause also applies
    // before the first probe.
    EXPECT_GE(started[i].at - started[i - 1].at, Millis(500)) << i;
  }
  EXPECT_EQ(async_->most_running("part"), 1u);
  EXPECT_EQ(async_->most_running("head"), 1u);
  EXPECT_EQ(async_->running("part"), 0u);  // aborted on the way out
  // The probes had all completed, so the part is the only read left to abort.
  EXPECT_EQ(async_->aborted(), 1u);
}

TEST_F(RecentFeed, AFailedProbeWaitsASecondBeforeTheNext) {
  int probes = 0;
  async_->answer([&](const StartedRead& read) {
    // Three seconds leave room for probes at about 500, 1,500, 2,000 and 2,500 ms, enough to see
    // the long pause and then a normal one.
    if (read.action == "part") return answer_after(Millis(3'000), 200, R"({"data":"x"})");
    ++probes;
    // Cursor 0 equals the head of an unused window, so the successful probes do not interrupt the
    // part.
    return probes == 1 ? answer_after(Millis(0), 503, "{}") : answer_after(Millis(0), 200, R"({"cursor":"0"})");
  });
  auto part = read_part();
  ASSERT_TRUE(part) << part.message();
  ASSERT_TRUE(part->reply);
  const auto started = async_->started();
  ASSERT_GE(started.size(), 4u);
  EXPECT_GE(started[2].at - started[1].at, Millis(1'000));
  // One success brings the interval back from a second to half a second.
  EXPECT_GE(started[3].at - started[2].at, Millis(500));
  EXPECT_LT(started[3].at - started[2].at, Millis(1'000));
}

TEST_F(RecentFeed, AStopThePairingViewOrAClosedReadEndsThePartRead) {
  // The third part closes after 700 ms, when the probe started at about 500 ms is still running,
  // so this way out must end that probe too.
  const struct {
    const char* name;
    bool stop;
    std::uint32_t pairing;
    ScriptedRead part;
    std::string error;
  } cases[] = {
      {"sync turned off", true, 0, {std::nullopt, Millis(0), true}, "同步已关闭"},
      {"pairing view open", false, 1, {std::nullopt, Millis(0), true}, "同步已关闭"},
      {"read closed without a result", false, 0, {std::nullopt, Millis(700)}, "云端分块读取已中断"},
  };
  for (const auto& c : cases) {
    // Both flags keep the values of the previous case and would end the next read for the wrong
    // reason.
    cloud_->stop.store(false);
    cloud_->pairing_activity.store(0);
    async_->answer([&](const StartedRead& read) {
      if (read.action == "part") {
        // The flags change while the read runs.
        cloud_->stop.store(c.stop);
        cloud_->pairing_activity.store(c.pairing);
        return c.part;
      }
      // The probe never answers, so the check on running head reads below shows that it was
      // aborted and did not simply finish.
      return ScriptedRead{std::nullopt, Millis(0), true};
    });
    auto part = read_part();
    ASSERT_FALSE(part) << c.name;
    EXPECT_EQ(part.message(), c.error) << c.name;
    EXPECT_EQ(async_->running("part"), 0u) << c.name;
    EXPECT_EQ(async_->running("head"), 0u) << c.name;
  }
}

TEST_F(RecentFeed, APartOutcomeIsReadWithItsLimitAndStatus) {
  // The scripted client does not measure bodies, so the flag is set by hand next to a body one
  // byte over the limit.
  HttpReply oversized = testing::json_reply(200, std::string(kReplyLimit + 1, ' '));
  oversized.over_limit = true;
  // Status 200 with a body that breaks off: the transfer error has to be reported before anyone
  // tries to parse the rest as JSON.
  HttpReply cut = testing::json_reply(200, R"({"data":)");
  cut.read_error = "Failure when receiving data from the peer";
  // The nested body is well-formed and, at about 200,000 characters, far below the size limit, so
  // it is refused for its depth. The grant error arrives with status 200 and is recognised by its
  // "error" member.
  const struct {
    const char* name;
    clipboard_core::Result<HttpReply> outcome;
    std::string error;
    bool token_dropped;
  } cases[] = {
      {"1,048,577 bytes", oversized, "云端响应超过限制", false},
      {"HTTP 503", testing::json_reply(503, R"({"message":"busy"})"), "云端读取失败（HTTP 503）", false},
      {"HTTP 401", testing::json_reply(401, "{}"), "云端读取失败（HTTP 401）", true},
      {"not JSON", testing::json_reply(200, "<html>"), "云端返回了无效数据", false},
      {"nested 100,000 levels",
       testing::json_reply(200, R"({"data":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}"),
       "云端返回了无效数据", false},
      {"grant error", testing::json_reply(200, R"({"error":"expired"})"), "临时授权读取失败，请重新连接", false},
      {"no status line", clipboard_core::fail("Couldn't connect to server"), "Couldn't connect to server", false},
      {"reset while reading", cut, "Failure when receiving data from the peer", false},
  };
  for (const auto& c : cases) {
    // The 401 case drops the token, so each case gets a new one and token_dropped speaks for that
    // case only.
    runtime().api_token = ApiToken{WipedString("tok"), clock_->now() + Millis(3'600'000)};
    async_->answer([&](const StartedRead&) { return ScriptedRead{c.outcome, Millis(50)}; });
    auto part = read_part();
    ASSERT_FALSE(part) << c.name;
    EXPECT_EQ(part.message(), c.error) << c.name;
    EXPECT_EQ(!runtime().api_token.has_value(), c.token_dropped) << c.name;
  }
}

TEST_F(RecentFeed, A401ToTheHeadProbeDropsTheToken) {
  async_->answer([](const StartedRead& read) {
    // The probe at about 500 ms fails, and the next would be due a second later. The part is done
    // at 1,000 ms, which is why one probe is counted below.
    if (read.action == "part") return answer_after(Millis(1'000), 200, R"({"data":"x"})");
    return answer_after(Millis(0), 401, "{}");
  });
  auto part = read_part();
  ASSERT_TRUE(part) << part.message();
  // The refused probe costs the token but not the part, which was already under way.
  ASSERT_TRUE(part->reply);
  EXPECT_EQ(async_->count("head"), 1u);
  EXPECT_FALSE(runtime().api_token);
}

TEST_F(RecentFeed, AnEndedTemporaryGrantStartsNoRead) {
  const struct {
    const char* name;
    // Added to the current time. With 0 the grant ends at this very moment and already counts as
    // ended.
    std::int64_t expires_in_ms;
    // The last case still has 60 seconds left, so its version 1 is the only reason to refuse it.
    std::uint8_t version;
  } cases[] = {
      {"expired", 0, 2},
      {"expired long ago", -1'000, 2},
      {"an older transport", 60'000, 1},
  };
  for (const auto& c : cases) {
    TemporaryGrant grant;
    grant.id = "grant-1";
    grant.expires_at = clock_->epoch_ms() + c.expires_in_ms;
    grant.transport_version = c.version;
    runtime().secrets.temporary = grant;
    auto part = read_part();
    ASSERT_FALSE(part) << c.name;
    EXPECT_EQ(part.message(), "临时授权已失效，请重新扫码") << c.name;
  }
  // The grant is checked before anything is sent, so none of the cases started a part or a probe.
  EXPECT_TRUE(async_->started().empty());
}

}  // namespace
}  // namespace cloud
