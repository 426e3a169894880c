// Idle cost of the cloud engine over two minutes.
// Signed out: the "cloud-sync" thread's wake-ups (voluntary context switches) and CPU time per
// second of real time, and the requests it sends (none).
// Signed in, sync on, nothing to sync, against the development service on loopback: the CPU time
// of the engine's threads per second (p95 over 10 s windows), the new TLS connections per
// minute and the "cloud_status_changed" events (none), with the program's own engine and pass.
// Signed in, every heartbeat answered with 12,000 faulty devices under fresh ids for a minute:
// the growth of the resident memory.
// QN_BENCH_SMOKE shortens the windows to seconds. Outside scripts/with-cloud-service.sh the
// benchmark runs itself again inside it, so it starts and stops its own service.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clipboard_core/random.hpp"
#include "cloud/engine.hpp"
#include "quill_nest_app/cloud.hpp"
#include "cloud_fixture.hpp"
#include "control_api.hpp"
#include "fake_transport.hpp"
#include "thread_cost.hpp"

namespace {

void SignedOutIdle(benchmark::State& state) {
  const auto window = std::getenv("QN_BENCH_SMOKE") ? std::chrono::seconds(2) : std::chrono::seconds(120);
  cloud::testing::TempDir dir;
  cloud::Config config;
  config.rest_host = config.auth_host = "127.0.0.1:9";
  config.environment = "quillnest-dev-project-0001:br-dev-main-001:v1";
  cloud::testing::Device device(dir.path(), nullptr, config);
  device.engine->config.clock = cloud::system_engine_clock();
  auto transport = std::make_shared<cloud::testing::FakeTransport>();
  device.engine->make_client =
      [transport](const cloud::ClientSettings&) -> clipboard_core::Result<std::shared_ptr<cloud::Transport>> {
    return std::shared_ptr<cloud::Transport>(transport);
  };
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

long long cpu_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// CPU time of every thread of the process but the calling one, threads that ended included:
// while this one sleeps, all of it is the engine's (the device's other threads sit idle).
long long other_threads_cpu_ns() { return cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu_ns(CLOCK_THREAD_CPUTIME_ID); }

// A device of a fresh account with the program's engine and time-outs, signed in, sync on and
// connected (its first heartbeat and pass done); false after reporting why not.
bool connect(benchmark::State& state, cloud::testing::ControlApi& control, cloud::testing::Device& device) {
  // The program's engine, and with it the program's sync pass.
  device.engine = cloud::program_engine(device.engine->config, device.engine->platform);
  device.engine->config.clock = cloud::system_engine_clock();
  if (auto started = device.start(); !started) {
    state.SkipWithError(started.message().c_str());
    return false;
  }
  const std::string email = "bench-" + clipboard_core::new_uuid_v4() + "@quillnest.test";
  auto fail = [&](const std::string& what, const quill_nest_app::Answer& answer) {
    state.SkipWithError((what + ": " + answer.text()).c_str());
    return false;
  };
  if (auto sent = device.call("cloud_send_code", {{"email", email}}); sent.is_error()) return fail("send code", sent);
  if (auto login = device.call("cloud_login", {{"email", email}, {"code", control.otp(email)}}); login.is_error()) {
    return fail("sign-in", login);
  }
  if (auto enabled = device.call("cloud_enable"); enabled.is_error()) return fail("enable", enabled);
  nlohmann::json status;
  for (int i = 0; i < 300; ++i) {
    status = nlohmann::json::parse(device.call("cloud_status").text());
    if (status["connected"] == true && status["state"] == "已连接") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (status["connected"] != true || status["state"] != "已连接") {
    state.SkipWithError(("not connected: " + status.dump()).c_str());
    return false;
  }
  return true;
}

cloud::Config program_timeouts(cloud::Config config) {
  config.timeouts = cloud::Timeouts{};  // the program's time-outs, not the tests' shorter ones
  return config;
}

void MeasureSyncOnIdle(benchmark::State& state) {
  const bool smoke = std::getenv("QN_BENCH_SMOKE") != nullptr;
  const auto window = smoke ? std::chrono::seconds(1) : std::chrono::seconds(10);
  const int windows = smoke ? 3 : 12;
  cloud::testing::ControlApi control;
  cloud::testing::TempDir dir;
  cloud::testing::Device device(dir.path(), nullptr, program_timeouts(cloud::testing::service_config()));
  if (!connect(state, control, device)) return;
  for (auto _ : state) {
    control.clear_log();
    const long connections_before = cloud::https_connections_opened();
    const std::size_t events_before = device.app.count("cloud_status_changed");
    std::vector<double> per_window;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < windows; ++i) {
      const long long cpu_before = other_threads_cpu_ns();
      const auto window_start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(window);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
      per_window.push_back(static_cast<double>(other_threads_cpu_ns() - cpu_before) / 1e6 / seconds);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::sort(per_window.begin(), per_window.end());
    const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(per_window.size())));
    state.counters["cpu_ms_per_s_p95"] = per_window[rank - 1];
    state.counters["cpu_ms_per_s_max"] = per_window.back();
    state.counters["tls_connections_per_min"] =
        static_cast<double>(cloud::https_connections_opened() - connections_before) * 60.0 / seconds;
    state.counters["status_events"] = static_cast<double>(device.app.count("cloud_status_changed") - events_before);
    state.counters["heartbeats_per_s"] = static_cast<double>(control.logged("/clipboard_devices_v2")) / seconds;
  }
}
void SyncOnIdle(benchmark::State& state) {
  try {
    MeasureSyncOnIdle(state);
  } catch (const std::exception& error) {  // the control API unreachable or answering an error
    state.SkipWithError(error.what());
  }
}
BENCHMARK(SyncOnIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The resident memory of a connected device over a minute (seconds with QN_BENCH_SMOKE) while
// every heartbeat's reply lists 12,000 faulty devices under fresh ids: it must not grow with
// what the service sends (target: at most 5 MB).
void MeasureFaultyDeviceList(benchmark::State& state) {
  const bool smoke = std::getenv("QN_BENCH_SMOKE") != nullptr;
  const auto window = smoke ? std::chrono::seconds(3) : std::chrono::seconds(60);
  // One reply for each heartbeat of the window (one a second) and a few to spare.
  const auto replies = static_cast<int>(window.count()) + 5;
  constexpr int kEntries = 12'000;
  const std::string devices_rpc = "/neondb/rest/v1/rpc/clipboard_devices_v2";
  cloud::testing::ControlApi control;
  cloud::testing::TempDir dir;
  cloud::testing::Device device(dir.path(), nullptr, program_timeouts(cloud::testing::service_config()));
  if (!connect(state, control, device)) return;
  cloud::CloudState& cloud = *device.cloud();
  for (auto _ : state) {
    // The loop waits (as for the pairing view) while the replies are laid down.
    cloud.pairing_activity.store(1);
    { auto turn_ended = cloud.runtime.lock(); }
    control.clear_faults();
    for (int i = 0; i < replies; ++i) {
      nlohmann::json devices = nlohmann::json::array();
      for (int e = 0; e < kEntries; ++e) devices.push_back({{"id", clipboard_core::new_uuid_v4()}});
      control.add_fault({{"path", devices_rpc},
                         {"status", 200},
                         {"contentType", "application/json"},
                         {"body", nlohmann::json{{"devices", devices}}.dump()},
                         {"count", 1}});
    }
    malloc_trim(0);  // the replies built here are not the engine's
    const long before = resident_kib();
    cloud.pairing_activity.store(0);
    cloud::wake(device.app);
    std::this_thread::sleep_for(window);
    const long after = resident_kib();
    const std::size_t left = control.request("GET", "/faults")["rules"].size();
    control.clear_faults();
    state.counters["rss_growth_mb"] = static_cast<double>(after - before) / 1024.0;
    state.counters["faulty_replies_read"] = static_cast<double>(replies - static_cast<int>(left));
  }
}
void FaultyDeviceListMemory(benchmark::State& state) {
  try {
    MeasureFaultyDeviceList(state);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}
BENCHMARK(FaultyDeviceListMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Runs this benchmark again inside a fresh development service; answers only on failure.
int run_inside_service(char** argv) {
  if (std::getenv("QN_CLOUD_BENCH_RESTARTED") != nullptr) {
    std::fprintf(stderr, "cloud_idle_bench: QN_CLOUD_CONTROL_URL is still unset inside the service\n");
    return 1;
  }
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) {
    std::fprintf(stderr, "cloud_idle_bench: %s\n", error.message().c_str());
    return 1;
  }
  std::string script = QN_SOURCE_DIR "/scripts/with-cloud-service.sh";
  std::vector<char*> args{script.data(), const_cast<char*>(self.c_str())};
  for (char** arg = argv + 1; *arg != nullptr; ++arg) args.push_back(*arg);
  args.push_back(nullptr);
  setenv("QN_CLOUD_BENCH_RESTARTED", "1", 1);
  execv(script.c_str(), args.data());
  std::perror(script.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* control = std::getenv("QN_CLOUD_CONTROL_URL"); control == nullptr || *control == '\0') {
    return run_inside_service(argv);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
