// Pairing in the real program under WebKitWebDriver against the development service (inside
// scripts/with-cloud-service.sh and the desktop session): the click on "扫码连接" until the QR
// image is in the page, from a prepared session and from a fresh one (the prepared one's
// "/pair/create" refused by a fault rule, so the click makes the context, both key pairs and the
// create through the back end), and the phone's "/pair/key" until the page's notice. Twenty
// samples each by hand, two with QN_BENCH_SMOKE=1; p50 and p95 are the counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "clipboard_core/random.hpp"
#include "cloud_app.hpp"
#include "control_api.hpp"

namespace {

using nlohmann::json;
using shell_desktop::CloudApp;
using shell_desktop::Phone;
using namespace std::chrono_literals;

const std::string kApp = QN_APP_BINARY;

int samples() { return std::getenv("QN_BENCH_SMOKE") ? 2 : 20; }

void percentiles(benchmark::State& state, const std::string& name, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[name + "_p50_ms"] = ms[ms.size() / 2];
  state.counters[name + "_p95_ms"] = ms[std::min(ms.size() - 1, (ms.size() * 95 + 99) / 100 - 1)];
  state.counters[name + "_samples"] = static_cast<double>(ms.size());
}

double epoch_ms() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

bool inside_service(benchmark::State& state) {
  if (std::getenv("QN_CLOUD_CONTROL_URL") != nullptr && std::getenv("DISPLAY") != nullptr) return true;
  state.SkipWithError("run inside scripts/with-cloud-service.sh and scripts/desktop-session.sh");
  return false;
}

std::string fresh_email() { return "bench-" + clipboard_core::new_uuid_v4() + "@quillnest.test"; }

// The click on "扫码连接" until the QR image is in the page, timed by the page's own clock.
double click_to_qr(CloudApp& app) {
  const json ms = app.driver().execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const button = [...document.querySelectorAll('dialog[open] .device-account-tools button')].find((b) => b.textContent === '扫码连接' && !b.disabled);
    if (!button) { done(null); return; }
    const observer = new MutationObserver(() => {
      if (!document.querySelector('dialog[open] .device-qr-frame img')) return;
      observer.disconnect();
      done(performance.now() - start);
    });
    observer.observe(document.body, { subtree: true, childList: true });
    const start = performance.now();
    button.click();
  )JS");
  return ms.is_number() ? ms.get<double>() : -1;
}

// The answered "/pair/create" requests in the service's log.
std::size_t creates(cloud::testing::ControlApi& control) {
  std::size_t n = 0;
  for (const json& e : control.log())
    n += shell_desktop::is_pairing(e, "/pair/create") && e.value("status", 0) == 200 ? 1 : 0;
  return n;
}

void QrShownOnClick(benchmark::State& state) {
  if (!inside_service(state)) return;
  cloud::testing::ControlApi control;
  control.clear_faults();
  // Every "/pair/create" of this program is counted, the first one made when the dialog opens.
  control.clear_log();
  CloudApp app;
  if (!app.start(kApp) || app.sign_in(fresh_email(), true).empty() || !app.open_devices()) {
    state.SkipWithError(("the program did not come up signed in: " + app.failure()).c_str());
    return;
  }
  // A session in the cache is ready once its create was answered and its image made.
  const auto prepared = [&](std::size_t count) {
    const bool made = shell_desktop::wait_until([&] { return creates(control) >= count; }, 30s);
    std::this_thread::sleep_for(300ms);
    return made;
  };
  const auto back = [&] { return app.click_button("返回设备"); };
  for (auto _ : state) {
    std::vector<double> from_cache;
    std::vector<double> fresh;
    std::size_t expected = 0;
    // The first round warms the page's code paths and is not counted.
    for (int i = 0; i < samples() + 1; ++i) {
      if (!prepared(++expected)) {
        state.SkipWithError("no session was prepared");
        return;
      }
      const double cached = click_to_qr(app);
      // The next prepared session is refused, so the click after it makes one from nothing.
      control.add_fault({{"path", shell_desktop::kPairingPath},
                         {"action", "/pair/create"},
                         {"status", 500},
                         {"body", "{}"},
                         {"contentType", "application/json"},
                         {"count", 1}});
      if (cached < 0 || !back() ||
          !shell_desktop::wait_until([&] { return control.request("GET", "/faults")["rules"].empty(); }, 30s)) {
        state.SkipWithError("the QR view did not open from a prepared session");
        return;
      }
      std::this_thread::sleep_for(300ms);
      const double made = click_to_qr(app);
      ++expected;
      if (made < 0 || !shell_desktop::wait_until([&] { return creates(control) >= expected; }, 30s) || !back()) {
        state.SkipWithError("the QR view did not open from a fresh session");
        return;
      }
      if (i == 0) continue;
      from_cache.push_back(cached);
      fresh.push_back(made);
    }
    percentiles(state, "prepared", std::move(from_cache));
    percentiles(state, "fresh", std::move(fresh));
  }
}
BENCHMARK(QrShownOnClick)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void PhoneKeyToNotice(benchmark::State& state) {
  if (!inside_service(state)) return;
  CloudApp app;
  if (!app.start(kApp) || !app.open_devices()) {
    state.SkipWithError(("the program did not come up: " + app.failure()).c_str());
    return;
  }
  const std::string notice = "已完成临时授权，有效期 24 小时";
  for (auto _ : state) {
    std::vector<double> ms;
    for (int i = 0; i < samples(); ++i) {
      Phone phone;
      if (!phone.step({{"cmd", "identity"}, {"kind", "account"}}) || !app.click_button("登录 / 注册") ||
          !app.click_button("扫码登录")) {
        state.SkipWithError(("the scan sign-in did not open: " + phone.failure()).c_str());
        return;
      }
      const std::string qr = app.scan_qr();
      if (qr.empty() || !phone.scans(qr) || !app.click_button("确认授权与连接") || !phone.step({{"cmd", "confirm"}}) ||
          !phone.sees_desktop_confirmation()) {
        state.SkipWithError(("the pairing did not reach the key: " + phone.failure()).c_str());
        return;
      }
      const std::size_t shown = app.toasts().size();
      const double sent = epoch_ms();
      if (!phone.step({{"cmd", "key"}}) ||
          !shell_desktop::wait_until([&] { return app.toast_time(notice, shown).has_value(); }, 30s)) {
        state.SkipWithError(("no notice after the phone's key: " + app.toasts().dump()).c_str());
        return;
      }
      ms.push_back(*app.toast_time(notice, shown) - sent);
      // Signed out again for the next pairing (through the host: the reset is not what is measured,
      // and the notice may still cover the button).
      const json left = app.invoke("cloud_disable", {{"logout", true}});
      if ((left.is_object() && left.contains("refused")) ||
          !app.says("document.querySelector('dialog[open] .device-welcome') !== null", "true")) {
        state.SkipWithError(("the grant could not be left: " + app.toasts().dump() + " " +
                             app.text("document.querySelector('dialog[open]')?.textContent"))
                                .c_str());
        return;
      }
    }
    percentiles(state, "key_to_notice", std::move(ms));
  }
}
BENCHMARK(PhoneKeyToNotice)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
