// The history store under a large history: a retention pass over 100,000 records (built through
// Store::capture) that expires 60,000 of them, run in bounded chunks. Each chunk holds the store
// (and so the caller's data mutex) for one transaction with its bounded full-text merge step;
// the passive checkpoint a chunk may ask for runs after it on the store's checkpointer, as the
// capture thread runs it, outside the mutex. The counters report the chunk times (p50, p95,
// maximum) of the expiring pass and of the pass that purges the expired rows 10 s later
// (target: every chunk at most 50 ms, target_max_ms; within_50ms says whether the longest one
// made it, and *_max_cpu_ms gives the longest chunk's CPU time, which leaves out the waits for a
// core on a loaded machine), and the checkpoints' count and longest time apart.
//
// Full run:  store_bench --benchmark_filter=records:100000 --benchmark_counters_tabular=true
// CI smoke:  store_bench --benchmark_filter=records:2000/  (a few seconds)
// QN_BENCH_HISTORY_DIR=<dir> keeps the built histories there for the next run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_temp_dir.hpp"
#include "clipboard_core/clock.hpp"
#include "clipboard_core/records.hpp"
#include "clipboard_store/store.hpp"

namespace {

using clipboard_store::MaintainPass;
using clipboard_store::Store;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr double kChunkBudgetMs = 50.0;

// Texts of 50 to 400 bytes, unique per record.
std::string record_text(std::int64_t i) {
  std::string text = "record " + std::to_string(i) + " ";
  const std::size_t length = 50 + static_cast<std::size_t>((i * 7919) % 351);
  while (text.size() < length) text += "lorem ipsum dolor sit amet ";
  text.resize(length);
  return text;
}

// `records` captures; three in five are older than the 30-day retention, the rest younger.
std::array<std::uint8_t, 32> bench_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 11 + 3);
  return key;
}

Store open_at(const std::filesystem::path& file, clipboard_core::ManualClock& clock) {
  auto opened = Store::open(file.string(), bench_key(), clock);
  if (!opened) throw std::runtime_error(opened.message());
  return std::move(opened.value());
}

void build_history(const std::filesystem::path& file, std::int64_t records) {
  clipboard_core::ManualClock clock(kNow - 400 * kDay);
  Store store = open_at(file, clock);
  // Setup only: the measured chunks below commit with the default durability again.
  (void)store.connection().exec_batch("PRAGMA synchronous = OFF");
  static const std::array<const char*, 10> kSources = {"Editor", "Browser", "Terminal", "Mail",   "Chat",
                                                       "Notes",  "Office",  "Files",    "Photos", "Music"};
  for (std::int64_t i = 0; i < records; ++i) {
    const bool old = i % 5 < 3;
    const std::int64_t age = old ? 31 * kDay + (i % 330) * kDay : (i % 29) * kDay + 1;
    clock.set(kNow - age - (i % 1000));
    const char* source = kSources[static_cast<std::size_t>(i) % kSources.size()];
    auto item =
        clipboard_core::ClipboardItem::from_text(record_text(i), source, source, i % 3 == 0 ? "desk" : "laptop", clock);
    if (auto status = store.capture(item); !status) throw std::runtime_error(status.message());
  }
  // The program's idle maintenance merges the full-text segments as captures add them; a
  // history built in one go has had none of it, so it is merged here once, as that would have.
  for (const char* table : {"items_fts", "ocr_fts", "search_short", "search_trigram"}) {
    const std::string merge = std::string("INSERT INTO ") + table + "(" + table + ") VALUES('optimize')";
    if (auto status = store.connection().exec_batch(merge); !status) throw std::runtime_error(status.message());
  }
}

// Histories are built once per size and copied for each run, since building takes far longer
// than the pass itself. QN_BENCH_HISTORY_DIR keeps them across runs (comparing two builds).
std::filesystem::path history_copy(std::int64_t records, const std::filesystem::path& target) {
  static TempDir cache;
  const char* kept = std::getenv("QN_BENCH_HISTORY_DIR");
  const std::filesystem::path dir = kept != nullptr && *kept != '\0' ? std::filesystem::path(kept) : cache.path();
  const auto built = dir / ("history-" + std::to_string(records) + ".sqlite3");
  if (!std::filesystem::exists(built)) {
    // Built under another name first, so an interrupted build is never taken for a history.
    auto partial = built;
    partial += ".part";
    std::filesystem::remove(partial);
    build_history(partial, records);
    std::filesystem::rename(partial, built);
  }
  std::filesystem::copy_file(built, target);
  return target;
}

struct PassTimes {
  std::vector<double> chunk_ms;
  // The thread's CPU time of each chunk: on a loaded machine the wall times include waits for
  // a core, which these leave out.
  std::vector<double> chunk_cpu_ms;
  std::vector<double> checkpoint_ms;
  std::uint64_t changed = 0;
};

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

PassTimes run_pass(Store& store, std::size_t chunk_rows) {
  PassTimes times;
  MaintainPass pass;
  const auto checkpointer = store.wal_checkpointer();
  while (!pass.done()) {
    const double cpu_start = thread_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    auto status = store.maintain_chunk(pass, chunk_rows);
    times.chunk_ms.push_back(ms_since(start));
    times.chunk_cpu_ms.push_back(thread_cpu_ms() - cpu_start);
    if (!status) throw std::runtime_error(status.message());
    if (pass.checkpoint_due()) {
      const auto checkpoint_start = std::chrono::steady_clock::now();
      if (auto copied = checkpointer->passive(); !copied) throw std::runtime_error(copied.message());
      times.checkpoint_ms.push_back(ms_since(checkpoint_start));
    }
  }
  times.changed = pass.changed();
  return times;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

void report(benchmark::State& state, const std::string& prefix, const PassTimes& times) {
  state.counters[prefix + "_changed"] = static_cast<double>(times.changed);
  state.counters[prefix + "_chunks"] = static_cast<double>(times.chunk_ms.size());
  state.counters[prefix + "_p50_ms"] = percentile(times.chunk_ms, 0.50);
  state.counters[prefix + "_p95_ms"] = percentile(times.chunk_ms, 0.95);
  state.counters[prefix + "_max_ms"] = percentile(times.chunk_ms, 1.0);
  state.counters[prefix + "_max_cpu_ms"] = percentile(times.chunk_cpu_ms, 1.0);
  state.counters[prefix + "_checkpoints"] = static_cast<double>(times.checkpoint_ms.size());
  state.counters[prefix + "_checkpoint_max_ms"] = percentile(times.checkpoint_ms, 1.0);
}

void BM_RetentionPass(benchmark::State& state) {
  const std::int64_t records = state.range(0);
  const auto chunk_rows = static_cast<std::size_t>(state.range(1));
  const std::int64_t expected = (records / 5) * 3 + std::min<std::int64_t>(records % 5, 3);
  PassTimes expiry;
  PassTimes purge;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    const auto file = history_copy(records, dir.path() / "history.sqlite3");
    // Opening at the time of the last capture finds nothing to expire yet.
    clipboard_core::ManualClock clock(kNow - 400 * kDay);
    Store store = open_at(file, clock);
    clock.set(kNow);
    state.ResumeTiming();

    expiry = run_pass(store, chunk_rows);
    clock.advance(10'001);
    purge = run_pass(store, chunk_rows);
  }
  report(state, "expire", expiry);
  report(state, "purge", purge);
  if (expiry.changed != static_cast<std::uint64_t>(expected) || purge.changed != expiry.changed) {
    state.SkipWithError("the pass did not expire and purge the old records");
  }
  const double longest = std::max(percentile(expiry.chunk_ms, 1.0), percentile(purge.chunk_ms, 1.0));
  // A figure to read, not a gate: timings on a shared machine are no pass/fail criterion.
  state.counters["within_50ms"] = longest <= kChunkBudgetMs ? 1 : 0;
  state.counters["target_max_ms"] = kChunkBudgetMs;
}

BENCHMARK(BM_RetentionPass)
    ->ArgNames({"records", "chunk"})
    ->Args({2'000, static_cast<std::int64_t>(clipboard_store::kMaintainChunkRows)})
    ->Args({100'000, static_cast<std::int64_t>(clipboard_store::kMaintainChunkRows)})
    ->Args({100'000, 4 * static_cast<std::int64_t>(clipboard_store::kMaintainChunkRows)})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A 1,000,000-byte text copied into a history, as the capture thread stores it: the text is
// made ready for the store outside the data mutex, and only the transaction holds it. Meanwhile
// a command thread takes the mutex every few milliseconds for a first page. Reported beside
// their targets: copy to stored (p50, max; 150 ms), the longest wait of a command for the mutex
// (20 ms), and the bytes written to the file and its -wal per byte of text, the checkpoint
// that copies the -wal into the file included (6).
constexpr std::size_t kLargeTextBytes = 1'000'000;
constexpr double kLargeStoredTargetMs = 150.0;
constexpr double kCommandWaitTargetMs = 20.0;
constexpr double kWrittenPerByteTarget = 6.0;

// Prose-like text from a fixed generator, different for every copy: words of 1 to 10 letters
// from a vocabulary of 20,000, drawn with the falling frequencies of a language (the n-th most
// common word about 1/n as often as the first), with capitals, digits and punctuation.
std::string large_text(std::uint32_t seed) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  static const std::vector<std::string> vocabulary = [] {
    std::uint64_t word_state = 88172645463325252ull;
    std::vector<std::string> words;
    for (int i = 0; i < 20'000; ++i) {
      word_state ^= word_state << 13;
      word_state ^= word_state >> 7;
      word_state ^= word_state << 17;
      std::string word;
      const std::size_t length = 1 + word_state % 10;
      for (std::size_t c = 0; c < length; ++c) word += static_cast<char>('a' + (word_state >> (8 + 5 * c)) % 26);
      words.push_back(std::move(word));
    }
    return words;
  }();
  // Ranks 1..N with P(rank) proportional to 1/rank: e^(u ln N) spreads a uniform u that way.
  const double log_words = std::log(static_cast<double>(vocabulary.size()));
  std::string text;
  text.reserve(kLargeTextBytes + 16);
  while (text.size() < kLargeTextBytes) {
    const double u = static_cast<double>(next() % 1'000'000) / 1'000'000.0;
    const auto rank = static_cast<std::size_t>(std::exp(u * log_words)) - 1;
    std::string word = vocabulary[std::min(rank, vocabulary.size() - 1)];
    const std::uint64_t r = next() % 100;
    if (r < 4) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    if (r == 99) word = std::to_string(next() % 10'000);
    text += word;
    text += r % 15 == 0 ? ". " : r % 23 == 0 ? ", " : r % 61 == 0 ? "\n" : " ";
  }
  text.resize(kLargeTextBytes);
  return text;
}

// Bytes this process has handed to write(2) so far.
std::uint64_t bytes_written() {
  std::FILE* io = std::fopen("/proc/self/io", "r");
  if (io == nullptr) throw std::runtime_error("/proc/self/io is not readable");
  char line[128];
  std::uint64_t wchar = 0;
  while (std::fgets(line, sizeof line, io) != nullptr) {
    if (std::sscanf(line, "wchar: %" SCNu64, &wchar) == 1) break;
  }
  std::fclose(io);
  return wchar;
}

void BM_LargeTextCapture(benchmark::State& state) {
  const std::int64_t records = state.range(0);
  const int copies = std::getenv("QN_BENCH_SMOKE") != nullptr ? 2 : 6;
  std::vector<double> stored_ms;
  std::vector<double> wait_ms;
  double written_per_byte = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    const auto file = history_copy(records, dir.path() / "history.sqlite3");
    clipboard_core::ManualClock clock(kNow - 400 * kDay);
    Store store = open_at(file, clock);
    const auto checkpointer = store.wal_checkpointer();
    (void)checkpointer->passive();
    std::vector<clipboard_core::ClipboardItem> items;
    for (int i = 0; i < copies; ++i) {
      clock.advance(1000);
      items.push_back(clipboard_core::ClipboardItem::from_text(large_text(static_cast<std::uint32_t>(i)), "Editor",
                                                               "Editor", "desk", clock));
    }
    state.ResumeTiming();

    std::mutex data_mutex;
    std::atomic<bool> capturing{true};
    std::atomic<bool> command_failed{false};
    std::atomic<std::size_t> commands_run{0};
    std::condition_variable command_ran;
    std::thread commands([&] {
      try {
        std::mutex pace_mutex;
        std::condition_variable pace;
        while (capturing.load()) {
          const auto asked = std::chrono::steady_clock::now();
          {
            std::lock_guard lock(data_mutex);
            wait_ms.push_back(ms_since(asked));
            if (!store.query(clipboard_core::HistoryQuery{})) command_failed = true;
            ++commands_run;
          }
          command_ran.notify_all();
          std::unique_lock pace_lock(pace_mutex);
          pace.wait_for(pace_lock, std::chrono::milliseconds(3));
        }
      } catch (...) {
        command_failed = true;
      }
    });
    const std::uint64_t written_before = bytes_written();
    for (const auto& item : items) {
      const auto start = std::chrono::steady_clock::now();
      clipboard_core::Status status;
      {
        std::lock_guard lock(data_mutex);
        status = store.capture(item);
      }
      stored_ms.push_back(ms_since(start));
      if (!status) {
        state.SkipWithError(status.message().c_str());
        break;
      }
      // The capture thread's passive checkpoint after a capture, outside the mutex.
      (void)checkpointer->passive();
      // Copies of this size come seconds apart, not back to back: the next one waits for a
      // command to have run since.
      const std::size_t served = commands_run.load();
      std::unique_lock lock(data_mutex);
      command_ran.wait(lock, [&] { return commands_run.load() > served || command_failed.load(); });
    }
    capturing = false;
    commands.join();
    written_per_byte =
        static_cast<double>(bytes_written() - written_before) / static_cast<double>(kLargeTextBytes * items.size());
    if (command_failed) state.SkipWithError("a command failed during the captures");
  }
  state.counters["stored_p50_ms"] = percentile(stored_ms, 0.50);
  state.counters["stored_max_ms"] = percentile(stored_ms, 1.0);
  state.counters["stored_target_ms"] = kLargeStoredTargetMs;
  state.counters["command_wait_max_ms"] = percentile(wait_ms, 1.0);
  state.counters["command_wait_target_ms"] = kCommandWaitTargetMs;
  state.counters["written_per_text_byte"] = written_per_byte;
  state.counters["written_target"] = kWrittenPerByteTarget;
}

BENCHMARK(BM_LargeTextCapture)
    ->ArgNames({"records"})
    ->Arg(2'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
