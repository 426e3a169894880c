// Idle cost of the asynchronous client of part reads: after one request has run, the
// "cloud-async" thread's wake-ups (voluntary context switches) and CPU time over a window in
// which nothing is asked. Its target is none at all: the thread sleeps until a request comes.
// QN_BENCH_SMOKE shortens the two-minute window to two seconds.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cloud/async_client.hpp"
#include "thread_cost.hpp"

namespace {

// A loopback URL nobody listens on: the request fails at once, after the thread has worked.
std::string refused_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
}

void AsyncClientIdle(benchmark::State& state) {
  const auto window = std::getenv("QN_BENCH_SMOKE") ? std::chrono::seconds(2) : std::chrono::seconds(120);
  cloud::ClientSettings settings;
  settings.connect_timeout = std::chrono::milliseconds(5'000);
  settings.total_timeout = std::chrono::milliseconds(0);
  auto client = cloud::make_async_client(settings);
  if (!client) {
    state.SkipWithError(client.message().c_str());
    return;
  }
  const std::string task = thread_dir("cloud-async");
  cloud::HttpRequest request;
  request.url = refused_url();
  request.total_timeout = std::chrono::milliseconds(12'000);
  auto read = (*client)->start(request);
  if (!read || !(*read)->poll(std::chrono::milliseconds(10'000))) {
    state.SkipWithError("the request did not finish");
    return;
  }
  for (auto _ : state) {
    const ThreadCost before = cost_of(task);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const ThreadCost after = cost_of(task);
    state.counters["wakeups"] = static_cast<double>(after.switches - before.switches);
    state.counters["wakeups_per_s"] = static_cast<double>(after.switches - before.switches) / seconds;
    state.counters["cpu_ms"] = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e6;
  }
}
BENCHMARK(AsyncClientIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
