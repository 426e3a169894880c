// Latency of the pairing commands against the development service (run inside
// scripts/with-cloud-service.sh): "cloud_pair_request" of "/pair/state" through the dispatcher
// with a cached API token, and the wait for the runtime lock that installation makes on a
// synchronising desktop whose pairing view is open. QN_BENCH_SMOKE takes fewer samples.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "clipboard_core/random.hpp"
#include "cloud_fixture.hpp"
#include "cloud/vault_check.hpp"
#include "control_api.hpp"
#include "json_lines_process.hpp"
#include "sim_device.hpp"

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
  for (int i = 0; i < count; ++i)
    signed_requests.push_back(page.call({{"cmd", "sign"}, {"path", "/pair/state"}})["args"]);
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

// "cloud_pair_install" on a desktop that synchronises with the service and whose pairing view
// is open: each installation hands the account's own key over again from a consumed state that
// the page's last request left behind, so the command sends nothing before the runtime lock.
// The figures are the "install.wait_lock" lines of its timing log.
void InstallWaitLock(benchmark::State& state) {
  if (std::getenv("QN_CLOUD_REST_HOST") == nullptr) {
    state.SkipWithError("run inside scripts/with-cloud-service.sh");
    return;
  }
  const int count = std::getenv("QN_BENCH_SMOKE") ? 20 : 200;
  cloud::testing::SimDevice device("基准电脑");
  cloud::testing::ControlApi control;
  if (auto started = device.start(); !started) {
    state.SkipWithError(started.message().c_str());
    return;
  }
  if (auto in = device.sign_in(control, "bench-" + clipboard_core::new_uuid_v4() + "@quillnest.test"); !in) {
    state.SkipWithError(in.message().c_str());
    return;
  }
  auto key = device.enable();
  if (!key) {
    state.SkipWithError(key.message().c_str());
    return;
  }
  if (!cloud::testing::eventually([&] { return device.status()["state"] == "已连接"; })) {
    state.SkipWithError("the desktop did not connect");
    return;
  }
  const json context = json::parse(device.call("cloud_pair_context").text());
  const std::string environment = context["environment"];
  const std::string owner = context["ownerId"];
  // The signing secret and its public point from the committed pairing vectors.
  const std::string secret = "HjK3bisuYieeOcjLsmcPeC-MpgFEngbNFk1RUm3GRR8";
  const std::string point = "BJ8UT0OcqnfnVVYItn-4xLkxxjvBlKRp_pmPVVmFfgsDpuzF_zSArJti23IuM3AP6y5nxBQmz_Si3I2uJm-XndM";
  const std::string id(43, 'B');
  const std::string token(43, 'T');
  auto vault = cloud::seal_vault_check(*key, environment, owner);
  if (!vault) {
    state.SkipWithError(vault.message().c_str());
    return;
  }
  const json consumed = {
      {"version", 2},
      {"environment", environment},
      {"id", id},
      {"state", "consumed"},
      {"desktop", {{"deviceId", context["deviceId"]}, {"signingKey", point}, {"tokenHash", nullptr}}},
      {"decision", {{"kind", "permanent-key"}, {"source", "phone"}, {"target", "desktop"}, {"ownerId", owner}}},
      {"vault", json::parse(*vault)},
  };
  const json args = {{"id", id}, {"key", *key}, {"token", token}, {"signingSecret", secret}};
  const auto timing = device.dir->path() / "pairing-timing.jsonl";
  device.call("cloud_pair_activity", {{"active", true}});
  for (auto _ : state) {
    std::filesystem::remove(timing);
    std::vector<double> whole;
    for (int i = 0; i < count; ++i) {
      {
        auto pairing = device.cloud().pairing.lock();
        (*pairing)->last_pairing_state = consumed;
      }
      device.cloud().wake->send();  // the loop is in a turn as often as it can be
      const auto start = std::chrono::steady_clock::now();
      auto answer = device.call("cloud_pair_install", args);
      whole.push_back(since_ms(start));
      if (answer.is_error()) {
        state.SkipWithError(answer.text().c_str());
        break;
      }
    }
    if (whole.size() < static_cast<std::size_t>(count)) break;
    std::vector<double> waits;
    std::ifstream lines(timing);
    for (std::string line; std::getline(lines, line);) {
      const json parsed = json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed["stage"] == "install.wait_lock")
        waits.push_back(parsed["elapsedMs"].get<double>());
    }
    percentiles(state, std::move(waits));
    std::sort(whole.begin(), whole.end());
    state.counters["install_p50_ms"] = whole[whole.size() / 2];
    state.counters["install_p95_ms"] = whole[std::min(whole.size() - 1, whole.size() * 95 / 100)];
  }
}
BENCHMARK(InstallWaitLock)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
