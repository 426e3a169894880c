// The real program against the development service (scripts/with-cloud-service.sh) under the
// private desktop session, driven through WebKitWebDriver: its own data and configuration
// directories, the settings file that points it at the service, and the page steps that the
// pairing runs and the pairing benchmark share.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "json_lines_process.hpp"

namespace shell_desktop {

// The pairing path of the service's RPC gateway, as the request log names it.
inline constexpr const char* kPairingPath = "/neondb/rest/v1/rpc/clipboard_pairing_v2";

class CloudApp {
 public:
  // Makes a temporary root for the program's directories; nothing starts yet.
  CloudApp();
  ~CloudApp();
  CloudApp(const CloudApp&) = delete;
  CloudApp& operator=(const CloudApp&) = delete;

  // Starts the program under WebDriver and waits for the page's first status. False (with the
  // reason in `failure()`) when the session or the page did not come up.
  bool start(const std::string& binary);
  const std::string& failure() const { return failure_; }
  WebDriver& driver() { return *driver_; }
  const std::string& root() const { return root_; }

  // The value of a page expression as text; empty for null or undefined.
  std::string text(const std::string& expression);
  bool says(const std::string& expression, const std::string& wanted,
            std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Clicks the first match once it exists and the driver accepts the click.
  bool click(const std::string& css, std::chrono::milliseconds limit = std::chrono::seconds(15));
  bool click_button(const std::string& label, std::chrono::milliseconds limit = std::chrono::seconds(15));
  // A program command through the page's host, as the page sends it: its answer, or an object
  // {"refused": sentence} when the back end refuses it.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());

  // Signs in with the service's code for `email` and, when `enable`, turns sync on with a new
  // key (the answer is the recovery key shown); through the page's host.
  std::string sign_in(const std::string& email, bool enable);
  // The panel's menu → "查看已连接设备", once the dialog has read the status.
  bool open_devices();
  // The QR code as a phone's camera reads it: the pixels on screen of the QR image, decoded by
  // jsQR inside the page. Empty when there is none or it does not decode.
  std::string scan_qr();
  // Every toast text shown since the program's page loaded, in order.
  nlohmann::json toasts();
  // When the toast `wanted` first appeared at or after position `from` of that list (ms since
  // the epoch, from the page's clock); none while it has not.
  std::optional<double> toast_time(const std::string& wanted, std::size_t from = 0);

 private:
  std::string root_;
  std::string failure_;
  std::unique_ptr<WebDriver> driver_;
};

// The service's phone simulator (its test/sim/cli.ts), one phone at a time.
class Phone {
 public:
  Phone();
  // One command; false (with the command and answer in `failure()`) unless it ran and, for a
  // request, the service answered 200.
  bool step(const nlohmann::json& command);
  const nlohmann::json& answer() const { return answer_; }
  const std::string& failure() const { return failure_; }
  // Reads the QR code, joins, and proves it saw the code's secret.
  bool scans(const std::string& qr);
  // Polls the pairing state until it shows the desktop's confirmation.
  bool sees_desktop_confirmation(std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  cloud::testing::JsonLinesProcess process_;
  nlohmann::json answer_;
  std::string failure_;
};

// The development service's request log entries of one pairing path ("/pair/state", or
// "/grant/data" with the grant's channel and action inside).
bool is_pairing(const nlohmann::json& entry, const std::string& path);
bool is_grant(const nlohmann::json& entry, const std::string& channel, const std::string& action);
// A heartbeat of the device directory or a call of the sync RPC, outside the pairing path.
bool is_sync_or_heartbeat(const nlohmann::json& entry);

}  // namespace shell_desktop
