// Idle cost of the cloud engine while signed out: the "cloud-sync" thread's wake-ups
// (voluntary context switches) and CPU time per second of real time, and the requests it
// sends (none). QN_BENCH_SMOKE shortens the two-minute window to two seconds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cloud_fixture.hpp"
#include "fake_transport.hpp"

namespace {

struct ThreadCost {
  long long switches = 0;
  long long cpu_ns = 0;
};

// The thread of this process with that name, as /proc shows it.
std::string thread_dir(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) return task.path().string();
  }
  return {};
}

ThreadCost cost_of(const std::string& dir) {
  ThreadCost cost;
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) cost.switches = std::stoll(line.substr(24));
  }
  std::ifstream schedstat(dir + "/schedstat");
  schedstat >> cost.cpu_ns;
  return cost;
}

void SignedOutIdle(benchmark::State& state) {
  const auto window = std::getenv("QN_BENCH_SMOKE") ? std::chrono::seconds(2) : std::chrono::seconds(120);
  cloud::testing::TempDir dir;
  cloud::Config config;
  config.rest_host = config.auth_host = "127.0.0.1:9";
  config.environment = "quillnest-dev-project-0001:br-dev-main-001:v1";
  cloud::testing::Device device(dir.path(), nullptr, config);
  device.engine->config.clock = cloud::system_engine_clock();
  auto transport = std::make_shared<cloud::testing::FakeTransport>();
  device.engine->make_client = [transport](const cloud::ClientSettings&)
      -> clipboard_core::Result<std::shared_ptr<cloud::Transport>> { return std::shared_ptr<cloud::Transport>(transport); };
  if (auto started = device.start(); !started) {
    state.SkipWithError(started.message().c_str());
    return;
  }
  std::string task;
  for (int i = 0; i < 100 && task.empty(); ++i) {
    task = thread_dir("cloud-sync");
    if (task.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto _ : state) {
    const ThreadCost before = cost_of(task);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const ThreadCost after = cost_of(task);
    state.counters["wakeups_per_s"] = static_cast<double>(after.switches - before.switches) / seconds;
    state.counters["cpu_ms_per_s"] = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e6 / seconds;
    state.counters["requests"] = static_cast<double>(transport->sent().size());
    state.counters["status_events"] = static_cast<double>(device.app.count("cloud_status_changed"));
  }
}
BENCHMARK(SignedOutIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
