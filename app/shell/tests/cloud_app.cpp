#include "cloud_app.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "clipboard_core/base64.hpp"
#include "control_api.hpp"

namespace shell_desktop {
namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Records every toast text as it appears, with the time it appeared (ms since the epoch); the
// page replaces one toast by the next.
const char* const kToastRecorder = R"JS(
  if (!window.__qnToasts) {
    window.__qnToasts = [];
    window.__qnToastTimes = [];
    let last = null;
    const look = () => {
      const shown = document.querySelector('.toast.show .toast-message')?.textContent ?? null;
      if (shown !== last && shown) {
        window.__qnToasts.push(shown);
        window.__qnToastTimes.push(performance.timeOrigin + performance.now());
      }
      last = shown;
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    look();
  }
  return true;
)JS";

}  // namespace

CloudApp::CloudApp() {
  char pattern[] = "/tmp/qn-cloud-app-XXXXXX";
  if (mkdtemp(pattern) != nullptr) root_ = pattern;
}

CloudApp::~CloudApp() {
  driver_.reset();
  unsetenv("QN_CLOUD_SETTINGS");
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  if (!root_.empty()) std::filesystem::remove_all(root_);
}

bool CloudApp::start(const std::string& binary) {
  if (root_.empty()) {
    failure_ = "no temporary directory";
    return false;
  }
  const cloud::Config service = cloud::testing::service_config();
  const nlohmann::json settings = {{"restHost", service.rest_host},
                                   {"authHost", service.auth_host},
                                   {"environment", service.environment},
                                   {"caFile", service.ca_file}};
  const std::string settings_file = root_ + "/cloud-settings.json";
  std::ofstream(settings_file) << settings.dump();
  std::filesystem::create_directories(root_ + "/data");
  std::filesystem::create_directories(root_ + "/config");
  // The driver's browser process, the program, inherits these.
  setenv("QN_CLOUD_SETTINGS", settings_file.c_str(), 1);
  setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  driver_ = std::make_unique<WebDriver>();
  if (!driver_->start_session(binary, {"--automation", "--background"})) {
    failure_ = "no WebDriver session";
    return false;
  }
  if (!says("document.querySelector('.status')?.textContent", "记录中", std::chrono::seconds(30))) {
    failure_ = "the page did not load its status";
    return false;
  }
  driver_->execute(kToastRecorder);
  return true;
}

std::string CloudApp::text(const std::string& expression) {
  auto value = driver_->execute("const v = " + expression + "; return v == null ? null : String(v);");
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool CloudApp::says(const std::string& expression, const std::string& wanted, std::chrono::milliseconds limit) {
  return wait_until([&] { return text(expression) == wanted; }, limit);
}

bool CloudApp::click(const std::string& css, std::chrono::milliseconds limit) {
  return wait_until([&] { return driver_->click(driver_->find(css)); }, limit);
}

bool CloudApp::click_button(const std::string& label, std::chrono::milliseconds limit) {
  const std::string xpath = "//dialog[@open]//button[normalize-space()='" + label + "' and not(@disabled)]";
  // A user scrolls the dialog to a button below its fold; the driver refuses a click it cannot see.
  const std::string reveal = "document.evaluate(" + nlohmann::json(xpath).dump() +
                             ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue"
                             "?.scrollIntoView({ block: 'center' }); return true;";
  return wait_until(
      [&] {
        driver_->execute(reveal);
        return driver_->click(driver_->find_xpath(xpath));
      },
      limit);
}

nlohmann::json CloudApp::invoke(const std::string& command, const nlohmann::json& args) {
  const nlohmann::json reply = driver_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__QUILL_NEST__.invoke(" +
      nlohmann::json(command).dump() + ", " + args.dump() +
      ").then("
      "  (v) => done({ answer: v === undefined ? null : v }),"
      "  (e) => done({ refused: typeof e === 'string' ? e : String(e?.message ?? e) }));");
  if (reply.is_object() && reply.contains("answer")) return reply["answer"];
  if (reply.is_object() && reply.contains("refused")) return reply;
  return nlohmann::json{{"refused", "no answer: " + reply.dump()}};
}

std::string CloudApp::sign_in(const std::string& email, bool enable) {
  cloud::testing::ControlApi control;
  const auto refused = [](const nlohmann::json& answer) { return answer.is_object() && answer.contains("refused"); };
  if (refused(invoke("cloud_send_code", {{"email", email}}))) return {};
  if (refused(invoke("cloud_login", {{"email", email}, {"code", control.otp(email)}}))) return {};
  if (!enable) return "signed in";
  const nlohmann::json key = invoke("cloud_enable", {{"recoveryKey", nullptr}});
  return key.is_string() ? key.get<std::string>() : std::string();
}

bool CloudApp::open_devices() {
  // Shown, so that the page paints what a screenshot reads.
  const bool shown = wait_until(
      [&] {
        run({"xdotool", "key", "--clearmodifiers", "super+shift+v"});
        return wait_until(
            [&] {
              return !run({"xdotool", "search", "--onlyvisible", "--name", "^Quill Nest$"}).out.empty();
            },
            std::chrono::seconds(3));
      },
      std::chrono::seconds(30));
  if (!shown) return false;
  if (!click("#settings")) return false;
  const std::string item = "//button[@role='menuitem' and contains(normalize-space(), '查看已连接设备')]";
  if (!wait_until([&] { return driver_->click(driver_->find_xpath(item)); }, std::chrono::seconds(15))) return false;
  // One dialog, settled, with the status read (the welcome's button is enabled, or the account shows).
  return says(
      "(() => { const d = document.querySelector('dialog[open]'); if (!d || !d.querySelector('.devices-page')) return false;"
      " const s = getComputedStyle(d); if (s.opacity !== '1' || s.transform !== 'none') return false;"
      " if (document.querySelectorAll('.devices-page').length !== 1) return false;"
      " const welcome = d.querySelector('.device-welcome .device-primary');"
      " return d.querySelector('.device-account') !== null || (welcome !== null && !welcome.disabled); })()",
      "true", std::chrono::seconds(20));
}

std::string CloudApp::scan_qr() {
  const std::string ready =
      "(() => { const i = document.querySelector('dialog[open] .device-qr-frame img');"
      " return i !== null && i.complete && i.naturalWidth > 0; })()";
  if (!says(ready, "true")) return {};
  if (text("typeof window.__qnJsQR") != "function") {
    // The UMD bundle of the test-only decoder, loaded as a CommonJS module.
    driver_->execute("const module = { exports: {} }; const exports = module.exports;\n" + file_text(QN_JSQR_SCRIPT) +
                     "\nwindow.__qnJsQR = module.exports; return true;");
  }
  // A view still fading in may not read yet; a camera would simply look again.
  std::string found;
  wait_until(
      [&] {
        const std::vector<std::uint8_t> png =
            driver_->element_screenshot(driver_->find("dialog[open] .device-qr-frame img"));
        if (png.empty()) return false;
        const nlohmann::json decoded = driver_->execute_async(
            "const done = arguments[arguments.length - 1];"
            "const img = new Image();"
            "img.onload = () => {"
            "  const canvas = document.createElement('canvas');"
            "  canvas.width = img.naturalWidth; canvas.height = img.naturalHeight;"
            "  const ctx = canvas.getContext('2d'); ctx.drawImage(img, 0, 0);"
            "  const data = ctx.getImageData(0, 0, canvas.width, canvas.height);"
            "  const code = window.__qnJsQR(data.data, data.width, data.height);"
            "  done(code ? code.data : null);"
            "};"
            "img.onerror = () => done(null);"
            "img.src = 'data:image/png;base64," +
            clipboard_core::base64_encode(png) + "';");
        if (decoded.is_string()) found = decoded.get<std::string>();
        return !found.empty();
      },
      std::chrono::seconds(10));
  return found;
}

nlohmann::json CloudApp::toasts() {
  nlohmann::json shown = driver_->execute("return window.__qnToasts ?? null;");
  return shown.is_array() ? shown : nlohmann::json::array();
}

std::optional<double> CloudApp::toast_time(const std::string& wanted, std::size_t from) {
  const nlohmann::json at = driver_->execute("const i = (window.__qnToasts ?? []).indexOf(" +
                                             nlohmann::json(wanted).dump() + ", " + std::to_string(from) +
                                             ");"
                                             "return i < 0 ? null : window.__qnToastTimes[i];");
  if (!at.is_number()) return std::nullopt;
  return at.get<double>();
}

Phone::Phone() : process_(cloud::testing::JsonLinesProcess::simulator("cli")) {}

bool Phone::step(const nlohmann::json& command) {
  answer_ = process_.call(command);
  const bool done = answer_.value("ok", false) && answer_.value("status", 200) == 200;
  if (!done) failure_ = command.dump() + " → " + answer_.dump();
  return done;
}

bool Phone::scans(const std::string& qr) {
  return step({{"cmd", "scan"}, {"qr", qr}}) && step({{"cmd", "join"}}) && step({{"cmd", "state"}}) &&
         step({{"cmd", "hello"}});
}

bool Phone::sees_desktop_confirmation(std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        if (!step({{"cmd", "state"}})) return false;
        const nlohmann::json& body = answer_["body"];
        return body.contains("confirmations") && body["confirmations"].value("desktop", false);
      },
      limit);
}

bool is_pairing(const nlohmann::json& entry, const std::string& path) {
  return entry.value("path", "") == kPairingPath && entry.value("action", "") == path;
}

bool is_grant(const nlohmann::json& entry, const std::string& channel, const std::string& action) {
  if (!is_pairing(entry, "/grant/data")) return false;
  const nlohmann::json raw = entry.contains("request") && entry["request"].is_object()
                                 ? entry["request"].value("p_raw", nlohmann::json())
                                 : nlohmann::json();
  return raw.is_object() && raw.value("channel", "") == channel && raw.value("action", "") == action;
}

bool is_sync_or_heartbeat(const nlohmann::json& entry) {
  const std::string path = entry.value("path", "");
  return path.find("/rpc/") != std::string::npos && path != kPairingPath;
}

}  // namespace shell_desktop
