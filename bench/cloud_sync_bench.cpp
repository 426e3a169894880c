// Sync between simulated devices against the development service on loopback: a text copied on
// A until it is on B's pasteboard, a multi-part image until A's row is acknowledged and B has
// stored it, and a history download on a new device. Run it inside scripts/with-cloud-service.sh;
// QN_BENCH_SMOKE shortens every run to a few items.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "clipboard_core/random.hpp"
#include "sim_device.hpp"

namespace {

using cloud::testing::ControlApi;
using cloud::testing::eventually;
using cloud::testing::SimDevice;
using Clock = std::chrono::steady_clock;

bool smoke() { return std::getenv("QN_BENCH_SMOKE") != nullptr; }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Devices of one fresh account, every one enabled with the first one's key and connected.
class Account {
 public:
  bool join(SimDevice& d, benchmark::State& state) {
    if (auto started = d.start(); !started) return skip(state, started.message());
    if (auto signed_in = d.sign_in(control_, email_); !signed_in) return skip(state, signed_in.message());
    auto key = d.enable(key_);
    if (!key) return skip(state, key.message());
    key_ = *key;
    if (!eventually([&] { return d.status()["state"] == "已连接"; })) return skip(state, "not connected");
    return true;
  }

 private:
  static bool skip(benchmark::State& state, const std::string& why) {
    state.SkipWithError(why.c_str());
    return false;
  }
  ControlApi control_;
  std::string email_ = "bench-" + clipboard_core::new_uuid_v4() + "@quillnest.test";
  std::string key_;
};

void TextOnAToPasteboardOfB(benchmark::State& state) {
  const int copies = smoke() ? 5 : 100;
  for (auto _ : state) {
    Account account;
    SimDevice a("A 的电脑"), b("B 的电脑");
    if (!account.join(a, state) || !account.join(b, state)) return;
    std::vector<double> latencies;
    int missed = 0;
    for (int i = 0; i < copies; ++i) {
      const std::string text = "bench " + std::to_string(i) + " " + clipboard_core::new_uuid_v4();
      const auto start = Clock::now();
      if (!a.copy_text(text)) return state.SkipWithError("copy failed");
      // A copy that is stored on B but not written (a failed pass raises the floor) is a miss.
      bool arrived = true;
      while (b.pasted_text() != text) {
        if (Clock::now() - start > std::chrono::seconds(10)) {
          arrived = false;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (arrived) {
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      } else {
        ++missed;
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(1'500));
    }
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p95_ms"] = percentile(latencies, 0.95);
    state.counters["missed"] = missed;
  }
}
BENCHMARK(TextOnAToPasteboardOfB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The device's own HTTPS client, timing each "stage" request from send to reply.
class StageTimer : public cloud::Transport {
 public:
  explicit StageTimer(std::shared_ptr<cloud::Transport> inner) : inner_(std::move(inner)) {}

  clipboard_core::Result<cloud::HttpReply> send(const cloud::HttpRequest& request) override {
    // The body's members are in name order, so the action comes first.
    const bool stage = request.body && std::string_view(*request.body).substr(0, 64).find("\"p_action\":\"stage\"") !=
                                           std::string_view::npos;
    const auto start = Clock::now();
    auto reply = inner_->send(request);
    if (stage) {
      std::lock_guard lock(mutex_);
      ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return reply;
  }

  std::vector<double> stage_ms() {
    std::lock_guard lock(mutex_);
    return ms_;
  }

 private:
  std::shared_ptr<cloud::Transport> inner_;
  std::mutex mutex_;
  std::vector<double> ms_;
};

// A 1.5 MiB PNG of noise (six parts) copied on A, one upload at a time.
void ImageOnAStoredOnB(benchmark::State& state) {
  const unsigned uploads = smoke() ? 2 : 10;
  for (auto _ : state) {
    Account account;
    // Before the devices: A's engine keeps the client factory that refers to it.
    std::shared_ptr<StageTimer> timer;
    SimDevice a("A 的电脑"), b("B 的电脑");
    a.engine->make_client =
        [&timer](const cloud::ClientSettings& settings) -> clipboard_core::Result<std::shared_ptr<cloud::Transport>> {
      auto real = cloud::make_https_transport(settings);
      if (!real) return real.error();
      timer = std::make_shared<StageTimer>(*real);
      return std::shared_ptr<cloud::Transport>(timer);
    };
    if (!account.join(a, state) || !account.join(b, state)) return;
    ControlApi control;
    control.clear_log();
    const std::string scope = a.scope();
    std::vector<double> acknowledged, stored;
    int missed = 0;
    for (unsigned i = 0; i < uploads; ++i) {
      // Made before the clock starts: the capture thread normalises before it stores.
      auto image = SimDevice::noise_image(670, 670, 100 + i, a.name);
      if (image.image_payload->png.size() < 1'500'000) return state.SkipWithError("image too small");
      const auto start = Clock::now();
      auto copied = a.copy(image);
      if (!copied) return state.SkipWithError(copied.message().c_str());
      // Polled on the store alone: the runtime lock would wait for each pass.
      std::optional<double> ack, on_b;
      while (!ack || !on_b) {
        const auto now = Clock::now();
        if (now - start > std::chrono::seconds(30)) break;
        const double ms = std::chrono::duration<double, std::milli>(now - start).count();
        if (!ack) {
          a.with_store([&](clipboard_store::Store& store) {
            auto row = store.sync_pending(scope);
            if (row && !row->has_value()) ack = ms;
          });
        }
        if (!on_b) {
          b.with_store([&](clipboard_store::Store& store) {
            if (store.id_for_fingerprint(copied->fingerprint)) on_b = ms;
          });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!ack || !on_b) {
        ++missed;
        if (!eventually([&] { return a.outbox_empty(); })) return state.SkipWithError("upload stuck");
        continue;
      }
      acknowledged.push_back(*ack);
      stored.push_back(*on_b);
    }
    const auto stages = timer->stage_ms();
    // The service's own time for each (from its request to its reply), to tell it from the client's.
    std::vector<double> served;
    for (const auto& entry : control.log()) {
      if (entry.value("action", "") == "stage") served.push_back(entry["ms"].get<double>());
    }
    state.counters["ack_p95_ms"] = percentile(acknowledged, 0.95);
    state.counters["stage_p50_ms"] = percentile(stages, 0.50);
    state.counters["stage_p95_ms"] = percentile(stages, 0.95);
    state.counters["stages"] = static_cast<double>(stages.size());
    state.counters["stage_served_p50_ms"] = percentile(served, 0.50);
    state.counters["stage_served_p95_ms"] = percentile(served, 0.95);
    state.counters["on_b_p50_ms"] = percentile(stored, 0.50);
    state.counters["on_b_p95_ms"] = percentile(stored, 0.95);
    state.counters["missed"] = missed;
  }
}
BENCHMARK(ImageOnAStoredOnB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void HistoryDownloadOnC(benchmark::State& state) {
  const int events = smoke() ? 40 : 1'000;
  for (auto _ : state) {
    Account account;
    SimDevice a("A 的电脑");
    if (!account.join(a, state)) return;
    for (int i = 0; i < events; ++i) {
      if (!a.copy_text("history " + std::to_string(i) + " " + clipboard_core::new_uuid_v4())) {
        return state.SkipWithError("copy failed");
      }
      if (!eventually([&] { return a.outbox_empty(); })) return state.SkipWithError("upload stuck");
    }
    SimDevice c("C 的电脑");
    if (!account.join(c, state)) return;
    const auto start = Clock::now();
    if (c.call("cloud_download_history").is_error()) return state.SkipWithError("download refused");
    if (!eventually([&] { return c.status()["historyDownloading"] == false; }, std::chrono::seconds(600))) {
      return state.SkipWithError("download did not end");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["download_s"] = seconds;
    state.counters["stored"] = static_cast<double>(c.records().size());
    state.counters["ms_per_event"] = seconds * 1'000 / events;
  }
}
BENCHMARK(HistoryDownloadOnC)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
