// A large image's way from the platform layer to the back end: the bridge's read, its JSON
// reply and the client's reading of it, on the in-memory system (no X transfer), so the figure
// is the cost of the bridge itself. A 30 MiB image: the size the capture meets at its limit.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "fake_system.hpp"
#include "platform/clipboard.hpp"

namespace {

// A PNG signature and header of 3200 x 3200, then noise: the bridge reads only the header.
std::vector<std::uint8_t> large_png(std::size_t size) {
  // clang-format off
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                   0, 0, 0x0c, 0x80, 0, 0, 0x0c, 0x80, 8, 6, 0, 0, 0, 0, 0, 0, 0};
  // clang-format on
  std::uint32_t seed = 30;
  png.resize(size);
  for (std::size_t i = 33; i < size; ++i)
    png[i] = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  return png;
}

void ReadLargeImage(benchmark::State& state) {
  fake::FakeSystem fake;
  platform::start_monitor();
  fake.pasteboard.copy({{"image/png", large_png(static_cast<std::size_t>(state.range(0)) << 20)}});
  fake.loop.advance(std::chrono::milliseconds(250));
  const auto sequence = static_cast<std::uint32_t>(fake.pasteboard.change_count());
  for (auto _ : state) {
    auto snapshot = platform::read_content(sequence);
    if (!snapshot || !*snapshot || !(*snapshot)->png) {
      state.SkipWithError(snapshot ? "no image read" : snapshot.message().c_str());
      break;
    }
    benchmark::DoNotOptimize((*snapshot)->png->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (state.range(0) << 20));
}
BENCHMARK(ReadLargeImage)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
