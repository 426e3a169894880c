// Whole pairings against the development service (scripts/with-cloud-service.sh): the back end
// through its commands, the service's phone simulator, and a driver that plays the page's half
// (keys, signing, hello check, channel envelope). Then work under the grant, its end, and the
// attacks the service and the back end must refuse.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "clipboard_core/random.hpp"
#include "cloud/engine.hpp"
#include "cloud/pairing/service.hpp"
#include "cloud/session_file.hpp"
#include "cloud_fixture.hpp"
#include "control_api.hpp"
#include "json_lines_process.hpp"
#include "pairing_flow.hpp"
#include "sim_device.hpp"

namespace cloud {
namespace {

using nlohmann::json;
using testing::ControlApi;
using testing::Device;
using testing::FakeEngineClock;
using testing::JsonLinesProcess;
using testing::phone_identity;
using testing::phone_step;
using testing::SimDevice;
using testing::TempDir;

// A day in milliseconds: 24 × 60 × 60 × 1000. The tests expect a temporary grant to last this
// long, and they move the service's clock by it to bring a grant to its end.
constexpr std::int64_t kDay = 86'400'000;
// Pairing requests and requests under a grant go to this same path, so the log and the faults tell
// them apart by the action beside it, such as "/pair/state" or "/grant/data".
const char* const kPairing = "/neondb/rest/v1/rpc/clipboard_pairing_v2";

// The random UUID gives each call an account that no earlier run has used, so whatever the running
// service still stores cannot change a test's outcome.
std::string fresh_email() { return "p-" + clipboard_core::new_uuid_v4() + "@quillnest.test"; }

// A missing file reads as an empty string, so a comparison of before and after also holds when the
// file exists at neither time.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Seeds the fake clock with real time. Signed requests carry the sender's time and the service
// refuses a stale one, so a desktop started at an arbitrary epoch could not pair.
std::int64_t real_epoch_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// One desktop: its device, and the page-role driver with the pairing session it runs.
struct Desktop : testing::PagePairing {
  // desktop() fills this pointer and leaves `sim` null, sim_desktop() does the reverse. A test may
  // dereference just the one its factory made.
  std::unique_ptr<Device> device;  // on the test's clock, without sync passes
  std::unique_ptr<SimDevice> sim;  // or on the real clock with the real sync pass

  // Goes through `send`, which the factory has bound to either kind of device, so the same pairing
  // steps drive both.
  quill_nest_app::Answer call(std::string_view command, const json& args = json::object()) {
    return send(command, args);
  }
};

class PairingService : public ::testing::Test {
 protected:
  // The anonymous token, the faults and the service's clock all live outside the fixture. Without
  // this reset a token left by an earlier test would spoil the counts of token requests, and a
  // leftover fault would answer the wrong request. An empty object sets the clock back to no
  // offset.
  void SetUp() override {
    pairing::forget_anonymous_token();
    control_.clear_faults();
    control_.request("POST", "/clock", json::object());
  }
  // Repeated after the test because an ASSERT may leave it halfway, with a fault pending or the
  // service's clock shifted for whoever uses the service next.
  void TearDown() override {
    control_.clear_faults();
    control_.request("POST", "/clock", json::object());
  }

  // Each call appends a directory, so `dirs_.back()` belongs to the desktop made last: read its
  // files before making another. The fixture owns the directories, which therefore outlive the
  // Desktop held in the test body.
  Desktop desktop() {
    Desktop d;
    dirs_.push_back(std::make_unique<TempDir>());
    d.device = std::make_unique<Device>(dirs_.back()->path(), clock_, testing::service_config());
    // Captures the device's address, not `d`. The Desktop may be moved on return, but the object
    // behind the unique_ptr stays where it is.
    d.send = [device = d.device.get()](std::string_view command, const json& args) {
      return device->call(command, args);
    };
    auto started = d.device->start();
    EXPECT_TRUE(started) << (started ? "" : started.message());
    return d;
  }
  // A desktop on the real clock with the real sync pass.
  Desktop sim_desktop(const std::string& name) {
    Desktop d;
    // Adds nothing to `dirs_` and does not use `clock_`, so neither `dirs_.back()` nor a clock
    // step applies to a desktop made here.
    d.sim = std::make_unique<SimDevice>(name);
    d.send = [sim = d.sim.get()](std::string_view command, const json& args) { return sim->call(command, args); };
    auto started = d.sim->start();
    EXPECT_TRUE(started) << (started ? "" : started.message());
    return d;
  }
  // The code must be sent first, since control_.otp() then asks the service for the code of this
  // address. Failures are recorded with EXPECT, so the caller runs on after one.
  void sign_in(Device& d, const std::string& email) {
    EXPECT_EQ(d.call("cloud_send_code", {{"email", email}}).text(), "null");
    auto answer = d.call("cloud_login", {{"email", email}, {"code", control_.otp(email)}});
    EXPECT_FALSE(answer.is_error()) << answer.text();
  }
  // Signed in with synchronisation on: answers the recovery key the desktop made.
  std::string ready(Device& d, const std::string& email) {
    sign_in(d, email);
    // A successful answer is a JSON string holding the recovery key. After an error the caller
    // gets an empty string, with the failure already recorded.
    auto enabled = d.call("cloud_enable", json::object());
    EXPECT_FALSE(enabled.is_error()) << enabled.text();
    return enabled.is_error() ? std::string() : json::parse(enabled.text()).get<std::string>();
  }
  json status_of(Device& d) { return json::parse(d.call("cloud_status").text()); }

  // Wakes the loop turn by turn until the status shows `state` (a loaded machine may need several).
  bool await_state(Device& d, const std::string& state) {
    for (int turn = 0; turn < 20; ++turn) {
      // The count is taken before the wake. Taken after it, the loop might already be back in its
      // wait, and the test would look for one more wait that need not come. With 5 waits begun,
      // the sixth is the one that closes the turn.
      const std::uint64_t begun = clock_->waits_begun();
      d.cloud()->wake->send();
      // A wait that begins after the wake closes a turn that saw it.
      if (!clock_->await_waiting(begun + 1)) {
        ADD_FAILURE() << "the loop did not come back to its wait";
        return false;
      }
      const json status = status_of(d);
      if (status["state"] == state) return true;
      // A state that does not match yet is no failure. The twentieth turn alone records one, with
      // the whole status as its text.
      if (turn == 19) ADD_FAILURE() << status.dump();
    }
    return false;
  }
  // Moves the desktop's clock to `ms` after the grant's end (negative: before it).
  void to_grant_end(Device& d, std::int64_t ms) {
    // Works while the grant is still in the status; without a number there, get() throws. With the
    // end at 86,400,000, the clock at 10,000 and `ms` at -60,000, the clock advances by 86,330,000
    // and stands a minute before the end.
    const std::int64_t ends = status_of(d)["temporaryExpiresAt"].get<std::int64_t>();
    clock_->advance(Millis(ends + ms - clock_->epoch_ms()));
  }

  ControlApi control_;
  // Shared by the desktops that desktop() makes in one test, so advancing it for one advances it
  // for the others too.
  std::shared_ptr<FakeEngineClock> clock_ = std::make_shared<FakeEngineClock>(real_epoch_ms());
  std::vector<std::unique_ptr<TempDir>> dirs_;
};

// The phone holds the account and the desktop is signed out, so the decision must name the desktop
// as target. The test then follows the grant through installation, requests, the device list and
// its end, reading the status, the service's log and the saved session in turn.
TEST_F(PairingService, ASignedOutDesktopReceivesATemporaryGrantAndWorksUnderIt) {
  JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
  const json owner = phone_identity(phone, {{"kind", "account"}});
  Desktop d = desktop();
  const json decided = d.begin(phone);
  ASSERT_EQ(decided["decision"]["kind"], "temporary");
  ASSERT_EQ(decided["decision"]["target"], "desktop");
  const json args = d.receive_from_phone(phone);
  ASSERT_EQ(d.device->call("cloud_pair_install", args).text(), "null");
  // While pairing counts as active the sync thread sends no grant requests. Ending it lets the
  // turns below do their work.
  d.device->call("cloud_pair_activity", {{"active", false}});

  const json status = status_of(*d.device);
  EXPECT_EQ(status["email"], "临时授权连接");
  EXPECT_FALSE(status["keyReady"]);
  EXPECT_TRUE(status["enabled"]);
  const std::int64_t ends = status["temporaryExpiresAt"].get<std::int64_t>();
  // The grant runs for a day from the moment the service issued it, which is not known here, so
  // the end may differ by up to two minutes (120,000 ms).
  EXPECT_NEAR(static_cast<double>(ends), static_cast<double>(real_epoch_ms() + kDay), 120'000.0);
  // The scope has the form environment:owner:temporary:pairing id. The last two parts keep it
  // distinct from the account's permanent scope, which is environment:owner alone.
  const std::string scope = testing::service_config().environment + ":" + owner["ownerId"].get<std::string>() +
                            ":temporary:" + args["id"].get<std::string>();
  EXPECT_EQ(d.device->sync_value("active_owner"), scope);

  // Every request of the grant desktop now goes to "/grant/data".
  control_.clear_log();
  {
    // The guard is confined to this block because the sync thread needs the same runtime. Held any
    // longer, it would keep the turn below from making its requests.
    auto runtime = d.device->cloud()->runtime.lock();
    auto head = (*runtime)->rpc("head", WipingJson::object());
    EXPECT_TRUE(head) << (head ? "" : head.message());
  }
  ASSERT_TRUE(clock_->step(Millis(600)));  // a turn, whose requests go over the grant too
  const json log = control_.log();
  std::size_t grant_requests = 0;
  for (const json& entry : log) {
    const std::string path = entry["path"];
    // Skips entries that are not remote procedure calls, such as the fetch of an anonymous token,
    // which has a path of its own.
    if (path.find("/rpc/") == std::string::npos) continue;
    EXPECT_EQ(path, kPairing) << entry.dump();
    EXPECT_EQ(entry.value("action", ""), "/grant/data") << entry.dump();
    ++grant_requests;
  }
  // Without this count an empty log would pass the loop above with nothing checked.
  EXPECT_GE(grant_requests, 1u);
  // The directory lists this desktop with the grant's end once a heartbeat's answer is in: on a
  // loaded machine that can take a few more turns.
  std::string devices_text;
  bool listed = false;
  // A clock step that fails ends the polling as well, since no further turn can bring the entry.
  // The separate check of `listed` then reports the failure with the last answer.
  EXPECT_TRUE(testing::eventually([&] {
    auto devices = d.device->call("cloud_devices");
    devices_text = devices.text();
    if (devices.is_error()) return false;
    const json directory = json::parse(devices_text);
    for (const json& device : directory["devices"]) {
      if (device["isLocal"] == true) listed = device["temporaryExpiresAt"] == ends;
    }
    return listed || !clock_->step(Millis(100));
  }));
  EXPECT_TRUE(listed) << ends << " " << devices_text;

  // The log never carries the grant's secrets or the key.
  const std::string everything = log.dump();
  EXPECT_EQ(everything.find(args["signingSecret"].get<std::string>()), std::string::npos);
  EXPECT_EQ(everything.find(args["token"].get<std::string>()), std::string::npos);
  EXPECT_EQ(everything.find(args["key"].get<std::string>()), std::string::npos);

  // The grant ends when both clocks are a day on.
  control_.request("POST", "/clock", {{"offsetMs", kDay}});
  // Zero puts the desktop exactly at the end, not past it, and the expired state is already
  // expected there.
  to_grant_end(*d.device, 0);
  EXPECT_TRUE(await_state(*d.device, "临时授权已到期，请重新扫码"));
  EXPECT_EQ(d.device->sync_value("active_owner"), "");
  // The status shows what is in memory; the file shows what a restart would load. Grant, key and
  // owner must be gone from it too, or the ended grant would come back with the next start.
  auto saved =
      read_session_file(dirs_.back()->path() / kSessionFileName, d.device->system.platform().sync_wrapping_key);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->temporary);
  EXPECT_FALSE(saved->key);
  EXPECT_TRUE(saved->owner.empty());

  testing::expect_sound_timing_log(dirs_.back()->path());
  const auto timing = dirs_.back()->path() / "pairing-timing.jsonl";
  const std::string timing_text = file_bytes(timing);
  EXPECT_EQ(timing_text.find(args["signingSecret"].get<std::string>()), std::string::npos);
}

// In both cases the desktop's own clock is still short of the grant's end, so the service's
// refusal is what must end it. The refusal first marks the grant in memory; the loop's next turn
// then clears the owner and the saved session and sets the state.
TEST_F(PairingService, AGrantTheServiceEndsEndsOnTheDesktopsNextTurn) {
  struct Case {
    const char* name;
    std::function<void(Device&, const json& args)> end;
    bool first_401;  // the first grant request is answered 401 and renews the anonymous token
    // Revoked a day early a grant ended; with the service's clock past its end time it expired.
    const char* state;
  };
  // The case that moves `clock_` stands last. The service's clock is reset after each case but
  // `clock_` is not moved back, and a desktop almost a day ahead would have its signed requests
  // refused as stale in the next pairing.
  const Case cases[] = {
      {"revoked",
       [this](Device&, const json& args) {
         EXPECT_EQ(control_.request("POST", "/grants/revoke", {{"id", args["id"]}})["revoked"], true);
       },
       false, "临时授权已结束，请重新扫码"},
      // The service a day and a minute on, the desktop a minute short of a day: the service says so.
      {"service clock past the end",
       [this](Device& d, const json&) {
         control_.request("POST", "/clock", {{"offsetMs", kDay + 60'000}});
         to_grant_end(d, -60'000);
       },
       true, "临时授权已到期，请重新扫码"},
  };
  for (const auto& c : cases) {
    JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
    phone_identity(phone, {{"kind", "account"}});
    Desktop d = desktop();
    d.begin(phone);
    const json args = d.receive_from_phone(phone);
    ASSERT_EQ(d.call("cloud_pair_install", args).text(), "null") << c.name;
    // The pairing view stays open meanwhile, so the sync thread sends no grant request of its own.
    c.end(*d.device, args);
    if (c.first_401) {
      // With a count of 1 the fault answers one grant request and the next reaches the service
      // itself.
      control_.add_fault({{"path", kPairing},
                          {"action", "/grant/data"},
                          {"status", 401},
                          {"contentType", "application/json"},
                          {"body", R"({"error":"INVALID_TOKEN"})"},
                          {"count", 1}});
    }
    // Cleared after the grant has ended, so the token counts below leave out the fetches made
    // while pairing.
    control_.clear_log();
    {
      auto runtime = d.device->cloud()->runtime.lock();
      if (c.first_401) {
        // The 401 fails this request without a retry: no token has been fetched by the time it
        // returns. It also must not be taken for the end of the grant, hence the general message.
        EXPECT_EQ((*runtime)->rpc("head", WipingJson::object()).message(), "扫码请求未完成，请重试或刷新二维码");
        EXPECT_EQ(control_.logged("/token/anonymous"), 0u) << c.name;
      }
      EXPECT_EQ((*runtime)->rpc("head", WipingJson::object()).message(), "临时授权已到期或撤销，请重新扫码") << c.name;
      // An end time of 0 marks the grant as over in memory at once, before the loop has had a
      // turn.
      EXPECT_EQ((*runtime)->secrets.temporary->expires_at, 0) << c.name;
    }
    // The 401 emptied the anonymous slot: the next request fetched a fresh token.
    EXPECT_EQ(control_.logged("/token/anonymous"), c.first_401 ? 1u : 0u) << c.name;
    // Sent after the guard is released, so the sync thread is free to run and carry out the end
    // that the refusal marked.
    d.call("cloud_pair_activity", {{"active", false}});
    EXPECT_TRUE(await_state(*d.device, c.state)) << c.name;
    EXPECT_EQ(d.device->sync_value("active_owner"), "") << c.name;
    auto saved =
        read_session_file(dirs_.back()->path() / kSessionFileName, d.device->system.platform().sync_wrapping_key);
    ASSERT_TRUE(saved) << c.name;
    EXPECT_FALSE(saved->temporary) << c.name;
    EXPECT_TRUE(saved->owner.empty()) << c.name;
    // SetUp runs once per test, not per case, so the next pairing in this loop needs the faults
    // and the service's clock put back here.
    control_.clear_faults();
    control_.request("POST", "/clock", json::object());
  }
}

// Part reads go over the asynchronous client, not the pairing replies' path: their 401 must
// empty the anonymous slot as well, or every read keeps presenting the refused token.
TEST_F(PairingService, A401ToAPartReadUnderAGrantRenewsTheAnonymousToken) {
  JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
  phone_identity(phone, {{"kind", "account"}});
  Desktop d = desktop();
  d.begin(phone);
  ASSERT_EQ(d.call("cloud_pair_install", d.receive_from_phone(phone)).text(), "null");
  // Holding the runtime keeps the sync thread's own grant requests from taking the fault.
  auto runtime = d.device->cloud()->runtime.lock();
  ASSERT_TRUE(runtime);
  d.call("cloud_pair_activity", {{"active", false}});
  control_.add_fault({{"path", kPairing},
                      {"action", "/grant/data"},
                      {"status", 401},
                      {"contentType", "application/json"},
                      {"body", R"({"error":"INVALID_TOKEN"})"},
                      {"count", 1}});
  control_.clear_log();
  // A random record id is enough, because the test looks at the status handling and the token
  // traffic, not at the content of a part.
  auto refused = (*runtime)->recent_part(*d.device->cloud(), clipboard_core::new_uuid_v4(), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "云端读取失败（HTTP 401）");
  EXPECT_EQ(control_.logged("/token/anonymous"), 0u);
  (void)(*runtime)->recent_part(*d.device->cloud(), clipboard_core::new_uuid_v4(), 0);
  // The second read's own result is ignored, as no such record was ever stored. What counts is
  // that it fetched exactly one token before it went out.
  EXPECT_EQ(control_.logged("/token/anonymous"), 1u);
}

TEST_F(PairingService, ADesktopOfTheAccountWithoutItsKeyReceivesIt) {
  JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
  const std::string email = fresh_email();
  const json owner = phone_identity(phone, {{"kind", "account"}, {"email", email}});
  Desktop d = desktop();
  // Signs in without cloud_enable, so the desktop shares the phone's account but holds no key.
  // That gap is what leads to "permanent-key" instead of "noop".
  sign_in(*d.device, email);
  const json decided = d.begin(phone);
  ASSERT_EQ(decided["decision"]["kind"], "permanent-key");
  ASSERT_EQ(decided["decision"]["target"], "desktop");
  const json args = d.receive_from_phone(phone);
  EXPECT_EQ(args["key"], owner["recoveryKey"]);
  ASSERT_EQ(d.device->call("cloud_pair_install", args).text(), "null");
  const json status = status_of(*d.device);
  EXPECT_TRUE(status["keyReady"]);
  EXPECT_TRUE(status["enabled"]);
  // Unlike a grant's scope this one has no ":temporary:" part: the desktop now works as a full
  // device of the account.
  EXPECT_EQ(d.device->sync_value("active_owner"),
            testing::service_config().environment + ":" + owner["ownerId"].get<std::string>());
}

// The reverse direction: the desktop holds account and key, the phone is signed out, so the
// desktop is the source.
TEST_F(PairingService, AReadyDesktopGrantsASignedOutPhone) {
  Desktop d = desktop();
  ready(*d.device, fresh_email());
  JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
  phone_identity(phone, {{"kind", "anonymous"}});
  const json decided = d.begin(phone);
  ASSERT_EQ(decided["decision"]["kind"], "temporary");
  ASSERT_EQ(decided["decision"]["source"], "desktop");
  d.give_to_phone(phone);
  // Reading the head through the grant shows that the phone can use what it received, not merely
  // that the pairing finished.
  const json head = phone.call({{"cmd", "grant"}, {"channel", "sync"}, {"action", "head"}, {"data", json::object()}});
  EXPECT_EQ(head["status"], 200) << head.dump();
  // Granting access leaves the desktop itself permanent, so its status shows no end time.
  EXPECT_FALSE(status_of(*d.device)["temporaryExpiresAt"].is_number());
}

TEST_F(PairingService, AReadyDesktopHandsItsKeyToAPhoneOfTheAccount) {
  Desktop d = desktop();
  const std::string email = fresh_email();
  ready(*d.device, email);
  JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
  // The phone belongs to the desktop's account but is set up without its key, so the key travels
  // from desktop to phone.
  phone_identity(phone, {{"kind", "account"}, {"email", email}, {"hasKey", false}, {"vault", false}});
  const json decided = d.begin(phone);
  ASSERT_EQ(decided["decision"]["kind"], "permanent-key");
  d.give_to_phone(phone);
}

TEST_F(PairingService, NoopAndBlockedInstallNothing) {
  struct Case {
    const char* name;
    bool desktop_ready;
    const char* kind;
  };
  for (const Case c : {Case{"both ready for one account", true, "noop"}, Case{"both signed out", false, "blocked"}}) {
    Desktop d = desktop();
    JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
    if (c.desktop_ready) {
      const std::string email = fresh_email();
      // The phone gets the very key the desktop made. With the same account and the same key on
      // both sides there is nothing left to hand over.
      const std::string key = ready(*d.device, email);
      phone_identity(phone, {{"kind", "account"}, {"email", email}, {"recoveryKey", key}});
    } else {
      phone_identity(phone, {{"kind", "anonymous"}});
    }
    const std::string before = file_bytes(dirs_.back()->path() / kSessionFileName);
    const json decided = d.begin(phone);
    EXPECT_EQ(decided["decision"]["kind"], c.kind) << c.name;
    // Nothing to install: the session is not consumed.
    const json args = {{"id", d.session["id"]},
                       {"key", std::string(43, 'A')},
                       {"token", d.session["token"]},
                       {"signingSecret", d.session["signingSecret"]}};
    EXPECT_EQ(d.device->call("cloud_pair_install", args).text(), "扫码授权尚未完成") << c.name;
    EXPECT_EQ(file_bytes(dirs_.back()->path() / kSessionFileName), before) << c.name;
  }
}

// Two ready accounts leave the direction open, so nothing can be handed over until the page
// selects a source. With "desktop" the phone ends up with a working grant. With "phone" the
// desktop must refuse the installation, because it already has an account and key of its own.
TEST_F(PairingService, ChooseSourceBetweenTwoAccounts) {
  for (const std::string source : {"desktop", "phone"}) {
    Desktop d = desktop();
    ready(*d.device, fresh_email());
    JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
    phone_identity(phone, {{"kind", "account"}});
    const json decided = d.begin(phone);
    ASSERT_EQ(decided["decision"]["kind"], "choose-source");
    auto selected = d.request("/pair/select", {{"extra", {{"source", source}}}});
    ASSERT_FALSE(selected.is_error()) << selected.text();
    if (source == "desktop") {
      d.give_to_phone(phone);
      const json head =
          phone.call({{"cmd", "grant"}, {"channel", "sync"}, {"action", "head"}, {"data", json::object()}});
      EXPECT_EQ(head["status"], 200) << head.dump();
    } else {
      // Taken before the refused installation, so the checks below show that neither the saved
      // session nor the active owner changed.
      const std::string before = file_bytes(dirs_.back()->path() / kSessionFileName);
      const auto active = d.device->sync_value("active_owner");
      const json args = d.receive_from_phone(phone);
      EXPECT_EQ(d.device->call("cloud_pair_install", args).text(),
                "此电脑已登录并保存恢复密钥，请先退出账号再接受临时授权");
      EXPECT_EQ(file_bytes(dirs_.back()->path() / kSessionFileName), before);
      EXPECT_EQ(d.device->sync_value("active_owner"), active);
    }
  }
}

// Needs no phone: the session is merely created at the service, and a fault then supplies each
// reply to "/pair/state". Creating it for real matters at the end, where a request without a fault
// must succeed.
TEST_F(PairingService, RepliesOfThePairingFunctionAsTheDesktopReadsThem) {
  Desktop d = desktop();
  ASSERT_EQ(d.call("cloud_pair_activity", {{"active", true}}).text(), "null");
  d.session = d.page.call({{"cmd", "begin"}, {"context", json::parse(d.call("cloud_pair_context").text())}});
  auto created = d.request("/pair/create");
  ASSERT_FALSE(created.is_error()) << created.text();
  struct Case {
    const char* name;
    int status;
    const char* type;
    const char* body;
    const char* error;
  };
  // A known code gets its own sentence even under status 200, an unknown one the general sentence,
  // and a reply without a code names the status. The 401 stands last so that the anonymous slot is
  // empty when the token count below begins; a later case would fill it again.
  const Case cases[] = {
      {"200 with PAIR_EXPIRED", 200, "application/json", R"({"error":"PAIR_EXPIRED"})", "二维码已过期，请刷新"},
      {"500 with an unknown code", 500, "application/json", R"({"error":"SOMETHING_ELSE"})",
       "扫码请求未完成，请重试或刷新二维码"},
      {"500 without a code", 500, "application/json", "{}", "扫码授权请求失败（HTTP 500），请稍后重试"},
      {"403 JSON with a charset", 403, "application/json; charset=utf-8", R"({"error":"ACTION_NOT_ALLOWED"})",
       "临时连接无权执行此操作"},
      {"403 HTML", 403, "text/html", "<html>denied</html>", "扫码服务入口拒绝访问（HTTP 403），请稍后重试"},
      {"not JSON", 200, "text/plain", "ok", "扫码响应格式无效"},
      {"401", 401, "application/json", R"({"error":"INVALID_TOKEN"})", "扫码请求未完成，请重试或刷新二维码"},
  };
  for (const auto& c : cases) {
    control_.add_fault({{"path", kPairing},
                        {"action", "/pair/state"},
                        {"status", c.status},
                        {"contentType", c.type},
                        {"body", c.body},
                        {"count", 1}});
    EXPECT_EQ(d.request("/pair/state").text(), c.error) << c.name;
  }
  // The 401 emptied the anonymous slot: the next request fetches a fresh token.
  control_.clear_log();
  EXPECT_FALSE(d.request("/pair/state").is_error());
  EXPECT_EQ(control_.logged("/token/anonymous"), 1u);
}

TEST_F(PairingService, AttacksOnTheSignedRequestsAreRefused) {
  JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
  phone_identity(phone, {{"kind", "account"}});
  Desktop d = desktop();
  d.begin(phone);
  testing::expect_forged_state_requests_refused(d, control_);

  const std::string before = file_bytes(dirs_.back()->path() / kSessionFileName);
  const json args = d.receive_from_phone(phone);
  // Install reads the state itself once the page's cached one names another session.
  {
    // With a cached state the installation would not ask the service, and the altered replies
    // below would go unused. The guard ends with the block, before the commands that work with the
    // same pairing state.
    auto pairing = d.device->cloud()->pairing.lock();
    (*pairing)->last_pairing_state.reset();
  }
  for (const auto& c : testing::lying_states(real_epoch_ms())) {
    // One altered state reply per case. After each refusal the session file must be byte for byte
    // what it was and no owner active, so a refused installation leaves nothing half done.
    control_.add_fault({{"path", kPairing}, {"action", "/pair/state"}, {"patch", c.patch}, {"count", 1}});
    EXPECT_EQ(d.call("cloud_pair_install", args).text(), c.error) << c.name;
    EXPECT_EQ(file_bytes(dirs_.back()->path() / kSessionFileName), before) << c.name;
    EXPECT_EQ(d.device->sync_value("active_owner"), "") << c.name;
    // Removes a fault that the case did not use up, which would otherwise answer the next one.
    control_.clear_faults();
  }
  const std::string log = control_.log().dump();
  const std::string timing = file_bytes(dirs_.back()->path() / "pairing-timing.jsonl");
  for (const char* member : {"signingSecret", "key", "token"}) {
    EXPECT_EQ(log.find(args[member].get<std::string>()), std::string::npos) << member;
    EXPECT_EQ(timing.find(args[member].get<std::string>()), std::string::npos) << member;
  }
  // Untouched, the same installation succeeds.
  EXPECT_EQ(d.call("cloud_pair_install", args).text(), "null");
}

TEST_F(PairingService, RefusedKeyHandOversLeaveNoEnvelopeAtTheService) {
  Desktop d = desktop();
  ready(*d.device, fresh_email());
  JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
  phone_identity(phone, {{"kind", "anonymous"}});
  d.begin(phone);
  // Confirmed but not yet handed over: the desktop gives out its key for the envelope, while the
  // service has received no envelope.
  d.confirm(phone);
  auto key = d.call("cloud_pair_key");
  ASSERT_FALSE(key.is_error()) << key.text();
  const json envelope_key = json::parse(key.text());
  testing::expect_forged_key_hand_overs_refused(d, phone, envelope_key);
  const std::string recovery_key = envelope_key.get<std::string>();
  // The refused requests were logged as well, so this also shows that none of them carried the key
  // in the clear.
  EXPECT_EQ(control_.log().dump().find(recovery_key), std::string::npos);
  EXPECT_EQ(file_bytes(dirs_.back()->path() / "pairing-timing.jsonl").find(recovery_key), std::string::npos);
}

// `b` is a permanent device with the account's own key and `g` works under a grant. A text travels
// from `g` to `b` and an image from `b` to `g`, so writing and reading under the grant are both
// covered.
TEST_F(PairingService, UnderAGrantRecordsTravelBetweenTheGrantDesktopAndAnotherDeviceOfTheAccount) {
  const std::string email = fresh_email();
  JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
  const json owner = phone_identity(phone, {{"kind", "account"}, {"email", email}});
  SimDevice b("B 的电脑");
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(b.sign_in(control_, email));
  auto enabled = b.enable(owner["recoveryKey"].get<std::string>());
  ASSERT_TRUE(enabled) << enabled.message();
  Desktop g = sim_desktop("临时授权的电脑");
  g.begin(phone);
  ASSERT_EQ(g.call("cloud_pair_install", g.receive_from_phone(phone)).text(), "null");
  g.call("cloud_pair_activity", {{"active", false}});
  const auto connected = [](SimDevice& d) { return d.status()["state"] == "已连接"; };
  ASSERT_TRUE(testing::eventually([&] { return connected(*g.sim); })) << g.sim->status().dump();
  ASSERT_TRUE(testing::eventually([&] { return connected(b); })) << b.status().dump();

  control_.clear_log();
  // The UUID makes the text unique, so the fingerprint found on `b` can come from this copy alone.
  auto text = g.sim->copy_text("临时授权电脑上复制的文字 " + clipboard_core::new_uuid_v4());
  ASSERT_TRUE(text) << text.message();
  EXPECT_TRUE(testing::eventually([&] { return b.record_with_fingerprint(text->fingerprint).has_value(); }))
      << b.status().dump();
  // An image of several parts from B: the grant desktop reads them as grant requests.
  auto image = b.copy(SimDevice::noise_image(670, 670, 11, b.name));
  ASSERT_TRUE(image) << image.message();
  EXPECT_TRUE(testing::eventually([&] { return g.sim->record_with_fingerprint(image->fingerprint).has_value(); },
                                  std::chrono::seconds(120)))
      << g.sim->status().dump();
  std::size_t part_reads = 0;
  for (const json& entry : control_.log()) {
    // The log holds the requests of both devices. Those of `b` use other paths and are passed
    // over; what reaches the pairing path must be a grant request.
    if (entry["path"] != kPairing) continue;
    EXPECT_EQ(entry.value("action", ""), "/grant/data") << entry.dump();
    const json raw = entry.at("request").value("p_raw", json());
    // `p_raw` may be absent or something other than an object, and value() throws on a non-object,
    // so the type is checked first.
    if (raw.is_object() && raw.value("action", "") == "part") ++part_reads;
  }
  EXPECT_GE(part_reads, 1u);
}

TEST_F(PairingService, TheBackEndsOwnGrantRequestsFailWhileTheServiceClockIsOff) {
  JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
  phone_identity(phone, {{"kind", "account"}});
  Desktop g = sim_desktop("临时授权的电脑");
  g.begin(phone);
  ASSERT_EQ(g.call("cloud_pair_install", g.receive_from_phone(phone)).text(), "null");
  g.call("cloud_pair_activity", {{"active", false}});
  ASSERT_TRUE(testing::eventually([&] { return g.sim->status()["state"] == "已连接"; })) << g.sim->status().dump();
  // Puts the service ten minutes (600,000 ms) ahead while the desktop stays on real time, so its
  // signed requests look too old.
  control_.request("POST", "/clock", {{"offsetMs", 600'000}});
  ASSERT_TRUE(testing::eventually([&] { return g.sim->status().value("lastError", json()) == testing::kStaleRequest; }))
      << g.sim->status().dump();
  control_.request("POST", "/clock", json::object());
  EXPECT_TRUE(testing::eventually(
      [&] {
        // Both conditions are needed: the state alone does not show that the last error has been
        // cleared. A missing `lastError` counts as null.
        const json status = g.sim->status();
        return status["state"] == "已连接" && status.value("lastError", json()).is_null();
      },
      std::chrono::seconds(120)))
      << g.sim->status().dump();
}

}  // namespace
}  // namespace cloud
