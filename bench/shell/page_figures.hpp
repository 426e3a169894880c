// Figures of the page benchmarks run on the real program: how many runs a figure takes and its
// percentiles as Google Benchmark counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace page_figures {

// 20 runs a figure; 3 in the CI smoke run (QN_BENCH_SMOKE set).
inline int runs() { return std::getenv("QN_BENCH_SMOKE") != nullptr ? 3 : 20; }

// The value at fraction `p` of the sorted values (nearest index); 0 for none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at =
      std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[at];
}

// Counters <name>_p50_ms, <name>_p95_ms and <name>_count (how many values were measured).
inline void report(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
  state.counters[name + "_p50_ms"] = percentile(values, 0.5);
  state.counters[name + "_p95_ms"] = percentile(values, 0.95);
  state.counters[name + "_count"] = static_cast<double>(values.size());
}

}  // namespace page_figures
