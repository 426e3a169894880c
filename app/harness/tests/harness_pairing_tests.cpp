// QR pairings of the harness (the real start-up, X11 clipboard and keyring) against the
// development service, inside scripts/with-cloud-service.sh around scripts/desktop-session.sh.
// The page's half is the page-role driver, the phone the service's simulator; the harness's
// "clock" line moves the back end's wall clock to a grant's end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "clipboard_core/random.hpp"
#include "cloud/session_file.hpp"
#include "harness_process.hpp"
#include "harness_service_settings.hpp"
#include "pairing_flow.hpp"
#include "sim_device.hpp"

namespace {

using cloud::testing::ControlApi;
using cloud::testing::eventually;
using cloud::testing::JsonLinesProcess;
using cloud::testing::kStaleRequest;
using cloud::testing::phone_identity;
using cloud::testing::phone_step;
using harness_test::HarnessProcess;
using harness_test::json;
using quill_nest_app::Answer;
using namespace std::chrono_literals;

// One day in milliseconds, 24 × 3600 × 1000. It is both the length expected of a phone's grant and
// the offset that takes the service's clock to that grant's end.
constexpr std::int64_t kDay = 86'400'000;
const char* const kPairing = "/neondb/rest/v1/rpc/clipboard_pairing_v2";

// A new UUID per call gives each scenario an account of its own, so nothing left at the service by
// an earlier case or run can match it.
std::string fresh_email() { return "hp-" + clipboard_core::new_uuid_v4() + "@quillnest.test"; }

// The test process's own wall clock in milliseconds. The harness's "clock" line does not move it,
// which is why to_grant_end() can measure offsets from it.
std::int64_t real_epoch_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A file that cannot be opened reads as an empty string, so two reads of an absent session file
// compare equal.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A request of the phone under the grant it received.
json grant_head(JsonLinesProcess& phone) {
  return phone.call({{"cmd", "grant"}, {"channel", "sync"}, {"action", "head"}, {"data", json::object()}});
}

// One harness with its own data directory, and the page-role driver beside it.
struct HarnessDesktop : cloud::testing::PagePairing {
  std::filesystem::path dir;
  std::unique_ptr<HarnessProcess> process;

  // Use this where an error is the expected answer: it passes the answer back without failing the
  // test.
  Answer call(std::string_view command, const json& args = json::object()) { return send(command, args); }
  // For commands that must succeed. An error is recorded as a test failure but does not stop the
  // caller, which then gets JSON null, so check the type before using a result whose absence
  // matters.
  json value(std::string_view command, const json& args = json::object()) {
    auto answer = call(command, args);
    EXPECT_FALSE(answer.is_error()) << command << ": " << answer.text();
    return answer.is_error() ? json() : json::parse(answer.text());
  }
  json status() { return value("cloud_status"); }
  // "active_owner" and the decrypted session file's shape.
  json cloud_session() {
    const json reply = process->harness("cloud_session");
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return reply.value("value", json());
  }
  // The file's raw bytes. Comparing them before and after a refused installation shows a change in
  // any field, not just in those that cloud_session() reports.
  std::string session_bytes() { return file_bytes(dir / cloud::kSessionFileName); }
  // The offset counts from real time, not from an earlier offset; to_grant_end() relies on this
  // when it subtracts real_epoch_ms().
  void move_clock(std::int64_t offset_ms) {
    const json reply = process->harness("clock", {{"offsetMs", offset_ms}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
  }
  // The harness's clock at `ms` after the grant's end (negative: before it).
  void to_grant_end(std::int64_t ms) {
    // Needs a grant still in force, since the end is read from the status; without one there is no
    // number to read and get() throws. For a grant with a full day left, ms = -60,000 gives an
    // offset of 86,400,000 - 60,000 = 86,340,000.
    const std::int64_t ends = status()["temporaryExpiresAt"].get<std::int64_t>();
    move_clock(ends + ms - real_epoch_ms());
  }
  // Polls the status until it satisfies `wanted`, and answers false when the limit passes, so that
  // the caller can print the last status with its own failure.
  bool shows(const std::function<bool(const json&)>& wanted, std::chrono::milliseconds limit = 60s) {
    return eventually([&] { return wanted(status()); }, limit);
  }
};

// Each test gets a temporary directory and its own harness processes, but the service is shared.
// Its clock and faults are therefore reset both before and after a test.
class HarnessPairing : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves control_ null and root_ empty. GoogleTest still runs TearDown() afterwards,
    // which is why both are checked there.
    if (std::getenv("QN_CLOUD_CONTROL_URL") == nullptr) GTEST_SKIP() << "run inside scripts/with-cloud-service.sh";
    std::string pattern = (std::filesystem::temp_directory_path() / "qn-harness-pairing-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the string holds the real path
    // afterwards. root_ is set only once this has succeeded, and TearDown() removes nothing while
    // it is empty.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    harness_test::use_service_settings(root_);
    environment_ = cloud::testing::service_config().environment;
    control_ = std::make_unique<ControlApi>();
    control_->clear_faults();
    // An empty object, with no offsetMs, puts the service's clock back to real time.
    control_->request("POST", "/clock", json::object());
  }
  void TearDown() override {
    if (control_) {
      control_->clear_faults();
      control_->request("POST", "/clock", json::object());
    }
    // The harness objects go before the directory, because their data directories lie inside it.
    desktops_.clear();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // Starts one more harness and keeps it until TearDown(). The reference stays valid when further
  // desktops are added, since the vector holds pointers and growing it moves only those.
  HarnessDesktop& desktop() {
    auto d = std::make_unique<HarnessDesktop>();
    // Numbered by the desktops already started: data-0, then data-1, so harnesses of one test do
    // not share files.
    d->dir = root_ / ("data-" + std::to_string(desktops_.size()));
    d->process = std::make_unique<HarnessProcess>(
        QN_HARNESS, std::vector<std::string>{"--background", "--data-dir", d->dir.string()});
    // The raw pointer is good for as long as `send` is, because the same HarnessDesktop owns both.
    // An "ok" reply without a value becomes the text "null", which is what the tests compare a
    // successful cloud_pair_install with.
    d->send = [process = d->process.get()](std::string_view command, const json& args) {
      const json reply = process->command(std::string(command), args);
      if (!reply.is_object()) return Answer::error("the harness did not answer");
      if (reply.value("ok", false)) return Answer::json_text(reply.value("value", json()).dump());
      return Answer::error(reply.value("error", std::string()));
    };
    // Waits for the harness's first report, which must say it is ready, before a test sends a
    // command.
    auto first = d->process->started();
    EXPECT_TRUE(first && first->value("ready", false)) << (first ? first->dump() : "the harness did not start");
    desktops_.push_back(std::move(d));
    return *desktops_.back();
  }
  // The code has to be requested first: only then does the control interface have a one-time code
  // to give for this address.
  void sign_in(HarnessDesktop& d, const std::string& email) {
    d.value("cloud_send_code", {{"email", email}});
    d.value("cloud_login", {{"email", email}, {"code", control_->otp(email)}});
  }
  // Signed in with synchronisation on: answers the recovery key the desktop made.
  std::string ready(HarnessDesktop& d, const std::string& email) {
    sign_in(d, email);
    const json key = d.value("cloud_enable");
    // An answer that is not a string yields an empty key, which a later comparison or
    // expect_nowhere() then reports.
    return key.is_string() ? key.get<std::string>() : std::string();
  }
  // A signed-out harness that a phone of a new account has granted for a day, synchronising.
  json granted(HarnessDesktop& d, JsonLinesProcess& phone) {
    // The phone needs its account before the pairing begins, because the decision depends on what
    // both sides hold. A signed-out desktop facing a phone with an account must come out as
    // "temporary".
    const json owner = phone_identity(phone, {{"kind", "account"}});
    const json decided = d.begin(phone);
    EXPECT_EQ(decided["decision"]["kind"], "temporary");
    json args = d.receive_from_phone(phone);
    EXPECT_EQ(d.call("cloud_pair_install", args).text(), "null");
    // Closes the pairing view. The desktop sends the service nothing while it is open, so the wait
    // for the connected state below has to come after this.
    d.value("cloud_pair_activity", {{"active", false}});
    EXPECT_TRUE(d.shows([](const json& s) { return s["state"] == "已连接"; })) << d.status().dump();
    // Added after the installation, for callers that check the active owner; the other fields are
    // the ones cloud_pair_install was given.
    args["ownerId"] = owner["ownerId"];
    return args;
  }
  // Nothing of a grant, key or owner left in the session, nor in "active_owner".
  void expect_signed_out(HarnessDesktop& d, const std::string& name) {
    const json session = d.cloud_session();
    EXPECT_EQ(session["activeOwner"], "") << name << ": " << session.dump();
    EXPECT_EQ(session["session"]["owner"], "") << name << ": " << session.dump();
    EXPECT_EQ(session["session"]["key"], false) << name;
    EXPECT_EQ(session["session"]["temporary"], false) << name;
  }
  // None of `secrets` in the service's log, the harness's output (unless a command answered it
  // to the page) or its timing log.
  void expect_nowhere(HarnessDesktop& d, const std::vector<std::string>& secrets, bool in_output = true) {
    // The three texts are read once, so call this after the traffic in question. The service's log
    // reaches back only to the last clear_log().
    const std::string log = control_->log().dump();
    const std::string output = d.process->transcript();
    const std::string timing = file_bytes(d.dir / "pairing-timing.jsonl");
    for (const std::string& secret : secrets) {
      // An empty string is found at position 0 of any text, so it would look like a leak; this
      // names the real cause instead.
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(log.find(secret), std::string::npos) << "in the service's log";
      if (in_output) {
        EXPECT_EQ(output.find(secret), std::string::npos) << "in the harness's output";
      }
      EXPECT_EQ(timing.find(secret), std::string::npos) << "in the timing log";
    }
  }

  std::filesystem::path root_;
  // The first part of the "activeOwner" value, before the account's id.
  std::string environment_;
  std::unique_ptr<ControlApi> control_;
  std::vector<std::unique_ptr<HarnessDesktop>> desktops_;
};

// Checks what a day's grant looks like from the desktop, then clears the log and watches its
// background traffic to prove that each database function call goes through the grant action of
// the pairing function.
TEST_F(HarnessPairing, ASignedOutDesktopEndsWithADaysGrantThatCarriesEveryRequest) {
  JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
  HarnessDesktop& d = desktop();
  const json args = granted(d, phone);
  const json status = d.status();
  // A grant shows a fixed label in place of an address, and keyReady stays false although the
  // installation was handed a key.
  EXPECT_EQ(status["email"], "临时授权连接");
  EXPECT_FALSE(status["keyReady"]);
  const std::int64_t ends = status["temporaryExpiresAt"].get<std::int64_t>();
  // The two minutes of tolerance cover the time spent pairing and connecting between the phone's
  // approval and this line.
  EXPECT_NEAR(static_cast<double>(ends), static_cast<double>(real_epoch_ms() + kDay), 120'000.0);
  // The owner under a grant is environment:ownerId:temporary:grantId. An owner with its own key
  // has just the first two parts, as the next test checks.
  EXPECT_EQ(d.cloud_session()["activeOwner"],
            environment_ + ":" + args["ownerId"].get<std::string>() + ":temporary:" + args["id"].get<std::string>());

  // The harness is the only one asking now: every function it calls goes over the grant.
  control_->clear_log();
  const auto heartbeats = [&] {
    std::size_t count = 0;
    for (const json& entry : control_->log()) {
      // Entries without a request object, or without p_raw in it, become null here and count as no
      // heartbeat.
      const json raw = entry.value("request", json()).is_object() ? entry["request"].value("p_raw", json()) : json();
      count += raw.is_object() && raw.value("channel", "") == "devices" && raw.value("action", "") == "heartbeat";
    }
    return count;
  };
  // Asserted, so that the loop below cannot pass on an empty log. Two heartbeats also show that
  // the desktop goes on asking after its first request.
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 2; })) << control_->log().dump();
  for (const json& entry : control_->log()) {
    const std::string path = entry.value("path", "");
    // Paths outside /rpc/, such as the token endpoint, are not database functions and are left
    // out.
    if (path.find("/rpc/") == std::string::npos) continue;
    EXPECT_EQ(path, kPairing) << entry.dump();
    EXPECT_EQ(entry.value("action", ""), "/grant/data") << entry.dump();
  }

  cloud::testing::expect_sound_timing_log(d.dir);
  expect_nowhere(d, {args["key"], args["token"], args["signingSecret"]});
}

// Runs the directions the first test leaves out: a permanent key to the desktop, a temporary grant
// from it, and a permanent key from it. Each case takes a new desktop and phone.
TEST_F(HarnessPairing, EachDecisionOfAnotherDesktopAndPhoneEndsAsItShould) {
  // A desktop of the account without its key receives it from a ready phone.
  {
    const std::string email = fresh_email();
    JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
    const json owner = phone_identity(phone, {{"kind", "account"}, {"email", email}});
    HarnessDesktop& d = desktop();
    sign_in(d, email);
    const json decided = d.begin(phone);
    EXPECT_EQ(decided["decision"]["kind"], "permanent-key");
    EXPECT_EQ(decided["decision"]["target"], "desktop");
    const json args = d.receive_from_phone(phone);
    ASSERT_EQ(d.call("cloud_pair_install", args).text(), "null");
    const json status = d.status();
    EXPECT_TRUE(status["keyReady"]) << status.dump();
    EXPECT_TRUE(status["enabled"]) << status.dump();
    EXPECT_EQ(d.cloud_session()["activeOwner"], environment_ + ":" + owner["ownerId"].get<std::string>());
    expect_nowhere(d, {args["key"], args["signingSecret"]});
  }
  // A ready desktop grants a signed-out phone, or hands its key to a phone of the account
  // (which opens the envelope and the vault with it).
  struct Give {
    const char* name;
    bool same_account;
    const char* kind;
  };
  for (const Give c :
       {Give{"signed-out phone", false, "temporary"}, Give{"phone of the account", true, "permanent-key"}}) {
    const std::string email = fresh_email();
    HarnessDesktop& d = desktop();
    const std::string key = ready(d, email);
    JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
    if (c.same_account) {
      // The same account but neither key nor vault, so the phone is the side in need and the
      // desktop becomes the source.
      phone_identity(phone, {{"kind", "account"}, {"email", email}, {"hasKey", false}, {"vault", false}});
    } else {
      phone_identity(phone, {{"kind", "anonymous"}});
    }
    const json decided = d.begin(phone);
    EXPECT_EQ(decided["decision"]["kind"], c.kind) << c.name;
    EXPECT_EQ(decided["decision"]["source"], "desktop") << c.name;
    // The key the phone ends up with must equal the one cloud_enable made, for the temporary grant
    // as well as for the permanent key.
    EXPECT_EQ(d.give_to_phone(phone), key) << c.name;
    // Only the signed-out phone holds a grant to ask with; the phone of the account received the
    // permanent key.
    if (!c.same_account) {
      const json head = grant_head(phone);
      EXPECT_EQ(head["status"], 200) << c.name << ": " << head.dump();
    }
    // Giving a grant must not turn the desktop's own session into a temporary one.
    EXPECT_FALSE(d.status()["temporaryExpiresAt"].is_number()) << c.name;
    // cloud_enable and cloud_pair_key answer the key to the page.
    expect_nowhere(d, {key}, false);
  }
}

// Covers the two decisions that transfer nothing. Installation is tried regardless, and must be
// refused with the session file and the active owner as they were.
TEST_F(HarnessPairing, NoopAndBlockedInstallNothingAndReadNoKey) {
  struct Case {
    const char* name;
    bool desktop_ready;
    const char* kind;
  };
  for (const Case c : {Case{"both ready for one account", true, "noop"}, Case{"both signed out", false, "blocked"}}) {
    HarnessDesktop& d = desktop();
    JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
    if (c.desktop_ready) {
      const std::string email = fresh_email();
      const std::string key = ready(d, email);
      // The phone gets the very key the desktop made, so neither side lacks anything and the
      // decision is "noop".
      phone_identity(phone, {{"kind", "account"}, {"email", email}, {"recoveryKey", key}});
    } else {
      phone_identity(phone, {{"kind", "anonymous"}});
    }
    const std::string before = d.session_bytes();
    const json owner_before = d.cloud_session()["activeOwner"];
    // Drops what ready() and the phone's set-up logged, so that the vault and key checks at the
    // end concern this pairing alone.
    control_->clear_log();
    const json decided = d.begin(phone);
    EXPECT_EQ(decided["decision"]["kind"], c.kind) << c.name;
    // The id, token and signing secret are the session's own; just the key is made up, as no phone
    // handed one over.
    const json args = {{"id", d.session["id"]},
                       {"key", std::string(43, 'A')},
                       {"token", d.session["token"]},
                       {"signingSecret", d.session["signingSecret"]}};
    EXPECT_EQ(d.call("cloud_pair_install", args).text(), "扫码授权尚未完成") << c.name;
    EXPECT_EQ(d.session_bytes(), before) << c.name;
    EXPECT_EQ(d.cloud_session()["activeOwner"], owner_before) << c.name;
    // The desktop never read its key from the vault for this pairing.
    for (const json& entry : control_->log()) {
      EXPECT_NE(entry.value("action", ""), "vault") << c.name << ": " << entry.dump();
      EXPECT_FALSE(entry.value("path", "") == kPairing && entry.value("action", "") == "/pair/key") << c.name;
    }
  }
}

// With two different accounts neither side is the obvious source, so the page must choose.
// Choosing the desktop gives the phone a working grant; choosing the phone is refused at
// installation, because this desktop already holds a recovery key of its own.
TEST_F(HarnessPairing, ChooseSourceBetweenTwoAccounts) {
  for (const std::string source : {"desktop", "phone"}) {
    HarnessDesktop& d = desktop();
    ready(d, fresh_email());
    JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
    phone_identity(phone, {{"kind", "account"}});
    const json decided = d.begin(phone);
    ASSERT_EQ(decided["decision"]["kind"], "choose-source") << source;
    auto selected = d.request("/pair/select", {{"extra", {{"source", source}}}});
    ASSERT_FALSE(selected.is_error()) << selected.text();
    if (source == "desktop") {
      d.give_to_phone(phone);
      const json head = grant_head(phone);
      EXPECT_EQ(head["status"], 200) << head.dump();
    } else {
      // Taken after the choice and before the hand-over, so the comparison covers just the refused
      // installation.
      const std::string before = d.session_bytes();
      const json active = d.cloud_session()["activeOwner"];
      const json args = d.receive_from_phone(phone);
      EXPECT_EQ(d.call("cloud_pair_install", args).text(), "此电脑已登录并保存恢复密钥，请先退出账号再接受临时授权");
      EXPECT_EQ(d.session_bytes(), before);
      EXPECT_EQ(d.cloud_session()["activeOwner"], active);
    }
  }
}

// Device B holds the account's real key and the harness holds a grant from a phone of the same
// account. A text goes from harness to B and an image comes back, then the log is checked for how
// they travelled.
TEST_F(HarnessPairing, UnderAGrantRecordsTravelBothWaysOverGrantRequestsOnly) {
  const std::string email = fresh_email();
  JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
  const json owner = phone_identity(phone, {{"kind", "account"}, {"email", email}});
  cloud::testing::SimDevice b("B 的电脑");
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(b.sign_in(*control_, email));
  // B is enabled with the phone's recovery key, so that it can read what the grant desktop
  // records.
  auto enabled = b.enable(owner["recoveryKey"].get<std::string>());
  ASSERT_TRUE(enabled) << enabled.message();
  ASSERT_TRUE(eventually([&] { return b.status()["state"] == "已连接"; })) << b.status().dump();

  HarnessDesktop& g = desktop();
  const json decided = g.begin(phone);
  ASSERT_EQ(decided["decision"]["kind"], "temporary");
  ASSERT_EQ(g.call("cloud_pair_install", g.receive_from_phone(phone)).text(), "null");
  g.value("cloud_pair_activity", {{"active", false}});
  ASSERT_TRUE(g.shows([](const json& s) { return s["state"] == "已连接"; })) << g.status().dump();

  // The directory lists the grant desktop with its end.
  const std::int64_t ends = g.status()["temporaryExpiresAt"].get<std::int64_t>();
  // Stays false when the directory has no local entry, so a missing device fails as surely as a
  // wrong end time.
  bool listed = false;
  const json directory = g.value("cloud_devices");
  for (const json& device : directory["devices"]) {
    if (device["isLocal"] == true) listed = device["temporaryExpiresAt"] == ends;
  }
  EXPECT_TRUE(listed) << ends;

  control_->clear_log();
  // Copied on the grant desktop's X11 clipboard → recorded on B.
  const std::string text = "临时授权电脑上复制的文字 " + clipboard_core::new_uuid_v4();
  ASSERT_EQ(harness_test::run({"xclip", "-selection", "clipboard", "-i"}, text), 0);
  EXPECT_TRUE(eventually([&] {
    for (const auto& record : b.records()) {
      if (record.text == text) return true;
    }
    return false;
  })) << b.status().dump()
      << " " << g.status().dump();
  // An image of several parts from B → recorded on the grant desktop through part reads.
  auto image = b.copy(cloud::testing::SimDevice::noise_image(670, 670, 11, b.name));
  ASSERT_TRUE(image) << image.message();
  EXPECT_TRUE(eventually(
      [&] {
        const json history = g.process->harness("history");
        for (const json& record : history.value("value", json::array())) {
          if (record.value("kind", "") == "image" && record.value("width", 0) == 670) return true;
        }
        return false;
      },
      120s))
      << g.status().dump();
  // Counts the reads of image parts in the grant requests. At least one is needed to show that the
  // image's data came over the grant too.
  std::size_t part_reads = 0;
  for (const json& entry : control_->log()) {
    if (entry["path"] != kPairing) continue;
    EXPECT_EQ(entry.value("action", ""), "/grant/data") << entry.dump();
    const json raw = entry.at("request").value("p_raw", json());
    if (raw.is_object() && raw.value("action", "") == "part") ++part_reads;
  }
  EXPECT_GE(part_reads, 1u);
}

// Ends a grant in three ways: by the desktop's clock, by the service's clock, and by revocation.
// Each case checks the message shown, who was asked, and that the session is empty afterwards.
TEST_F(HarnessPairing, AGrantEndsOnTheHarnessClockOrTheServicesWord) {
  struct Case {
    const char* name;
    // Brings about the end. It runs after the log is cleared, so the requests examined below are
    // those from this point on.
    std::function<void(HarnessDesktop&, const json& args)> end;
    bool service_says;  // the service answers GRANT_EXPIRED_OR_REVOKED before the desktop knows
    // Anonymous tokens expected to be fetched after the log is cleared; one where a 401 forces a
    // renewal.
    std::size_t token_fetches;
    // At its end time a grant expired; revoked a day early it ended.
    const char* state = "临时授权已到期，请重新扫码";
  };
  const Case cases[] = {
      // With the pairing view open the desktop asks the service nothing: its own clock ends it.
      {"both clocks a day on",
       [this](HarnessDesktop& d, const json&) {
         // The view is opened before either clock moves; otherwise a background request could
         // reach the service and get its refusal first.
         d.value("cloud_pair_activity", {{"active", true}});
         control_->request("POST", "/clock", {{"offsetMs", kDay}});
         d.to_grant_end(0);
       },
       false, 0},
      // The service a day and a minute on, the desktop a minute short: only the service knows;
      // its first answer is a 401, which renews the anonymous token.
      {"service past the end, one 401 first",
       [this](HarnessDesktop& d, const json&) {
         // Queued before the clocks move and used once: the first grant request meets the 401, and
         // the repeat with a new token gets the service's real answer.
         control_->add_fault({{"path", kPairing},
                              {"action", "/grant/data"},
                              {"status", 401},
                              {"contentType", "application/json"},
                              {"body", R"({"error":"INVALID_TOKEN"})"},
                              {"count", 1}});
         // The service stands 86,460,000 ms ahead, about a minute past the end, while the desktop
         // is put a minute before it. The desktop's own clock therefore cannot be what ends the
         // grant.
         control_->request("POST", "/clock", {{"offsetMs", kDay + 60'000}});
         d.to_grant_end(-60'000);
       },
       true, 1},
      {"revoked at the service",
       [this](HarnessDesktop&, const json& args) {
         EXPECT_EQ(control_->request("POST", "/grants/revoke", {{"id", args["id"]}})["revoked"], true);
       },
       true, 0, "临时授权已结束，请重新扫码"},
  };
  for (const auto& c : cases) {
    JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
    HarnessDesktop& d = desktop();
    const json args = granted(d, phone);
    // Drops the pairing and the first synchronisation, whose grant requests succeeded and whose
    // tokens would upset the counts.
    control_->clear_log();
    c.end(d, args);
    EXPECT_TRUE(d.shows([&](const json& s) { return s["state"] == c.state; })) << c.name << ": " << d.status().dump();
    std::vector<json> grant;
    for (const json& entry : control_->log()) {
      if (entry.value("path", "") == kPairing && entry.value("action", "") == "/grant/data") grant.push_back(entry);
    }
    if (c.service_says) {
      // The service's word ends the grant: the desktop asks nothing more under it afterwards.
      std::size_t expired = grant.size();
      for (std::size_t i = 0; i < grant.size() && expired == grant.size(); ++i) {
        const json& reply = grant[i]["reply"];
        if (reply.is_object() && reply.value("error", "") == "GRANT_EXPIRED_OR_REVOKED") expired = i;
      }
      ASSERT_LT(expired, grant.size()) << c.name << ": " << json(grant).dump();
      EXPECT_EQ(expired + 1, grant.size()) << c.name << ": " << json(grant).dump();
      if (c.token_fetches > 0) {
        EXPECT_EQ(grant[0].value("status", 0), 401) << c.name;
      }
    } else {
      EXPECT_TRUE(grant.empty()) << c.name << ": " << json(grant).dump();
      // Closes the view that this case opened, so the checks below also hold once the desktop may
      // ask the service again.
      d.value("cloud_pair_activity", {{"active", false}});
    }
    EXPECT_EQ(control_->logged("/token/anonymous"), c.token_fetches) << c.name;
    expect_signed_out(d, c.name);
    // The next case pairs anew and needs the service at real time with no fault waiting. The
    // harness's clock needs no reset, as each case starts its own harness.
    control_->clear_faults();
    control_->request("POST", "/clock", json::object());
  }
}

// Ten minutes is far less than the grant's day, so what fails is the time stamped on the requests
// and not the grant. Once the clock is back, the desktop must recover by itself without a new
// pairing.
TEST_F(HarnessPairing, TheGrantDesktopsOwnRequestsFailWhileTheServiceClockIsOff) {
  JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
  HarnessDesktop& d = desktop();
  granted(d, phone);
  control_->request("POST", "/clock", {{"offsetMs", 600'000}});
  EXPECT_TRUE(d.shows([](const json& s) { return s.value("lastError", json()) == kStaleRequest; }))
      << d.status().dump();
  control_->request("POST", "/clock", json::object());
  // Both conditions count: connected again, and the earlier error cleared from the status.
  EXPECT_TRUE(
      d.shows([](const json& s) { return s["state"] == "已连接" && s.value("lastError", json()).is_null(); }, 120s))
      << d.status().dump();
}

// The service's replies are altered one lie at a time between the phone's hand-over and the
// installation. Each must be refused with its own message and leave the session file unchanged.
TEST_F(HarnessPairing, AttacksInstallNothingAndLeaveNoSecretBehind) {
  JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
  phone_identity(phone, {{"kind", "account"}});
  HarnessDesktop& d = desktop();
  d.begin(phone);
  const std::string before = d.session_bytes();
  cloud::testing::expect_forged_state_requests_refused(d, *control_);

  const json args = d.receive_from_phone(phone);
  for (const auto& c : cloud::testing::lying_states(real_epoch_ms())) {
    // Both the page's look at the state and, when that names another session, install's own.
    control_->add_fault({{"path", kPairing}, {"action", "/pair/state"}, {"patch", c.patch}});
    ASSERT_FALSE(d.request("/pair/state").is_error()) << c.name;
    EXPECT_EQ(d.call("cloud_pair_install", args).text(), c.error) << c.name;
    EXPECT_EQ(d.session_bytes(), before) << c.name;
    EXPECT_EQ(d.cloud_session()["activeOwner"], "") << c.name;
    // Removes this lie before the next, so that each case meets one patch, and the last
    // installation meets none.
    control_->clear_faults();
  }
  expect_nowhere(d, {args["key"], args["token"], args["signingSecret"]});
  // Untouched, the same installation succeeds.
  ASSERT_FALSE(d.request("/pair/state").is_error());
  // Success here shows that the refusals above came from the altered states, and that they did not
  // use up the pairing.
  EXPECT_EQ(d.call("cloud_pair_install", args).text(), "null");
}

// Takes a ready desktop and a signed-out phone up to the point where the key may be handed over,
// then lets the shared check send forged hand-overs in place of the real one.
TEST_F(HarnessPairing, RefusedKeyHandOversLeaveNoEnvelopeAtTheService) {
  HarnessDesktop& d = desktop();
  ready(d, fresh_email());
  JsonLinesProcess phone = JsonLinesProcess::simulator("cli");
  phone_identity(phone, {{"kind", "anonymous"}});
  d.begin(phone);
  // Confirmation comes before cloud_pair_key, which must then answer the key as a string.
  d.confirm(phone);
  const json envelope_key = d.value("cloud_pair_key");
  ASSERT_TRUE(envelope_key.is_string());
  cloud::testing::expect_forged_key_hand_overs_refused(d, phone, envelope_key);
  // Two calls, because the harness answered the key to the page and its output may contain it,
  // while the signing secret must not appear there either.
  expect_nowhere(d, {envelope_key.get<std::string>()}, false);
  expect_nowhere(d, {d.session["signingSecret"].get<std::string>()});
}

}  // namespace
