// From a copy to the page's "history_changed": the whole road through the real X11 clipboard,
// the platform layer's monitor, the capture thread and the encrypted store, measured on the
// test harness. Each copy is a fresh short text made by xclip. The time runs from the X
// server's report of the new CLIPBOARD owner (seen on a connection of the benchmark's own) to
// the arrival of the event line, with an empty history and with 100,000 records; the time
// from starting xclip is reported beside it. Target: p95 at or below 12 ms at either size.
//
// Needs an X display and a keyring: scripts/desktop-session.sh build/release/bench/core_bench
// Full run: 100 copies. CI smoke (QN_BENCH_SMOKE=1): 5 copies, 2,000 records for the large one.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clipboard_core/clock.hpp"
#include "clipboard_core/records.hpp"
#include "clipboard_store/store.hpp"
#include "harness_process.hpp"
#include "platform/keychain.hpp"

// Xlib after the project headers: it defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTargetMs = 12.0;

bool smoke() { return std::getenv("QN_BENCH_SMOKE") != nullptr; }
int copies() { return smoke() ? 5 : 100; }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// The times at which the X server reported a new CLIPBOARD owner, read on a thread of its own.
class OwnerChanges {
 public:
  OwnerChanges() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) throw std::runtime_error("no X display");
    int event_base = 0;
    int error_base = 0;
    if (!XFixesQueryExtension(display_, &event_base, &error_base)) throw std::runtime_error("no XFixes");
    event_base_ = event_base;
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), clipboard_, XFixesSetSelectionOwnerNotifyMask);
    XSync(display_, False);
    if (pipe(stop_) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { run(); });
  }
  ~OwnerChanges() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    XCloseDisplay(display_);
  }
  OwnerChanges(const OwnerChanges&) = delete;
  OwnerChanges& operator=(const OwnerChanges&) = delete;

  // The first report at or after `since`.
  std::optional<Clock::time_point> first_after(Clock::time_point since) {
    std::lock_guard lock(mutex_);
    for (const auto at : times_) {
      if (at >= since) return at;
    }
    return std::nullopt;
  }

 private:
  void run() {
    try {
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      for (;;) {
        while (XPending(display_) > 0) {
          XEvent event;
          XNextEvent(display_, &event);
          if (event.type == event_base_ + XFixesSelectionNotify) {
            const auto at = Clock::now();
            std::lock_guard lock(mutex_);
            times_.push_back(at);
          }
        }
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
      }
    } catch (...) {
      // The benchmark then finds no report and says so.
    }
  }

  Display* display_ = nullptr;
  int event_base_ = 0;
  Atom clipboard_ = 0;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
  std::thread thread_;
};

std::vector<std::string> harness_args(const std::filesystem::path& data) {
  return {"--background", "--data-dir", data.string()};
}

// Fills the harness's history (its file, under its own key from the keyring) with `records`
// texts captured through the store, while the harness is not running.
void fill_history(const std::filesystem::path& data, std::int64_t records) {
  {
    harness_test::HarnessProcess harness(QN_HARNESS, harness_args(data));
    auto first = harness.started();
    if (!first || !first->value("ready", false)) throw std::runtime_error("the harness did not start");
    harness.finish();
  }
  auto key = platform::load_database_key(data);
  if (!key) throw std::runtime_error(key.message());
  auto opened = clipboard_store::Store::open((data / "history.sqlite3").string(), key->bytes());
  if (!opened) throw std::runtime_error(opened.message());
  (void)opened->connection().exec_batch("PRAGMA synchronous = OFF");
  const auto& clock = clipboard_core::system_clock();
  for (std::int64_t i = 0; i < records; ++i) {
    std::string text = "earlier record " + std::to_string(i) + " ";
    while (text.size() < 60 + static_cast<std::size_t>(i % 200)) text += "lorem ipsum dolor sit amet ";
    auto item = clipboard_core::ClipboardItem::from_text(text, "Editor", "editor", "desk", clock);
    if (auto status = opened->capture(item); !status) throw std::runtime_error(status.message());
  }
  // The program's idle maintenance merges the full-text segments as captures add them; a
  // history filled in one go has had none of it, so it is merged here once, as that would have.
  for (const char* table : {"search_short", "search_trigram"}) {
    const std::string merge = std::string("INSERT INTO ") + table + "(" + table + ") VALUES('optimize')";
    if (auto status = opened->connection().exec_batch(merge); !status) throw std::runtime_error(status.message());
  }
  opened->close();
}

void CopyToHistoryChanged(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs an X display and a keyring: run it under scripts/desktop-session.sh");
    for (auto _ : state) {
    }
    return;
  }
  const std::int64_t records = smoke() ? std::min<std::int64_t>(state.range(0), 2'000) : state.range(0);
  std::string pattern = (std::filesystem::temp_directory_path() / "qn-core-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path root = pattern;
  const std::filesystem::path data = root / "data";

  std::vector<double> from_report;
  std::vector<double> from_copier;
  for (auto _ : state) {
    state.PauseTiming();
    if (records > 0) fill_history(data, records);
    state.ResumeTiming();
    OwnerChanges owners;
    harness_test::HarnessProcess harness(QN_HARNESS, harness_args(data));
    auto first = harness.started();
    if (!first || !first->value("ready", false)) {
      state.SkipWithError("the harness did not start");
      break;
    }
    for (int i = 0; i < copies(); ++i) {
      const std::size_t before = harness.event_count("history_changed");
      const auto start = Clock::now();
      harness_test::run({"xclip", "-selection", "clipboard", "-i"}, "bench copy " + std::to_string(i));
      if (!harness.wait_event("history_changed", before + 1, std::chrono::seconds(10))) {
        state.SkipWithError("a copy was not recorded");
        break;
      }
      const auto arrived = harness.event_time("history_changed", before + 1);
      const auto reported = owners.first_after(start);
      if (!reported) {
        state.SkipWithError("the X server reported no new owner");
        break;
      }
      from_report.push_back(std::chrono::duration<double, std::milli>(*arrived - *reported).count());
      from_copier.push_back(std::chrono::duration<double, std::milli>(*arrived - start).count());
    }
    harness.finish();
  }
  std::filesystem::remove_all(root);
  if (from_report.empty()) return;
  state.counters["records"] = static_cast<double>(records);
  state.counters["copies"] = static_cast<double>(from_report.size());
  state.counters["p50_ms"] = percentile(from_report, 0.50);
  state.counters["p95_ms"] = percentile(from_report, 0.95);
  state.counters["max_ms"] = *std::max_element(from_report.begin(), from_report.end());
  state.counters["target_p95_ms"] = kTargetMs;
  state.counters["from_copier_p50_ms"] = percentile(from_copier, 0.50);
  state.counters["from_copier_p95_ms"] = percentile(from_copier, 0.95);
}
BENCHMARK(CopyToHistoryChanged)
    ->ArgNames({"records"})
    ->Arg(0)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
