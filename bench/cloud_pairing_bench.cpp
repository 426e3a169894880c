// Latency of the pairing commands against the development service (run inside
// scripts/with-cloud-service.sh): "cloud_pair_request" of "/pair/state" through the dispatcher
// with a cached API token, and the wait for the runtime lock that installation makes on a
// synchronising desktop whose pairing view is open. QN_BENCH_SMOKE takes fewer samples.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "clipboard_core/random.hpp"
#include "cloud_fixture.hpp"
#include "control_api.hpp"
#include "fake_transport.hpp"
#include "json_lines_process.hpp"

namespace {

using nlohmann::json;

void percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["samples"] = static_cast<double>(ms.size());
}

double since_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void PairStateRequest(benchmark::State& state) {
  if (std::getenv("QN_CLOUD_REST_HOST") == nullptr) {
    state.SkipWithError("run inside scripts/with-cloud-service.sh");
    return;
  }
  const int count = std::getenv("QN_BENCH_SMOKE") ? 10 : 200;
  cloud::testing::TempDir dir;
  cloud::testing::Device device(dir.path(), nullptr, cloud::testing::service_config());
  device.engine->config.clock = cloud::system_engine_clock();
  if (auto started = device.start(); !started) {
    state.SkipWithError(started.message().c_str());
    return;
  }
  cloud::testing::ControlApi control;
  const std::string email = "bench-" + clipboard_core::new_uuid_v4() + "@quillnest.test";
  device.call("cloud_send_code", {{"email", email}});
  device.call("cloud_login", {{"email", email}, {"code", control.otp(email)}});
  auto page = cloud::testing::JsonLinesProcess::simulator("page");
  page.call({{"cmd", "begin"}, {"context", json::parse(device.call("cloud_pair_context").text())}});
  const json created = page.call({{"cmd", "sign"}, {"path", "/pair/create"}});
  if (device.call("cloud_pair_request", created["args"]).is_error()) {
    state.SkipWithError("the pairing session could not be created");
    return;
  }
  // Signed beforehand: only the back end's part is measured (the token is cached from here on).
  std::vector<json> signed_requests;
  for (int i = 0; i < count; ++i) signed_requests.push_back(page.call({{"cmd", "sign"}, {"path", "/pair/state"}})["args"]);
  for (auto _ : state) {
    std::vector<double> ms;
    for (const json& args : signed_requests) {
      const auto start = std::chrono::steady_clock::now();
      auto answer = device.call("cloud_pair_request", args);
      ms.push_back(since_ms(start));
      if (answer.is_error()) state.SkipWithError(answer.text().c_str());
    }
    percentiles(state, std::move(ms));
  }
}
BENCHMARK(PairStateRequest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void InstallWaitLock(benchmark::State& state) {
  const int count = std::getenv("QN_BENCH_SMOKE") ? 20 : 200;
  cloud::testing::TempDir dir;
  cloud::Config config;
  config.rest_host = config.auth_host = "127.0.0.1:9";
  config.environment = "quillnest-dev-project-0001:br-dev-main-001:v1";
  cloud::testing::Device device(dir.path(), nullptr, config);
  device.engine->config.clock = cloud::system_engine_clock();
  auto transport = std::make_shared<cloud::testing::FakeTransport>();
  transport->answer([](const cloud::testing::SentRequest&) { return cloud::testing::json_reply(200, "{}"); });
  device.engine->make_client = [transport](const cloud::ClientSettings&)
      -> clipboard_core::Result<std::shared_ptr<cloud::Transport>> { return std::shared_ptr<cloud::Transport>(transport); };
  if (auto started = device.start(); !started) {
    state.SkipWithError(started.message().c_str());
    return;
  }
  {
    auto runtime = device.cloud()->runtime.lock();
    (*runtime)->secrets.owner = "owner";
    (*runtime)->secrets.key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
    (*runtime)->secrets.enabled = true;
  }
  device.call("cloud_pair_activity", {{"active", true}});
  for (auto _ : state) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
      device.cloud()->wake->send();  // the loop is in a turn as often as it can be
      const auto start = std::chrono::steady_clock::now();
      { auto runtime = device.cloud()->runtime.lock(); }
      ms.push_back(since_ms(start));
    }
    percentiles(state, std::move(ms));
  }
}
BENCHMARK(InstallWaitLock)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
