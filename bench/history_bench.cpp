// The history under a large history: histories of 10,000, 100,000 and 1,000,000 records built
// through Store::capture (texts of 50–400 bytes with a few of 20 KiB and 1 MiB, 5 % images with
// recognition results, 8 % favourites, 3 % grouped, 3 devices, 10 sources, a year of capture
// times), then the panel's reads and changes timed one call at a time, warm. Each benchmark
// reports p50_ms and p95_ms of its calls, and `matches` (the query's total, or the rows a facet
// lists).
//
// Targets at 100,000 records: first page + total <= 5 ms p95, any search <= 20 ms p95, facets
// <= 5 ms, favourite toggle <= 2 ms; at 1,000,000 records any search <= 100 ms p95.
//
// Full run:  QN_BENCH_SIZES=10000,100000,1000000 history_bench --benchmark_counters_tabular=true
//            (histories are built once and kept next to the binary, in history-cache/)
// Smoke:     QN_BENCH_SMOKE=1 history_bench   (2,000 records in a temporary directory, seconds)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_temp_dir.hpp"
#include "clipboard_core/clock.hpp"
#include "clipboard_core/records.hpp"
#include "clipboard_store/store.hpp"

namespace {

using clipboard_core::ClipboardItem;
using clipboard_core::HistoryQuery;
using clipboard_store::Store;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kYear = 360 * kDay;

bool smoke() {
  const char* value = std::getenv("QN_BENCH_SMOKE");
  return value != nullptr && std::string(value) == "1";
}

std::vector<std::int64_t> sizes() {
  if (smoke()) return {2'000};
  const char* value = std::getenv("QN_BENCH_SIZES");
  std::string text = value != nullptr ? value : "10000,100000";
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t comma = text.find(',', start);
    out.push_back(std::stoll(text.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}


std::array<std::uint8_t, 32> bench_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return key;
}

Store open_at(const std::filesystem::path& file, const clipboard_core::Clock& clock) {
  auto opened = Store::open(file.string(), bench_key(), clock);
  if (!opened) throw std::runtime_error(opened.message());
  return std::move(opened.value());
}

void check(const clipboard_core::Status& status) {
  if (!status) throw std::runtime_error(status.message());
}

// ---- the history ----

// Words by frequency: a few very common ones, then a long tail of made-up words. Rare markers
// ("龍", "龍門", "zqxj") are put into one record in a thousand.
class TextMaker {
 public:
  explicit TextMaker(std::uint32_t seed) : rng_(seed) {
    for (const char* word : {"the", "and", "data", "with", "that", "for", "http", "error",
                             "value", "name", "page", "list", "time", "user", "file"}) {
      words_.emplace_back(word);
    }
    static const std::array<const char*, 16> kSyllables = {"ka", "lo", "mi", "ren", "to", "sa",
                                                           "vel", "dor", "qui", "pen", "ar",
                                                           "bu", "ne", "fo", "gri", "sta"};
    while (words_.size() < 4000) {
      std::string word;
      const int parts = 2 + static_cast<int>(rng_() % 3);
      for (int i = 0; i < parts; ++i) word += kSyllables[rng_() % kSyllables.size()];
      words_.push_back(word);
    }
  }

  std::string text(std::int64_t index, std::size_t length) {
    std::string out = "#" + std::to_string(index) + " ";
    if (index % 1000 == 7) out += "龍門 zqxj ";
    if (index % 10 == 3) out += "数据 ";
    while (out.size() < length) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      out += words_[static_cast<std::size_t>(static_cast<double>(words_.size()) * u * u * u)];
      out += ' ';
    }
    // Cut on a character boundary.
    std::size_t end = std::min(length, out.size());
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
    return out;
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
};

constexpr std::array<const char*, 10> kSources = {"Editor", "Browser", "Terminal", "Mail", "Chat",
                                                  "Notes",  "Office",  "Files",    "Photos",
                                                  "Music"};
constexpr std::array<const char*, 3> kDevices = {"desk", "laptop", "phone"};

ClipboardItem image_record(std::int64_t index, TextMaker& maker, const clipboard_core::Clock& clock,
                           const char* source, const char* device) {
  clipboard_core::ImagePayload payload;
  payload.png.resize(2048 + static_cast<std::size_t>(index % 2048));
  for (std::size_t i = 0; i < payload.png.size(); ++i) {
    payload.png[i] = static_cast<std::uint8_t>(maker.rng()());
  }
  payload.thumbnail.assign(payload.png.begin(), payload.png.begin() + 512);
  payload.byte_length = payload.png.size();
  payload.width = 800;
  payload.height = 600;
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064llx", static_cast<unsigned long long>(index));
  payload.fingerprint = hex;
  return ClipboardItem::from_image(std::move(payload), source, source, device, clock);
}

void build_history(const std::filesystem::path& file, std::int64_t records) {
  clipboard_core::ManualClock clock(kNow);
  {
    Store store = open_at(file, clock);
    auto settings = clipboard_core::Settings::defaults();
    settings.retention_days = 365;
    check(store.save_settings(settings));
  }
  Store store = open_at(file, clock);
  // Setup only: the measured calls run with the store's own durability.
  check(store.connection().exec_batch("PRAGMA synchronous = OFF"));
  TextMaker maker(42);
  std::vector<std::string> groups;
  for (const char* name : {"Work", "Code", "Later"}) {
    auto group = store.create_group(name, {});
    if (!group) throw std::runtime_error(group.message());
    groups.push_back(group->id);
  }
  for (std::int64_t i = 0; i < records; ++i) {
    // Spread over the year, oldest first, so rowid order follows time as in real use.
    clock.set(kNow - kYear + (kYear / records) * i);
    const char* source = kSources[static_cast<std::size_t>(i * 7) % kSources.size()];
    const char* device = kDevices[static_cast<std::size_t>(i) % kDevices.size()];
    ClipboardItem item;
    const bool image = i % 20 == 11;
    if (image) {
      item = image_record(i, maker, clock, source, device);
    } else {
      std::size_t length = 50 + maker.rng()() % 351;
      if (i % 5000 == 2500) length = 20 * 1024;
      if (i == records / 3 || i == records / 2 || i == (records * 2) / 3) length = 1024 * 1024;
      item = ClipboardItem::from_text(maker.text(i, length), source, source, device, clock);
    }
    check(store.capture(item));
    if (image) {
      check(store.save_ocr(item.id, {clipboard_store::kOcrEngineVersion,
                                     maker.text(i, 40 + maker.rng()() % 200), "en",
                                     clock.now_ms()}));
    }
    if (i % 25 < 2) check(store.favorite(item.id, true));
    if (i % 100 < 3) check(store.set_item_groups(item.id, {groups[static_cast<std::size_t>(i) % 3]}));
    if ((i + 1) % 100'000 == 0) std::fprintf(stderr, "built %lld records\n", static_cast<long long>(i + 1));
  }
  check(store.connection().exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
}

std::filesystem::path cache_dir() {
  if (const char* dir = std::getenv("QN_BENCH_CACHE"); dir != nullptr) return dir;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "history-cache";
}

// One working copy of each size's history, opened once and shared by its benchmarks.
struct Fixture {
  std::int64_t records = 0;
  std::unique_ptr<TempDir> dir;
  clipboard_core::ManualClock clock{kNow};
  std::optional<Store> store;
  std::vector<std::string> ids;  // a sample of live record ids
  std::string big_id;            // a 1 MiB record
  std::string group_id;
  clipboard_core::HistoryCursor deep;
  std::int64_t captured = 0;
};

std::map<std::int64_t, std::unique_ptr<Fixture>>& fixtures() {
  static std::map<std::int64_t, std::unique_ptr<Fixture>> all;
  return all;
}

Fixture& fixture(std::int64_t records) {
  auto& slot = fixtures()[records];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  f.records = records;
  f.dir = std::make_unique<TempDir>();
  const auto working = f.dir->path() / "history.sqlite3";
  if (smoke()) {
    build_history(working, records);
  } else {
    const auto cache = cache_dir();
    std::filesystem::create_directories(cache);
    const auto built = cache / ("history-" + std::to_string(records) + ".sqlite3");
    if (!std::filesystem::exists(built)) {
      const auto partial = cache / ("building-" + std::to_string(records) + ".sqlite3");
      std::filesystem::remove(partial);
      build_history(partial, records);
      std::filesystem::rename(partial, built);
    }
    std::filesystem::copy_file(built, working);
  }
  f.clock.set(kNow + 1000);
  f.store.emplace(open_at(working, f.clock));
  auto& db = f.store->connection();
  f.ids = *db.texts("SELECT id FROM items WHERE deleted_at IS NULL AND rowid % ?1 = 0",
                    std::max<std::int64_t>(1, records / 500));
  f.big_id = db.texts("SELECT id FROM items ORDER BY length(text) DESC LIMIT 1")->front();
  f.group_id = db.texts("SELECT id FROM groups ORDER BY created_at LIMIT 1")->front();
  auto row = db.query_row(
      "SELECT captured_at,id FROM items WHERE deleted_at IS NULL ORDER BY captured_at DESC,id DESC "
      "LIMIT 1 OFFSET ?1",
      records * 9 / 10);
  if (!row) throw std::runtime_error(row.message());
  f.deep = {*row->int64(0), *row->text(1)};
  return f;
}

// ---- measuring ----

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

int calls_for(std::int64_t records, int normal) {
  if (smoke()) return 3;
  return records >= 1'000'000 ? std::max(5, normal / 4) : normal;
}

// Times `call` once per iteration (after a warm-up call) and reports its percentiles.
void measure(benchmark::State& state, const std::function<double()>& call) {
  call();
  std::vector<double> ms;
  double last = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    last = call();
    const auto end = std::chrono::steady_clock::now();
    const double took = std::chrono::duration<double, std::milli>(end - start).count();
    state.SetIterationTime(took / 1000.0);
    ms.push_back(took);
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  // Every run carries the same counters (some reporters need that); 0 where none applies.
  state.counters["matches"] = last >= 0 ? last : 0;
}

double run_query(Fixture& f, const HistoryQuery& query) {
  auto page = f.store->query(query);
  if (!page) throw std::runtime_error(page.message());
  return static_cast<double>(page->total);
}

void register_all(std::int64_t records) {
  const std::string prefix = "records:" + std::to_string(records) + "/";
  auto add = [&](const std::string& name, int calls, std::function<double(Fixture&)> body) {
    benchmark::RegisterBenchmark((prefix + name).c_str(),
                                 [records, body](benchmark::State& state) {
                                   Fixture& f = fixture(records);
                                   measure(state, [&] { return body(f); });
                                 })
        ->Iterations(calls_for(records, calls))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };

  add("capture_short_text", 200, [](Fixture& f) {
    f.clock.advance(1);
    auto item = ClipboardItem::from_text("bench capture " + std::to_string(f.captured++), "Editor",
                                         "Editor", "desk", f.clock);
    check(f.store->capture(item));
    return -1.0;
  });

  for (const char* filter : {"all", "saved", "image", "link", "group"}) {
    add(std::string("first_page/") + filter, 100, [filter](Fixture& f) {
      HistoryQuery query;
      query.filter = std::string(filter) == "group" ? f.group_id : filter;
      return run_query(f, query);
    });
  }
  add("first_page/device", 100, [](Fixture& f) {
    HistoryQuery query;
    query.device = "laptop";
    return run_query(f, query);
  });
  add("first_page/source", 100, [](Fixture& f) {
    HistoryQuery query;
    query.source = "Mail";
    return run_query(f, query);
  });
  add("deep_page", 100, [](Fixture& f) {
    HistoryQuery query;
    query.before = f.deep;
    return run_query(f, query);
  });

  const std::vector<std::pair<std::string, std::string>> searches = {
      {"1char_common", "e"},   {"1char_rare", "龍"},    {"2char_common", "th"},
      {"2char_rare", "龍門"},  {"3char_common", "the"}, {"3char_rare", "zqx"},
      {"word_common", "data"}, {"word_rare", "zqxj"},   {"cjk_common", "数据"},
  };
  for (const auto& [name, text] : searches) {
    add("search/" + name, 20, [text](Fixture& f) {
      HistoryQuery query;
      query.text = text;
      return run_query(f, query);
    });
  }
  add("search/3char_common_saved", 20, [](Fixture& f) {
    HistoryQuery query;
    query.text = "the";
    query.filter = "saved";
    return run_query(f, query);
  });
  add("search/3char_common_group", 20, [](Fixture& f) {
    HistoryQuery query;
    query.text = "the";
    query.filter = f.group_id;
    return run_query(f, query);
  });

  add("get", 200, [](Fixture& f) {
    const std::string& id = f.ids[static_cast<std::size_t>(f.captured++) % f.ids.size()];
    auto item = f.store->get(id);
    if (!item) throw std::runtime_error(item.message());
    return -1.0;
  });
  add("facet/devices", 100, [](Fixture& f) {
    auto devices = f.store->devices("desk");
    if (!devices) throw std::runtime_error(devices.message());
    return static_cast<double>(devices->size());
  });
  add("facet/sources", 100, [](Fixture& f) {
    auto sources = f.store->sources();
    if (!sources) throw std::runtime_error(sources.message());
    return static_cast<double>(sources->size());
  });
  add("favorite_toggle_1MiB", 100, [](Fixture& f) {
    static bool value = false;
    value = !value;
    check(f.store->favorite(f.big_id, value));
    return -1.0;
  });
  add("clear_and_undo", 10, [](Fixture& f) {
    auto cleared = f.store->clear_normal();
    if (!cleared) throw std::runtime_error(cleared.message());
    auto restored = f.store->undo_clear(cleared->ids, cleared->cleared_at);
    if (!restored) throw std::runtime_error(restored.message());
    return static_cast<double>(*restored);
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (std::int64_t records : sizes()) register_all(records);
  benchmark::RunSpecifiedBenchmarks();
  // Close the stores while the crypto library is still set up, not in exit-time destructors.
  fixtures().clear();
  benchmark::Shutdown();
  return 0;
}
