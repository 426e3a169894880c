// Clipboard latencies on a real X server (run inside the desktop session):
//   owner change -> notification on the capture channel
//   notification -> finished snapshot read (1 KiB text, 5 MiB PNG), from a worker thread as
//   the capture thread does it
//   an owner offering 16,000 targets: main-thread time from its TARGETS answer to our next
//   request (target: at most 50 ms), with fresh names and with atoms that name nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <random>

// Project headers before Xlib's, which defines Status as a macro.
#include "platform/clipboard.hpp"
#include "test_images.hpp"
#include "x11_harness.hpp"

#include <X11/Xlib.h>
#include <glib.h>

namespace {

using Clock = std::chrono::steady_clock;
using x11_harness::Bytes;

// The first call starts the monitor and then the listener, later calls return the same receiver,
// and a listener that fails to start ends the program. The receiver is never deleted, so its
// destructor does not run at exit. Each benchmark calls this before it changes the clipboard, so
// that the change is heard.
platform::ChangeReceiver& receiver() {
  static platform::ChangeReceiver* held = [] {
    platform::start_monitor();
    auto r = platform::start_listener();
    if (!r) std::abort();
    return new platform::ChangeReceiver(std::move(*r));
  }();
  return *held;
}

// Empties the channel, with a deadline of now for each receive, and stops at the first answer that
// is not a value. A notification left from an earlier change would otherwise be taken for the next
// one and give a sample that is too short.
void drain() {
  while (receiver().recv_until(Clock::now()).kind == platform::Received::Kind::value) {
  }
}

// Polls the channel while the harness pumps events and returns the first sequence number received,
// or nothing once `limit` has passed. Call drain() before the change to be measured, or an older
// notification may be returned.
std::optional<std::uint32_t> next_notification(std::chrono::milliseconds limit) {
  std::optional<std::uint32_t> got;
  x11_harness::pump_until(
      [&] {
        auto r = receiver().recv_until(Clock::now());
        if (r.kind == platform::Received::Kind::value) got = r.sequence;
        return got.has_value();
      },
      limit);
  return got;
}

// Sorts its own copy of the samples and picks by index: 200 samples give index 100 for p50 and 190
// for p95. With 20 samples or fewer the p95 index is the last one, so p95 equals the maximum.
// Without samples no counters are set; after a failed pass the samples gathered so far are still
// reported.
void report_percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["max_ms"] = ms.back();
}

void BM_OwnerChangeToNotification(benchmark::State& state) {
  receiver();
  // A connection of its own, so the owner change reaches the server as another client's request.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    state.SkipWithError("no X display");
    return;
  }
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  // Two windows take turns as owner, so each pass hands the selection to a different window from
  // the pass before.
  const Window windows[2] = {XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0),
                             XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0)};
  std::vector<double> samples;
  int turn = 0;
  for (auto _ : state) {
    drain();
    const auto start = Clock::now();
    XSetSelectionOwner(display, clipboard, windows[turn++ % 2], CurrentTime);
    // Xlib only buffers the request. Without the flush it could stay unsent while the loop below
    // waits for its effect.
    XFlush(display);
    if (!next_notification(std::chrono::seconds(2))) {
      state.SkipWithError("no notification");
      break;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    samples.push_back(ms);
    // Manual time is in seconds, hence the division. It leaves the drain out of the result.
    state.SetIterationTime(ms / 1000.0);
  }
  report_percentiles(state, samples);
  XCloseDisplay(display);
}
BENCHMARK(BM_OwnerChangeToNotification)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// Lets an xclip child own `data` as `target`, then times repeated reads of that one copy. The
// owner and the sequence stay the same across the passes, so starting xclip and noticing the copy
// are not in the samples.
void read_benchmark(benchmark::State& state, const std::string& target, const Bytes& data) {
  receiver();
  // Taken before the child starts, since the wait below knows the new owner only by its difference
  // from this one.
  const Window previous = x11_harness::clipboard_owner();
  x11_harness::Child xclip({"xclip", "-quiet", "-selection", "clipboard", "-target", target}, data);
  std::optional<std::uint32_t> sequence;
  // The child needs time to claim the selection; a sequence read earlier could belong to the
  // previous content. If no new owner appears, `sequence` stays empty and the benchmark is
  // skipped.
  if (x11_harness::pump_until([&] {
        const Window owner = x11_harness::clipboard_owner();
        return owner != None && owner != previous;
      })) {
    sequence = platform::current_sequence();  // fresh on the main thread
  }
  drain();
  if (!sequence) {
    state.SkipWithError("the copy was not noticed");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The read runs on a worker while this thread pumps events, because part of the clipboard
    // exchange happens on the main thread. Waiting in get() straight away would stop the pumping.
    auto snapshot = std::async(std::launch::async, [&] {
      auto result = platform::read_content(*sequence);
      g_main_context_wakeup(nullptr);  // the pump notices at once
      return result;
    });
    // A wait of zero seconds only asks whether the worker has finished, so the pump is not held
    // up.
    x11_harness::pump_until([&] { return snapshot.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    auto result = snapshot.get();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Both the result and the value inside it are checked, so a read that succeeds with nothing in
    // it does not count as a sample.
    if (!result || !*result) {
      state.SkipWithError("the snapshot was not read");
      break;
    }
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  report_percentiles(state, samples);
}

void BM_ReadText1KiB(benchmark::State& state) { read_benchmark(state, "UTF8_STRING", Bytes(1024, 'q')); }
BENCHMARK(BM_ReadText1KiB)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_ReadPng5MiB(benchmark::State& state) {
  // A valid header followed by incompressible bytes: the size of a large screenshot.
  Bytes png = test_images::png_header(2000, 1500);
  // The fixed seed gives the same bytes on each run, so the timings of different runs describe the
  // same input.
  std::mt19937 noise(3);
  while (png.size() < 5 * 1024 * 1024) png.push_back(static_cast<std::uint8_t>(noise()));
  read_benchmark(state, "image/png", png);
}
BENCHMARK(BM_ReadPng5MiB)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Makes a new owner with a long target list for each pass and has a worker read its content. The
// time reported is not the whole read but the gap the owner saw between its TARGETS answer and the
// next request, which is where the list is worked through.
void long_target_list(benchmark::State& state, x11_harness::TestOwner::Filler filler) {
  receiver();
  std::unique_ptr<x11_harness::TestOwner> owner;
  std::vector<double> samples;
  for (auto _ : state) {
    drain();
    // Destroys the old owner first. Assignment alone would build the new one while the old one
    // still existed.
    owner.reset();
    owner = std::make_unique<x11_harness::TestOwner>(std::map<std::string, Bytes>{{"UTF8_STRING", Bytes(64, 'q')}},
                                                     x11_harness::TestOwner::Mode::answer, filler);
    const auto sequence = next_notification(std::chrono::seconds(2));
    if (!sequence) {
      state.SkipWithError("the copy was not noticed");
      break;
    }
    auto snapshot = std::async(std::launch::async, [&] {
      // Reads the sequence current at this moment; the one received above only shows that the copy
      // was noticed.
      auto result = platform::read_content(platform::SEQUENCE.load());
      g_main_context_wakeup(nullptr);
      return result;
    });
    x11_harness::pump_until([&] { return snapshot.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    auto result = snapshot.get();
    // Empty when the owner has no such gap to report; the pass then counts as failed, not as zero.
    const auto spent = owner->targets_to_next_request();
    if (!result || !*result || !spent) {
      state.SkipWithError("the snapshot was not read");
      break;
    }
    const double ms = std::chrono::duration<double, std::milli>(*spent).count();
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  report_percentiles(state, samples);
}

// 16,000 new names and no absent atoms; the next benchmark swaps the two counts. Both offer one
// real text target of 64 bytes, so there is something to read.
void BM_Targets16000NewNames(benchmark::State& state) { long_target_list(state, {16'000, 0, false}); }
BENCHMARK(BM_Targets16000NewNames)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Targets16000AbsentAtoms(benchmark::State& state) { long_target_list(state, {0, 16'000, false}); }
BENCHMARK(BM_Targets16000AbsentAtoms)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

// Registration runs nothing, and each benchmark sets up the receiver itself, so a filter can pick
// any one of them to run alone.
BENCHMARK_MAIN();
