// The settings dialog on the real program, measured in the page (performance.now) through
// WebKitWebDriver, 20 runs each (p50 and p95 as counters):
//   SettingsOpenToFocus  the menu entry "设置" clicked to the dialog's close button focused
//   MorphFrames          the intervals between animation frames while the dialog opens
//                        (expand) and closes (collapse)
//   SaveToToast          "保存设置" with another shortcut to the toast "设置已保存"
//
// Needs an X display and a keyring:
//   scripts/desktop-session.sh build/release/bench/settings_bench
// CI smoke (QN_BENCH_SMOKE=1): 3 runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop_support.hpp"
#include "page_figures.hpp"

namespace {

using page_figures::report;
using page_figures::runs;
using shell_desktop::wait_until;
using shell_desktop::WebDriver;
using namespace std::chrono_literals;

// One program for the whole run, with a data and configuration directory of its own.
class Program {
 public:
  Program() {
    char pattern[] = "/tmp/qn-settings-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    std::filesystem::create_directories(root_ + "/data");
    std::filesystem::create_directories(root_ + "/config");
    driver_ = std::make_unique<WebDriver>();
    ok_ = driver_->start_session(QN_APP_BINARY, {"--automation"}) &&
          wait_until(
              [&] { return driver_->execute("return document.querySelector('.status')?.textContent;") == "记录中"; },
              30s);
  }
  ~Program() {
    driver_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  bool ok() const { return ok_; }
  WebDriver& driver() { return *driver_; }

 private:
  std::string root_;
  std::unique_ptr<WebDriver> driver_;
  bool ok_ = false;
};

Program& program() {
  static Program instance;
  return instance;
}

// Opens the settings dialog from the menu: the milliseconds to the close button's focus and the
// frame intervals until the opening morph is gone.
const char* kOpen = R"JS(
  const done = arguments[arguments.length - 1];
  document.getElementById("settings").click();
  requestAnimationFrame(() => {
    const entry = [...document.querySelectorAll("[role=menuitem]")].find((b) => b.textContent.trim() === "设置");
    const start = performance.now();
    entry.click();
    let focused = null;
    const frames = [];
    let last = null;
    const frame = (t) => {
      if (last !== null) frames.push(t - last);
      last = t;
      if (document.querySelector(".detail-morph") || frames.length < 2) requestAnimationFrame(frame);
      else done({ focused, frames });
    };
    const check = () => {
      const close = document.querySelector("dialog .modal-head .icon-button");
      if (close && document.activeElement === close) focused = performance.now() - start;
      else setTimeout(check, 0);
    };
    check();
    requestAnimationFrame(frame);
  });
)JS";

const char* kClose = R"JS(
  const done = arguments[arguments.length - 1];
  document.querySelector("dialog .modal-head .icon-button").click();
  const frames = [];
  let last = null;
  const frame = (t) => {
    if (last !== null) frames.push(t - last);
    last = t;
    if (document.querySelector(".detail-morph") || frames.length < 2) requestAnimationFrame(frame);
    else done({ frames });
  };
  requestAnimationFrame(frame);
)JS";

const char* kSave = R"JS(
  const done = arguments[arguments.length - 1];
  const select = document.getElementById("shortcut");
  // The toast of the previous save has gone before this one is timed.
  const toastShown = () => document.querySelector(".toast.show .toast-message")?.textContent === "设置已保存";
  const wait = () => {
    if (select.disabled || toastShown()) return setTimeout(wait, 5);
    select.value = select.value === "Super+Alt+V" ? "Super+Shift+V" : "Super+Alt+V";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    const poll = () => {
      if (toastShown()) done(performance.now() - start);
      else requestAnimationFrame(poll);
    };
    const start = performance.now();
    document.querySelector(".settings-savebar .primary").click();
    poll();
  };
  wait();
)JS";

std::vector<double> numbers(const nlohmann::json& list) {
  std::vector<double> out;
  if (list.is_array())
    for (const auto& v : list)
      if (v.is_number()) out.push_back(v.get<double>());
  return out;
}

void SettingsDialog(benchmark::State& state) {
  Program& app = program();
  if (!app.ok()) {
    state.SkipWithError("no WebDriver session");
    return;
  }
  std::vector<double> focus, expand, collapse, save;
  for (auto _ : state) {
    for (int i = 0; i < runs(); ++i) {
      auto opened = app.driver().execute_async(kOpen);
      if (!opened.is_object() || !opened["focused"].is_number()) {
        state.SkipWithError(("opening failed: " + opened.dump()).c_str());
        return;
      }
      focus.push_back(opened["focused"].get<double>());
      for (double f : numbers(opened["frames"])) expand.push_back(f);
      auto saved = app.driver().execute_async(kSave);
      if (!saved.is_number()) {
        state.SkipWithError(("saving failed: " + saved.dump()).c_str());
        return;
      }
      save.push_back(saved.get<double>());
      auto closed = app.driver().execute_async(kClose);
      for (double f : numbers(closed["frames"])) collapse.push_back(f);
    }
    state.SetIterationTime(0.001);
  }
  report(state, "open_to_focus", focus);
  report(state, "expand_frame", expand);
  report(state, "collapse_frame", collapse);
  report(state, "save_to_toast", save);
}

}  // namespace

BENCHMARK(SettingsDialog)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
