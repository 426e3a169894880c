// Sealing and opening envelopes under the recovery key, each call timed on its own.
// Targets (p95): 1 KiB seal and open at or below 50 µs each; 16 MiB seal at or below 100 ms,
// open at or below 250 ms.
//
// Full run: build/release/bench/cloud_crypto_bench (2,000 calls of 1 KiB, 20 of 16 MiB).
// CI smoke (QN_BENCH_SMOKE=1): 100 and 3.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "cloud/envelope.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr const char* kAad = "quillnest-bench-project-000000001:br-bench:v1:owner:upload-1";

bool smoke() { return std::getenv("QN_BENCH_SMOKE") != nullptr; }

// Takes a copy, so sorting leaves the caller's samples in call order. The samples must not be
// empty, since size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // Rounds to the nearest rank: 20 samples at 0.95 give 18.05 + 0.5, cut to index 18, the second
  // largest; 3 samples give index 2, the largest.
  const std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

std::vector<std::uint8_t> plaintext(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // A fixed non-zero start gives the same bytes on every run; from zero the shifts and XORs would
  // yield only zeros.
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

void report(benchmark::State& state, const std::vector<double>& micros) {
  state.counters["calls"] = static_cast<double>(micros.size());
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p95_us"] = percentile(micros, 0.95);
}

// The 1 KiB argument falls under the 4096 limit and takes the larger count; 16 MiB takes the
// smaller.
int calls(std::size_t size) {
  if (size <= 4096) return smoke() ? 100 : 2000;
  return smoke() ? 3 : 20;
}

void Seal(benchmark::State& state) {
  const auto data = plaintext(static_cast<std::size_t>(state.range(0)));
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < calls(data.size()); ++i) {
      const auto start = Clock::now();
      auto sealed = cloud::seal(kKey, data, kAad);
      // The clock is read before the result is checked or destroyed, so neither is counted.
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!sealed) {
        state.SkipWithError(sealed.message().c_str());
        return;
      }
      benchmark::DoNotOptimize(sealed->data());
    }
  }
  report(state, micros);
}

void Open(benchmark::State& state) {
  const auto data = plaintext(static_cast<std::size_t>(state.range(0)));
  // Sealed once outside the timed loop; every open reads this same envelope with the same key and
  // kAad.
  const auto sealed = cloud::seal(kKey, data, kAad);
  if (!sealed) {
    state.SkipWithError(sealed.message().c_str());
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < calls(data.size()); ++i) {
      const auto start = Clock::now();
      auto opened = cloud::open(kKey, *sealed, kAad);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!opened) {
        state.SkipWithError(opened.message().c_str());
        return;
      }
      benchmark::DoNotOptimize(opened->data());
    }
  }
  report(state, micros);
}

// One iteration, because the inner loop makes the repeated calls. The library's own time therefore
// covers the whole batch, while the counters hold the figures per call.
BENCHMARK(Seal)->Arg(1 << 10)->Arg(16 << 20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Open)->Arg(1 << 10)->Arg(16 << 20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
