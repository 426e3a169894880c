// QR pairing in the real program: the web view's own WebCrypto against the committed vectors, a
// signed-out desktop that a phone grants for a day, and a synchronising desktop whose open QR
// view holds its sync back while a lying service claims both confirmations. Runs against the
// development service (scripts/with-cloud-service.sh) under the private desktop session; the
// phone is the service's simulator, driven by JSON lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "clipboard_core/random.hpp"
#include "cloud_app.hpp"
#include "control_api.hpp"

namespace shell_desktop {
namespace {

using cloud::testing::ControlApi;
using nlohmann::json;

const std::string kApp = QN_APP_BINARY;
constexpr std::int64_t kDayMs = 86'400'000;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string fresh_email() { return "e2e-" + clipboard_core::new_uuid_v4() + "@quillnest.test"; }

std::int64_t epoch_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class PairingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_FAIL() << "run inside scripts/desktop-session.sh";
    if (std::getenv("QN_CLOUD_CONTROL_URL") == nullptr) GTEST_FAIL() << "run inside scripts/with-cloud-service.sh";
    control_ = std::make_unique<ControlApi>();
    control_->clear_faults();
  }
  void TearDown() override {
    if (control_) control_->clear_faults();
  }

  void start() { ASSERT_TRUE(app_.start(kApp)) << app_.failure(); }

  // A request log entry matching `wanted` has arrived since the log was cleared.
  bool logged(const std::function<bool(const json&)>& wanted, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
          for (const json& entry : control_->log()) {
            if (wanted(entry)) return true;
          }
          return false;
        },
        limit);
  }
  std::string pairing_line(const std::string& line) {
    return "//dialog[@open]//div[contains(@class,'device-pairing')]/p[normalize-space()='" + line + "']";
  }

  std::unique_ptr<ControlApi> control_;
  CloudApp app_;
};

TEST_F(PairingEndToEnd, TheWebViewsCryptographyGivesTheCommittedVectors) {
  start();
  const json vectors = json::parse(file_text(QN_PAIRING_VECTORS));
  const std::string script = "const vectors = " + vectors.dump() +
                             ";\nconst constants = " + file_text(QN_BUILD_CONSTANTS) + ";\n" +
                             file_text(QN_PAIRING_VECTORS_SCRIPT);
  const json got = app_.driver().execute_async(script);
  ASSERT_TRUE(got.is_object() && !got.contains("error")) << got.dump();

  EXPECT_EQ(got["secure"], true) << "the page's origin is not a secure context";
  EXPECT_EQ(got["generatedRaw"], true) << "a fresh exchange key's public half does not export raw";
  EXPECT_EQ(got["exchangePrivateExportable"], false) << "a non-extractable private key exported";
  EXPECT_EQ(got["generatedD"], true) << "a fresh signing key's JWK has no 32-byte d";
  const struct {
    const char* name;
    json wanted;
  } rows[] = {
      {"signingKey", vectors["signingKey"]},
      {"requestKey", vectors["requestKey"]},
      {"canonical", vectors["canonical"]},
      {"mac", vectors["mac"]},
      {"tokenHash", vectors["tokenHash"]},
      {"joinProof", vectors["joinProof"]},
      {"joinHash", vectors["joinHash"]},
      {"context", vectors["context"]},
      {"hello", vectors["hello"]},
      {"desktopPublicKey", vectors["desktopPublicKey"]},
      {"channelKey", vectors["channelKey"]},
      {"recoveryKey", vectors["recoveryKey"]},
      {"envelopeCiphertext", vectors["envelope"]["ciphertext"]},
      {"qr", vectors["qr"]},
  };
  for (const auto& row : rows) EXPECT_EQ(got[row.name], row.wanted) << row.name;
}

TEST_F(PairingEndToEnd, ASignedOutDesktopScansItsWayToADaysGrantFromAPhoneOnTheAccount) {
  Phone phone;
  ASSERT_TRUE(phone.step({{"cmd", "identity"}, {"kind", "account"}, {"email", fresh_email()}})) << phone.failure();
  start();
  ASSERT_TRUE(app_.open_devices()) << "the devices dialog did not open";
  ASSERT_TRUE(app_.click_button("登录 / 注册"));
  ASSERT_TRUE(app_.click_button("扫码登录"));
  const std::string qr = app_.scan_qr();
  ASSERT_FALSE(qr.empty()) << "no QR code could be read off the screen";
  const json payload = json::parse(qr, nullptr, false);
  ASSERT_TRUE(payload.is_object()) << qr;
  EXPECT_EQ(payload["v"], 2);
  EXPECT_TRUE(payload["expiresAt"].is_number_integer()) << qr;

  ASSERT_TRUE(phone.scans(qr)) << phone.failure();
  const std::string line = pairing_line("由 iPhone 向此电脑授权 · 24 小时，到期断开云同步");
  ASSERT_TRUE(wait_until([&] { return !app_.driver().find_xpath(line).empty(); }, 15s))
      << "the decision line did not show: "
      << app_.text("document.querySelector('dialog[open] .device-pairing')?.textContent");
  ASSERT_TRUE(app_.click_button("确认授权与连接")) << app_.text(
      "Array.from(document.querySelectorAll('dialog[open] .device-pairing button'), (b) => b.outerHTML).join(' ')");
  ASSERT_TRUE(phone.step({{"cmd", "confirm"}})) << phone.failure();
  // The phone hands over its key once the desktop's confirmation shows in the state.
  ASSERT_TRUE(phone.sees_desktop_confirmation()) << "the desktop's confirmation never reached the service";
  control_->clear_log();
  ASSERT_TRUE(phone.step({{"cmd", "key"}})) << phone.failure();

  ASSERT_TRUE(wait_until([&] { return app_.toast_time("已完成临时授权，有效期 24 小时").has_value(); }, 20s))
      << app_.toasts().dump() << " " << app_.text("document.querySelector('dialog[open] [role=alert]')?.textContent");

  // The account header and the local row name the grant.
  EXPECT_TRUE(
      app_.says("document.querySelector('.device-account-copy strong')?.firstChild?.textContent", "临时授权连接"));
  EXPECT_EQ(app_.text("document.querySelector('.device-account-copy strong .device-temporary-badge')?.textContent"),
            "临时");
  EXPECT_EQ(app_.text("document.querySelector('.device-account-copy small')?.textContent"), "临时云同步已连接");
  const json status = app_.invoke("cloud_status");
  ASSERT_TRUE(status.is_object() && status["temporaryExpiresAt"].is_number_integer()) << status.dump();
  const std::int64_t ends = status["temporaryExpiresAt"].get<std::int64_t>();
  EXPECT_NEAR(static_cast<double>(ends), static_cast<double>(epoch_ms() + kDayMs), 300'000.0);
  // In the Chinese form whatever the session's locale.
  const std::string expected_title =
      app_.text("'临时授权至 ' + new Date(" + std::to_string(ends) + ").toLocaleString('zh-CN')");
  EXPECT_TRUE(app_.says("document.querySelector('.device-row .device-temporary-badge')?.title", expected_title, 20s))
      << app_.text("document.querySelector('.devices-list')?.outerHTML");

  // The desktop's heartbeat now travels over the grant.
  EXPECT_TRUE(
      logged([](const json& e) { return is_grant(e, "devices", "heartbeat") && e.value("status", 0) == 200; }, 20s))
      << "no heartbeat on /grant/data";
}

TEST_F(PairingEndToEnd, AnOpenQrViewHoldsSyncBackAndALyingServiceGetsNoKeyWithoutTheClick) {
  const std::string email = fresh_email();
  start();
  ASSERT_FALSE(app_.sign_in(email, true).empty()) << "the desktop could not sign in and turn sync on";
  Phone phone;
  ASSERT_TRUE(
      phone.step({{"cmd", "identity"}, {"kind", "account"}, {"email", email}, {"hasKey", false}, {"vault", false}}))
      << phone.failure();
  control_->clear_log();
  ASSERT_TRUE(logged([](const json& e) { return e.value("path", "").ends_with("/clipboard_devices_v2"); }, 20s))
      << "no heartbeat";
  ASSERT_TRUE(logged([](const json& e) { return e.value("path", "").ends_with("/clipboard_sync_v3"); }, 20s))
      << "no sync";

  ASSERT_TRUE(app_.open_devices()) << "the devices dialog did not open";
  const json before = app_.invoke("cloud_status");
  ASSERT_TRUE(app_.click_button("扫码连接"));
  const std::string qr = app_.scan_qr();
  ASSERT_FALSE(qr.empty()) << "no QR code could be read off the screen";
  // The view's first look at its session follows the pause it asked for.
  control_->clear_log();
  ASSERT_TRUE(logged([](const json& e) { return is_pairing(e, "/pair/state"); }, 10s)) << "the view does not poll";
  control_->clear_log();
  const std::size_t toasts_before = app_.toasts().size();

  // The service claims both confirmations in every state; the phone does its part honestly.
  control_->add_fault(
      {{"path", kPairingPath},
       {"action", "/pair/state"},
       {"patch",
        json::array({{{"op", "add"}, {"path", "/confirmations"}, {"value", {{"desktop", true}, {"phone", true}}}}})}});
  ASSERT_TRUE(phone.scans(qr)) << phone.failure();
  ASSERT_TRUE(phone.step({{"cmd", "confirm"}})) << phone.failure();
  ASSERT_TRUE(wait_until(
      [&] { return !app_.driver().find_xpath(pairing_line("由此电脑向 iPhone 授权 · 同账号密钥认证")).empty(); }, 15s))
      << app_.text("document.querySelector('dialog[open] .device-pairing')?.textContent");

  // Ten seconds of lying states while the view is open: no key leaves, and the paused desktop
  // sends nothing but its pairing requests.
  const auto moved = [](const json& e) {
    return is_sync_or_heartbeat(e) || e.value("action", "") == "vault" || is_pairing(e, "/pair/key");
  };
  EXPECT_FALSE(logged(moved, 10s)) << control_->log().dump();
  std::size_t polls = 0;
  for (const json& entry : control_->log()) polls += is_pairing(entry, "/pair/state") ? 1 : 0;
  EXPECT_GT(polls, 5u) << "the view stopped polling";
  ASSERT_TRUE(phone.step({{"cmd", "state"}})) << phone.failure();
  EXPECT_FALSE(phone.answer()["body"].contains("envelope")) << phone.answer().dump();
  EXPECT_EQ(app_.invoke("cloud_status").value("keyReady", false), before.value("keyReady", true));
  EXPECT_EQ(app_.invoke("cloud_status").value("temporaryExpiresAt", json()),
            before.value("temporaryExpiresAt", json()));
  EXPECT_EQ(app_.toasts().size(), toasts_before) << app_.toasts().dump();

  // Leaving the view lets sync go on.
  control_->clear_faults();
  control_->clear_log();
  ASSERT_TRUE(app_.click_button("返回设备"));
  EXPECT_TRUE(logged([](const json& e) { return e.value("path", "").ends_with("/clipboard_devices_v2"); }, 2s))
      << "no heartbeat within 2 s of leaving";
  EXPECT_TRUE(logged([](const json& e) { return e.value("path", "").ends_with("/clipboard_sync_v3"); }, 2s))
      << "no sync call within 2 s of leaving";
}

// The panel hidden with the QR view open: nobody can scan, so sync goes on until it is shown.
TEST_F(PairingEndToEnd, AQrViewInAHiddenPanelHoldsNothingBack) {
  start();
  ASSERT_FALSE(app_.sign_in(fresh_email(), true).empty()) << "the desktop could not sign in and turn sync on";
  ASSERT_TRUE(app_.open_devices()) << "the devices dialog did not open";
  ASSERT_TRUE(app_.click_button("扫码连接"));
  ASSERT_FALSE(app_.scan_qr().empty()) << "no QR code could be read off the screen";
  // Shown, the view holds sync back while it polls.
  control_->clear_log();
  ASSERT_TRUE(logged([](const json& e) { return is_pairing(e, "/pair/state"); }, 10s)) << "the view does not poll";
  EXPECT_FALSE(logged(is_sync_or_heartbeat, 5s)) << control_->log().dump();

  ASSERT_TRUE(app_.invoke("hide_panel").is_null());
  control_->clear_log();
  EXPECT_TRUE(logged([](const json& e) { return e.value("path", "").ends_with("/clipboard_devices_v2"); }, 20s))
      << "no heartbeat while the panel is hidden";
  EXPECT_TRUE(logged([](const json& e) { return e.value("path", "").ends_with("/clipboard_sync_v3"); }, 20s))
      << "no sync call while the panel is hidden";
}

TEST_F(PairingEndToEnd, ANewDocumentOrAnEndedWebProcessLiftsThePauseItsPairingViewRaised) {
  start();
  ASSERT_FALSE(app_.sign_in(fresh_email(), true).empty()) << "the desktop could not sign in and turn sync on";
  // The directory lists this desktop once its first heartbeat has been answered.
  std::string device;
  json directory;
  ASSERT_TRUE(wait_until(
      [&] {
        directory = app_.invoke("cloud_devices");
        for (const json& entry : directory.value("devices", json::array())) {
          if (entry.value("isLocal", false)) device = entry.value("id", "");
        }
        return !device.empty();
      },
      20s))
      << directory.dump();
  // This account's heartbeats only (their reply lists this desktop): a program of another test
  // may still be running.
  const auto heartbeat = [&device](const json& e) {
    if (!e.value("path", "").ends_with("/clipboard_devices_v2")) return false;
    const json reply = e.value("reply", json());
    for (const json& listed : reply.is_object() ? reply.value("devices", json::array()) : json::array()) {
      if (listed.is_object() && listed.value("id", "") == device) return true;
    }
    return false;
  };
  control_->clear_log();
  ASSERT_TRUE(logged(heartbeat, 20s)) << "no heartbeat";
  // Without its page the program does not close with the driver's session: the test ends it.
  const auto program = descendants(app_.driver().process(), "quill-nest");
  ASSERT_EQ(program.size(), 1u);
  struct Ender {
    pid_t pid;
    ~Ender() {
      ::kill(pid, SIGTERM);
      const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
      wait_until([&] { return ::kill(pid, 0) != 0 || file_text(stat).find(") Z") != std::string::npos; }, 10s);
    }
  } ender{program.front()};

  struct Case {
    const char* name;
    std::function<bool()> lose_page;
  };
  // In this order: after the second the page is gone.
  const Case cases[] = {
      {"reload", [&] { return app_.driver().refresh(); }},
      {"web process ended",
       [&] {
         const auto web = descendants(app_.driver().process(), "WebKitWebProces");
         for (pid_t pid : web) ::kill(pid, SIGKILL);
         return !web.empty();
       }},
  };
  for (const auto& c : cases) {
    // Two pairing views' worth of pause from the page, which is then lost with them open.
    for (int i = 0; i < 2; ++i) {
      const json raised = app_.invoke("cloud_pair_activity", {{"active", true}});
      ASSERT_TRUE(raised.is_null()) << c.name << ": " << raised.dump();
    }
    control_->clear_log();
    EXPECT_FALSE(logged(heartbeat, 3s)) << c.name << ": the pause did not hold the heartbeat back";
    control_->clear_log();
    const std::int64_t lost = epoch_ms();
    ASSERT_TRUE(c.lose_page()) << c.name;
    // Timed by the service's log (the same machine's clock), not by when the driver answers.
    ASSERT_TRUE(logged(heartbeat, 10s)) << c.name << ": no heartbeat after it";
    double arrived = 0;
    for (const json& entry : control_->log()) {
      if (heartbeat(entry)) {
        arrived = entry["time"].get<double>() - entry["ms"].get<double>();
        break;
      }
    }
    EXPECT_LE(arrived - static_cast<double>(lost), 2000.0) << c.name << ": the first heartbeat came late";
  }
}

}  // namespace
}  // namespace shell_desktop
