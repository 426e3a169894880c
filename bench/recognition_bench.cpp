// Text recognition time for a full-HD screenshot and for a single line, cold (the engine is
// initialised inside the measured call) and warm (an engine kept from an earlier image).
// QN_BENCH_SMOKE=1 keeps the screenshot to two lines of text.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform_services/recognition.hpp"
#include "tesseract_recognizer.hpp"
#include "test_images.hpp"

namespace {

using platform_services::linux_os::TesseractRecognizer;
namespace images = platform_services::testing_images;

bool smoke() {
  const char* value = std::getenv("QN_BENCH_SMOKE");
  return value != nullptr && std::string(value) == "1";
}

const std::vector<std::uint8_t>& screenshot() {
  static const std::vector<std::uint8_t> png = images::render_screenshot_png(smoke() ? 2 : 24);
  return png;
}

const std::vector<std::uint8_t>& single_line() {
  static const std::vector<std::uint8_t> png =
      images::render_png({"剪贴板历史记录 Clipboard history 2024", "Noto Sans CJK SC", 20});
  return png;
}

void recognize_once(TesseractRecognizer& recognizer, const std::vector<std::uint8_t>& png, benchmark::State& state) {
  auto result = platform_services::recognize_image(recognizer, png, std::nullopt);
  if (!result) {
    state.SkipWithError(platform_services::describe(result.failure()).c_str());
    return;
  }
  benchmark::DoNotOptimize(result->text);
}

void cold(benchmark::State& state, const std::vector<std::uint8_t>& (*image)()) {
  const auto& png = image();
  for (auto _ : state) {
    TesseractRecognizer recognizer;  // a fresh engine per image: what the first request pays
    recognize_once(recognizer, png, state);
  }
  state.SetLabel(std::to_string(png.size()) + " bytes");
}

void warm(benchmark::State& state, const std::vector<std::uint8_t>& (*image)()) {
  const auto& png = image();
  TesseractRecognizer recognizer;
  recognize_once(recognizer, png, state);  // loads the models outside the measurement
  for (auto _ : state) recognize_once(recognizer, png, state);
  state.SetLabel(std::to_string(png.size()) + " bytes");
}

void BM_ScreenshotCold(benchmark::State& state) { cold(state, screenshot); }
void BM_ScreenshotWarm(benchmark::State& state) { warm(state, screenshot); }
void BM_SingleLineCold(benchmark::State& state) { cold(state, single_line); }
void BM_SingleLineWarm(benchmark::State& state) { warm(state, single_line); }

BENCHMARK(BM_ScreenshotCold)->Unit(benchmark::kMillisecond)->Iterations(smoke() ? 1 : 3);
BENCHMARK(BM_ScreenshotWarm)->Unit(benchmark::kMillisecond)->Iterations(smoke() ? 1 : 3);
BENCHMARK(BM_SingleLineCold)->Unit(benchmark::kMillisecond)->Iterations(smoke() ? 1 : 5);
BENCHMARK(BM_SingleLineWarm)->Unit(benchmark::kMillisecond)->Iterations(smoke() ? 1 : 10);

}  // namespace

BENCHMARK_MAIN();
