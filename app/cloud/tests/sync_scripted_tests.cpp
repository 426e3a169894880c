// Sync passes on scripted replies: the upload of one, three, duplicate and interrupted parts,
// and the conditions of the automatic pasteboard write.
#include <gtest/gtest.h>

#include "clipboard_core/content_token.hpp"
#include "cloud/async_client.hpp"
#include "cloud/engine.hpp"
#include "cloud/envelope.hpp"
#include "cloud/recovery_key.hpp"
#include "cloud/session_file.hpp"
#include "cloud/sync_pass.hpp"
#include "cloud/transport.hpp"
#include "cloud_fixture.hpp"
#include "fake_transport.hpp"

namespace cloud {
namespace {

using nlohmann::json;
using testing::Device;
using testing::FakeEngineClock;
using testing::FakeTransport;
using testing::TempDir;

// The fixture seals other devices' events with this key and also gives it to the runtime, so a
// pass can open them.
const char* const kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const char* const kDeviceId = "7d0c2a4e-8f6b-4c1d-9a3e-2b5f6c7d8e9f";
// Scripted events carry this id so that they differ from the runtime's own device.
const char* const kOtherDevice = "0b7c1e52-6f0a-4d3b-8c2e-9a1f3b5d7e60";

// The environment goes into the scope and into the text each event is sealed with, so the runtime
// and the helpers must both take it from here.
Config test_config() {
  Config config;
  config.rest_host = "rest.test";
  config.auth_host = "auth.test";
  config.environment = "quillnest-dev-project-0001:br-dev-main-001:v1";
  return config;
}

// Answers part reads and head probes at once from the scripted service.
class InstantAsyncClient final : public AsyncClient {
 public:
  explicit InstantAsyncClient(std::shared_ptr<FakeTransport> transport) : transport_(std::move(transport)) {}
  // The request is sent before this returns, so a scripted handler has already run by the time the
  // caller first polls.
  clipboard_core::Result<std::shared_ptr<AsyncRead>> start(HttpRequest request) override {
    struct Read final : AsyncRead {
      std::optional<clipboard_core::Result<HttpReply>> outcome;
      std::optional<clipboard_core::Result<HttpReply>> poll(Millis) override {
        // The reply is handed over once; a further poll finds nothing.
        return std::exchange(outcome, std::nullopt);
      }
      bool closed() const override { return false; }
      void abort() override {}
    };
    auto read = std::make_shared<Read>();
    read->outcome = transport_->send(request);
    return std::shared_ptr<AsyncRead>(read);
  }

 private:
  std::shared_ptr<FakeTransport> transport_;
};

// `function` is "metadata" or "sync", taken from the end of the URL; `data` is the request's
// p_data, or an empty object when it has none.
struct Call {
  std::string function;
  std::string action;
  json data;
};

// Runs the real pass against handlers looked up by action, and logs each request so that a test
// can check what was sent, in which order and how often. Nothing runs by itself: each call of
// pass() is one pass.
class Pass : public ::testing::Test {
 public:
  using Handler = std::function<json(const json& data)>;

  void SetUp() override {
    device_ = std::make_unique<Device>(dir_.path(), clock_, test_config());
    // Rows and cursors are stored under this scope, and the helpers look them up with the same
    // scope().
    device_->set_sync_value("active_owner", scope());
    Runtime runtime;
    runtime.engine = device_->engine;
    runtime.client = transport_;
    runtime.async_client = std::make_shared<InstantAsyncClient>(transport_);
    runtime.session_path = dir_.path() / kSessionFileName;
    runtime.secrets.cookie = "a.session_token=c";
    runtime.secrets.owner = "owner-1";
    runtime.secrets.email = "a@b.test";
    runtime.secrets.key = kKey;
    runtime.secrets.enabled = true;
    runtime.secrets.device = kDeviceId;
    runtime.secrets.environment = test_config().environment;
    // The expiry lies 100,000 hours ahead of the fake clock, so the token does not run out during
    // a test.
    runtime.api_token = ApiToken{WipedString("token"), clock_->now() + std::chrono::hours(100'000)};
    cloud_ = std::make_shared<CloudState>(std::move(runtime), CloudStatus{}, std::vector<ConnectedDevice>{},
                                          PairingAccess{}, std::make_shared<WakeChannel>(clock_));
    device_->app.manage(cloud_);
    // The handler reads the members when a request arrives, so a test can move the head after
    // SetUp.
    on("head", [this](const json&) { return json{{"cursor", head_}, {"liveCursor", live_}}; });
    // An empty pull gives back the cursors it was asked from, which leaves both where they were. A
    // test that replaces this has to supply all five members or expect the pass to object.
    on("pull", [](const json& data) {
      return json{{"events", json::array()},
                  {"scanned", 0},
                  {"through", data.value("after", "0")},
                  {"origins", json::array()},
                  {"originThrough", data.value("originAfter", "0")}};
    });
    on("recent", [this](const json&) {
      return json{{"serverNow", clock_->epoch_ms()}, {"events", recent_}, {"head", head_}};
    });
    on("metadata:pull", [](const json&) { return json{{"changes", json::array()}, {"initialized", false}}; });
    transport_->answer([this](const testing::SentRequest& sent) -> clipboard_core::Result<HttpReply> {
      const json body = json::parse(sent.body);
      const bool metadata = sent.url.ends_with("clipboard_metadata_v1");
      // Both functions have a "pull" action, so the metadata handlers are kept under a prefix.
      Call call{metadata ? "metadata" : "sync", body.value("p_action", ""), body.value("p_data", json::object())};
      Handler handler;
      {
        // The lock covers only the log and the lookup. The handler is copied out and runs after
        // the block, because a handler may call calls() or on(), which take the same mutex and
        // would deadlock.
        std::lock_guard lock(mutex_);
        // Logged before the handler runs, so a handler that counts calls includes the present one,
        // and an unscripted request is logged too.
        calls_.push_back(call);
        auto found = handlers_.find(metadata ? "metadata:" + call.action : call.action);
        // An action without a handler gets an error reply, so a request the test did not foresee
        // is not taken for a success.
        if (found == handlers_.end()) return testing::json_reply(400, R"({"code":"BAD","message":"unscripted"})");
        handler = found->second;
      }
      return testing::json_reply(200, handler(call.data).dump());
    });
  }

  std::string scope() const { return test_config().environment + ":owner-1"; }
  // Replaces an earlier handler of the same action, including the defaults from SetUp.
  void on(const std::string& action, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[action] = std::move(handler);
  }
  // Sync calls only, in the order sent since SetUp; a test with several cases has to compare with
  // an earlier count.
  std::vector<Call> calls(const std::string& action) {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (c.function == "sync" && c.action == action) out.push_back(c);
    }
    return out;
  }
  // The runtime lock is held until the pass returns.
  clipboard_core::Status pass() {
    auto runtime = cloud_->runtime.lock();
    return (*runtime)->sync(device_->app, *device_->state, *cloud_);
  }
  // Only the test's own thread runs passes here, so the lock need not be held.
  Runtime& runtime() { return **cloud_->runtime.lock(); }
  void set_auto_receive(bool on) {
    auto inner = device_->state->inner->lock();
    (*inner)->settings.auto_receive_clipboard = on;
  }
  clipboard_core::Status capture(const std::string& text) {
    auto item = clipboard_core::ClipboardItem::from_text(text, "编辑器", "editor", "测试电脑");
    auto inner = device_->state->inner->lock();
    return (*inner)->store.capture(item);
  }
  // The outer dereference assumes that the store could be read; an empty result means that no row
  // waits for this scope.
  std::optional<clipboard_store::SyncPending> pending() {
    auto inner = device_->state->inner->lock();
    return *(*inner)->store.sync_pending(scope());
  }
  // A failed read and a missing record both come back as no value.
  std::optional<clipboard_core::ClipboardItem> record(const std::string& id) {
    auto inner = device_->state->inner->lock();
    auto item = (*inner)->store.get(id);
    if (!item) return std::nullopt;
    return *item;
  }
  // The sealed content of an event of another device, as a sender would upload it.
  std::string sealed_text(const std::string& event_id, const std::string& text, bool history_only = false) {
    clipboard_core::sync::CapturePayload payload;
    payload.history_only = history_only;
    payload.item = clipboard_core::ClipboardItem::from_text(text, "浏览器", "browser", "另一台电脑");
    const std::string plain_text = clipboard_core::write_json(payload);
    // The seal is tied to the environment, the owner and the event id, so the content opens only
    // in an event that carries this same id.
    auto sealed = seal(kKey, std::span(reinterpret_cast<const std::uint8_t*>(plain_text.data()), plain_text.size()),
                       aad_text(test_config().environment, "owner-1", event_id));
    return *sealed;
  }
  json text_event(const std::string& id, const std::string& cursor, const std::string& text,
                  bool history_only = false) {
    // The content travels inline, so one part is announced and no part read is needed. The
    // history-only flag is set on the event and inside the sealed payload alike. The 300 wire
    // bytes are a fixed figure, not the sealed length.
    return json{{"id", id},
                {"cursor", cursor},
                {"device", kOtherDevice},
                {"committedAt", clock_->epoch_ms() - 1'000},
                {"wireBytes", 300},
                {"parts", 1},
                {"historyOnly", history_only},
                {"inline", sealed_text(id, text, history_only)}};
  }

  TempDir dir_;
  std::shared_ptr<FakeEngineClock> clock_ = std::make_shared<FakeEngineClock>();
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::unique_ptr<Device> device_;
  std::shared_ptr<CloudState> cloud_;
  // Guards handlers_ and calls_ only; head_, live_ and recent_ are changed between passes or from
  // within a handler.
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<Call> calls_;
  std::string head_ = "0";
  std::string live_ = "0";
  json recent_ = json::array();
};

TEST_F(Pass, ASinglePartIsPublishedWithoutCommitAndTheRowGoes) {
  ASSERT_TRUE(capture("短文本"));
  ASSERT_TRUE(pending());
  // No handler for "stage" or "commit" is set: content that fits one part must go up in this
  // single request.
  on("publish", [](const json&) { return json{{"duplicate", false}, {"deleted", false}, {"cursor", "42"}}; });
  ASSERT_TRUE(pass()) << runtime().status.last_error.value_or("");
  auto published = calls("publish");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].data["parts"], 1);
  EXPECT_EQ(published[0].data["part"], 0);
  EXPECT_EQ(published[0].data["device"], kDeviceId);
  EXPECT_EQ(published[0].data["digest"].get<std::string>().size(), 64u);
  EXPECT_EQ(published[0].data["originDevice"], kDeviceId);
  EXPECT_TRUE(published[0].data["origin"].is_object());
  EXPECT_TRUE(calls("commit").empty());
  EXPECT_TRUE(calls("stage").empty());
  EXPECT_FALSE(pending());
}

TEST_F(Pass, ThreePartsGoOnePerPassAndTheLastCommits) {
  // Sealing makes the text longer: the 800,000 characters end up above 2 × 524,288 = 1,048,576 and
  // at most 1,572,864, hence three parts.
  ASSERT_TRUE(capture(std::string(800'000, 'q')));
  on("stage", [](const json&) { return json{{"duplicate", false}, {"deleted", false}}; });
  on("commit", [](const json&) { return json{{"duplicate", false}, {"deleted", false}, {"cursor", "7"}}; });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pass()) << runtime().status.last_error.value_or("");
    auto staged = calls("stage");
    ASSERT_EQ(staged.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(staged.back().data["part"], i);
    EXPECT_EQ(staged.back().data["parts"], 3);
    if (i < 2) {
      // The row stays until the commit, and the status counts the parts already sent: "1/3" after
      // the first pass.
      EXPECT_EQ(runtime().status.state, "正在上传 " + std::to_string(i + 1) + "/3");
      EXPECT_TRUE(calls("commit").empty());
      EXPECT_TRUE(pending());
    }
  }
  ASSERT_EQ(calls("commit").size(), 1u);
  EXPECT_FALSE(pending());
  // The parts put together in the order sent must form one whole envelope.
  std::string joined;
  for (const auto& c : calls("stage")) joined += c.data["data"].get<std::string>();
  EXPECT_TRUE(parse_envelope(joined));
}

// A large payload is read and parsed once: the later parts go from what the first pass kept,
// even when the waiting row's payload no longer reads.
TEST_F(Pass, LaterPartsGoFromTheFirstPassesSealedTextWithoutReadingThePayloadAgain) {
  const std::string text(800'000, 'p');
  ASSERT_TRUE(capture(text));
  on("stage", [](const json&) { return json{{"duplicate", false}, {"deleted", false}}; });
  on("commit", [](const json&) { return json{{"duplicate", false}, {"deleted", false}, {"cursor", "9"}}; });
  ASSERT_TRUE(pass()) << runtime().status.last_error.value_or("");
  {
    auto inner = device_->state->inner->lock();
    // The first pass has sent part 0. From here on the row holds nothing to seal, so passes two
    // and three can succeed only with what the runtime kept.
    ASSERT_TRUE((*inner)->store.connection().execute("UPDATE sync_outbox SET payload='{}'"));
  }
  ASSERT_TRUE(pass()) << runtime().status.last_error.value_or("");
  ASSERT_TRUE(pass()) << runtime().status.last_error.value_or("");
  auto staged = calls("stage");
  ASSERT_EQ(staged.size(), 3u);
  for (const auto& part : staged) EXPECT_TRUE(part.data["origin"].is_object());
  ASSERT_EQ(calls("commit").size(), 1u);
  EXPECT_FALSE(pending());
  std::string joined;
  for (const auto& c : staged) joined += c.data["data"].get<std::string>();
  // The joined text opens only if all three parts come from one sealing under the id that was
  // staged; parts of separate sealings would not fit together.
  auto opened = open(kKey, joined, runtime().aad(staged[0].data["id"].get<std::string>()));
  ASSERT_TRUE(opened) << opened.message();
  auto payload = clipboard_core::sync::parse_capture_payload(std::string(opened->begin(), opened->end()));
  ASSERT_TRUE(payload) << payload.message();
  EXPECT_EQ(payload->item.text, text);
}

TEST_F(Pass, ADuplicateOrDeletedAnswerEndsTheUploadAndFetchesTheEarlierEvent) {
  const std::string earlier = "3f6a2b1c-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  struct Case {
    const char* name;
    json answer;
    // How many "event" requests the pass should make: a duplicate answer names an event to fetch,
    // a deleted one names none.
    std::size_t fetched;
  };
  const Case cases[] = {
      {"duplicate", {{"duplicate", true}, {"deleted", false}, {"event", earlier}}, 1},
      {"deleted", {{"deleted", true}}, 0},
  };
  for (const auto& c : cases) {
    // The name at the end gives each case its own content, so the second capture is not a repeat
    // of the first.
    const std::string text = std::string(800'000, 'a') + c.name;
    ASSERT_TRUE(capture(text));
    on("stage", [&](const json&) { return c.answer; });
    // The earlier event holds the same content in three parts; it is read whole, stored, and
    // not written.
    const std::string sealed = sealed_text(earlier, text);
    on("event", [&](const json&) {
      return json{{"id", earlier}, {"cursor", "3"},       {"device", kOtherDevice}, {"wireBytes", sealed.size()},
                  {"parts", 3},    {"historyOnly", false}};
    });
    on("part", [&](const json& data) {
      // Cuts as a sender does: parts 0 and 1 are full, and part 2 starts at 1,048,576 and takes
      // what is left. The announced three parts must match the sealed length.
      return json{{"data", sealed.substr(data["part"].get<std::size_t>() * 524'288, 524'288)}};
    });
    // The log runs on across the cases, so only the increase counts.
    const std::size_t events_before = calls("event").size();
    auto passed = pass();
    ASSERT_TRUE(passed) << c.name << ": " << passed.message();
    EXPECT_EQ(calls("event").size() - events_before, c.fetched) << c.name;
    EXPECT_FALSE(pending()) << c.name;
    EXPECT_TRUE(calls("commit").empty()) << c.name;
  }
  // One "stage" call for each of the two cases: the answer to part 0 ends the upload, and the
  // other two parts are not sent.
  EXPECT_EQ(calls("stage").size(), 2u);
  // The local record keeps its id; the earlier event is marked handled.
  EXPECT_FALSE(record("cloud-" + earlier));
  // The handled mark keeps the scope and the event id in its key, apart from any record, so it
  // exists even though no "cloud-" record was made.
  EXPECT_TRUE(device_->sync_value("event:" + scope() + ":" + earlier));
  std::lock_guard lock(device_->system.mutex);
  EXPECT_EQ(device_->system.clipboard_text, "");
}

TEST_F(Pass, TurningSyncOffDuringAPartSendsThatPartAgainLater) {
  ASSERT_TRUE(capture(std::string(1'700'000, 'z')));  // five parts
  on("stage", [this](const json& data) {
    // Part 2 is the third call, counted as it is logged before this runs. When it is sent again
    // the count is 4, so sync is not stopped a second time.
    if (data["part"] == 2 && calls("stage").size() == 3) cloud_->stop.store(true);
    return json{{"duplicate", false}, {"deleted", false}};
  });
  ASSERT_TRUE(pass());
  ASSERT_TRUE(pass());
  auto stopped = pass();
  // The service accepted the part, but the pass ends with an error and does not count the part as
  // sent.
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.message(), "同步已关闭");
  cloud_->stop.store(false);
  ASSERT_TRUE(pass());
  auto staged = calls("stage");
  ASSERT_EQ(staged.size(), 4u);
  // The upload resumes at the unconfirmed part, neither from part 0 nor past it. The data must
  // equal the first attempt's, since parts 0 and 1 already belong to that sealed text.
  EXPECT_EQ(staged[3].data["part"], 2);
  EXPECT_EQ(staged[3].data["data"], staged[2].data["data"]);
}

TEST_F(Pass, WithoutARecoveryKeyThePassFails) {
  // Only the key is removed; the owner, cookie and enabled flag stay, so the sentence below
  // answers the missing key alone.
  runtime().secrets.key.reset();
  auto failed = pass();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.message(), "请先设置恢复密钥");
}

// With no origins in the reply, a cursor beyond the one asked from would make later pulls start
// after origins that never arrived. Such a reply fails the pass; an equal or older cursor is
// accepted.
TEST_F(Pass, APullWithoutOriginsCannotMoveTheOriginCursorOn) {
  const struct {
    const char* name;
    std::string origin_through;
    bool refused;
  } cases[] = {
      {"the cursor asked from", "5", false},
      {"an older cursor", "3", false},
      {"one further", "6", true},
      {"far ahead", "999999999999", true},
  };
  for (const auto& c : cases) {
    // Each case starts from 5 again.
    device_->set_sync_value("origin-cursor:" + scope(), "5");
    on("pull", [&](const json& data) {
      return json{{"events", json::array()},
                  {"scanned", 0},
                  {"through", data.value("after", "0")},
                  {"origins", json::array()},
                  {"originThrough", c.origin_through}};
    });
    auto result = pass();
    if (c.refused) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.message(), "云端返回了无效数据") << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.message());
    }
    EXPECT_EQ(calls("pull").back().data["originAfter"], "5") << c.name;
    // The stored cursor stays at 5 in all four cases: "3" does not move it back and "6" does not
    // move it on.
    EXPECT_EQ(device_->sync_value("origin-cursor:" + scope()), "5") << c.name;
  }
}

TEST_F(Pass, AHistoryDownloadAsksForOriginsFromTheStart) {
  device_->set_sync_value("cursor:" + scope(), "40");
  device_->set_sync_value("origin-cursor:" + scope(), "999999999999");
  // The command only asks for the download; the requests are made by the pass that follows.
  ASSERT_EQ(device_->call("cloud_download_history").text(), "null");
  ASSERT_TRUE(pass()) << runtime().status.last_error.value_or("");
  const json asked = calls("pull").back().data;
  // Both stored cursors, 40 and the far one, are passed over, so a stored cursor that is too high
  // cannot hide older entries from a history download.
  EXPECT_EQ(asked["after"], "0");
  EXPECT_EQ(asked["originAfter"], "0");
}

// ---- receiving ----

class Receive : public Pass {
 public:
  void SetUp() override {
    Pass::SetUp();
    set_auto_receive(true);
    // This pass over the empty feed brings the runtime to the caught-up state, so events offered
    // later arrive as new ones. Automatic receiving has to be on before the tests offer anything.
    ASSERT_TRUE(pass()) << runtime().status.last_error.value_or("");  // caught up at head 0
    ASSERT_TRUE(runtime().caught_up);
  }
  // One live event at cursor 1 from another device, the service's head naming it.
  void offer(const json& event) {
    // The event's cursor, the head and the live cursor all have to say 1; a live cursor beyond the
    // event's prevents the write.
    recent_ = json::array({event});
    head_ = "1";
    live_ = "1";
  }
  std::string pasted() {
    std::lock_guard lock(device_->system.mutex);
    return device_->system.clipboard_text;
  }
};

TEST_F(Receive, TheNewestLiveItemIsStoredAndWrittenWithItsMarker) {
  const std::string id = "5b0e9c8d-7a6f-4e5d-9c4b-3a2f1e0d9c8b";
  offer(text_event(id, "1", "从另一台电脑复制"));
  ASSERT_TRUE(pass()) << runtime().status.last_error.value_or("");
  auto stored = record("cloud-" + id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text, "从另一台电脑复制");
  // The expected value is built with empty source fields, which shows that the fingerprint of a
  // text does not depend on where it was copied.
  EXPECT_EQ(stored->fingerprint, clipboard_core::ClipboardItem::from_text("从另一台电脑复制", "", "", "").fingerprint);
  EXPECT_EQ(pasted(), "从另一台电脑复制");
  {
    std::lock_guard lock(device_->system.mutex);
    const auto& marker = device_->system.clipboard_formats.at("application/x-quillnest-event");
    EXPECT_EQ(std::string(marker.begin(), marker.end()), R"({"event":")" + id + R"(","v":1})");
  }
  auto inner = device_->state->inner->lock();
  // The pass has to note the pasteboard's change count after its own write.
  EXPECT_EQ((*inner)->ignore_sequence, device_->system.change_count);
}

TEST_F(Receive, TheWriteWaitsForEveryConditionAndOtherwiseOnlyStores) {
  struct Case {
    const char* name;
    // Breaks one condition once the event has been offered, and leaves the others met.
    std::function<void(Receive&)> arrange;
    bool history_only;
  };
  const Case cases[] = {
      {"a capture waits for upload",
       [](Receive& t) {
         // The capture is made while the pass is asking for the head. A row already waiting at the
         // start would be uploaded by the pass, and "publish" has no handler here.
         t.on("head", [&t](const json&) {
           EXPECT_TRUE(t.capture("本机刚复制"));
           return json{{"cursor", t.head_}, {"liveCursor", t.live_}};
         });
       },
       false},
      {"the service's live cursor moved on", [](Receive& t) { t.live_ = "2"; }, false},
      {"automatic receiving off", [](Receive& t) { t.set_auto_receive(false); }, false},
      {"sync turned off during head",
       [](Receive& t) {
         // Sync is still on when the pass begins and goes off only with this reply, between
         // receiving the event and writing it.
         t.on("head", [&t](const json&) {
           t.cloud_->stop.store(true);
           return json{{"cursor", t.head_}, {"liveCursor", t.live_}};
         });
       },
       false},
      {"history-only upload", [](Receive&) {}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device for each case.
    struct Fresh : Receive {
      // The base class leaves TestBody pure, so the struct needs one to be created by hand. The
      // framework does not run such an object, which is why SetUp is called explicitly.
      void TestBody() override {}
    } t;
    t.SetUp();
    // The case number supplies the last digit, so each case has an id of its own.
    const std::string id = "5b0e9c8d-7a6f-4e5d-9c4b-3a2f1e0d9c8" + std::to_string(n++);
    // Has to come before arrange: offer sets live_ to "1" and would undo the case that moves it to
    // "2".
    t.offer(t.text_event(id, "1", "只进历史", c.history_only));
    c.arrange(t);
    (void)t.pass();
    // The result of the pass is not checked, since turning sync off may end it with an error. What
    // counts in each case is that the record is there and the pasteboard is untouched.
    EXPECT_TRUE(t.record("cloud-" + id));
    EXPECT_EQ(t.pasted(), "");
    t.cloud_->stop.store(false);
  }
}

TEST_F(Receive, AFailedPasteboardWriteIsANoticeNotAFailure) {
  device_->system.write_fails = true;
  const std::string id = "5b0e9c8d-7a6f-4e5d-9c4b-3a2f1e0d9c8b";
  offer(text_event(id, "1", "写不进去"));
  // The pass still succeeds and the record stays; the user learns of the failed write only through
  // the sentence in last_error.
  ASSERT_TRUE(pass());
  EXPECT_TRUE(record("cloud-" + id));
  EXPECT_EQ(runtime().status.last_error, "历史已接收，但写入系统剪贴板失败，请手动复制");
}

}  // namespace
}  // namespace cloud
