// From a copy to the page's "history_changed": the whole road through the real X11 clipboard,
// the platform layer's monitor, the capture thread and the encrypted store, measured on the
// test harness. Each copy is a fresh short text made by xclip; the time runs from starting
// xclip to the arrival of the event line. Target: p95 at or below 50 ms.
//
// Needs an X display and a keyring: scripts/desktop-session.sh build/release/bench/core_bench
// Full run: 100 copies. CI smoke (QN_BENCH_SMOKE=1): 5 copies.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int copies() { return std::getenv("QN_BENCH_SMOKE") != nullptr ? 5 : 100; }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void CopyToHistoryChanged(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs an X display and a keyring: run it under scripts/desktop-session.sh");
    for (auto _ : state) {
    }
    return;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "qn-core-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path root = pattern;

  std::vector<double> latencies;
  for (auto _ : state) {
    harness_test::HarnessProcess harness(QN_HARNESS, {"--background", "--data-dir", (root / "data").string()});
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
      latencies.push_back(std::chrono::duration<double, std::milli>(*arrived - start).count());
    }
    harness.finish();
  }
  std::filesystem::remove_all(root);
  if (latencies.empty()) return;
  state.counters["copies"] = static_cast<double>(latencies.size());
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p95_ms"] = percentile(latencies, 0.95);
  state.counters["max_ms"] = *std::max_element(latencies.begin(), latencies.end());
}
BENCHMARK(CopyToHistoryChanged)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
