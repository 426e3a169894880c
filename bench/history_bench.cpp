// The history under a large history: histories of 10,000, 100,000 and 1,000,000 records built
// through the store's own calls (by history_bench_builder, in a process of its own; see there),
// 2,000 records to a transaction (texts of 50–400 bytes with a few of 20 KiB and 1 MiB, 5 %
// images with recognition results, 8 % favourites, 3 % grouped, 3 devices, 10 sources, a year of
// capture times), then the panel's reads and changes timed one call at a time, warm. Each
// benchmark reports p50_ms and p95_ms of its calls, and `matches` (the query's total, or the rows
// a facet lists).
//
// Targets (each run reports its own as target_p95_ms) at 100,000 records: first page + total
// <= 5 ms p95, any search <= 20 ms p95, facets <= 5 ms, favourite toggle <= 2 ms (of a small
// record and of a 1 MiB one); at 1,000,000 records: first page + total, deep page and
// group page <= 20 ms p95, facets <= 10 ms, any search <= 100 ms. The common searches run once
// more while 20 records are soft-deleted (search_some_deleted/…), as in a history in use.
//
// A second, heavy and varied history (varied:N/search/…, at 20,000 and 100,000 records): texts in
// many scripts with combining marks and direction marks, 1 % of about 100 KiB, recognised texts
// on most images, groups of hundreds of members; searches of 1 to 300 characters cut from stored
// texts, in the other case, with look-alike letters, and absent ones. Target: every search
// <= 10 ms p95 at 20,000 and <= 20 ms at 100,000.
//
// Full run:  QN_BENCH_SIZES=10000,100000,1000000 history_bench --benchmark_counters_tabular=true
//            (QN_BENCH_VARIED_SIZES=20000,100000 by default, "none" to leave the varied out)
//            (histories are built once and kept next to the binary, in history-cache/, or in
//            QN_BENCH_CACHE; each run reads a copy)
// Smoke:     QN_BENCH_SMOKE=1 history_bench   (2,000 records in a temporary directory, seconds)
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "history_build.hpp"
#include "clipboard_core/clock.hpp"
#include "clipboard_core/records.hpp"
#include "clipboard_store/store.hpp"

namespace {

using clipboard_core::ClipboardItem;
using clipboard_core::HistoryQuery;
using clipboard_store::Store;

using history_bench::check;
using history_bench::kNow;
using history_bench::open_at;

bool smoke() {
  const char* value = std::getenv("QN_BENCH_SMOKE");
  return value != nullptr && std::string(value) == "1";
}

// A comma-separated list of sizes from the environment, or the default; "none" for none.
std::vector<std::int64_t> sizes_from(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  const std::string text = value != nullptr ? value : fallback;
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  while (start < text.size() && text != "none") {
    const std::size_t comma = text.find(',', start);
    out.push_back(std::stoll(text.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::int64_t> sizes() {
  if (smoke()) return {2'000};
  return sizes_from("QN_BENCH_SIZES", "10000,100000");
}

// The heavy, varied history's sizes.
std::vector<std::int64_t> varied_sizes() {
  if (smoke()) return {1'000};
  return sizes_from("QN_BENCH_VARIED_SIZES", "20000,100000");
}

// Builds a history into `file` through history_bench_builder, the executable next to this one.
void build(const std::filesystem::path& file, std::int64_t records, bool heavy) {
  const auto builder = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "history_bench_builder";
  const std::string count = std::to_string(records);
  const std::string path = file.string();
  const char* args[] = {builder.c_str(), path.c_str(), count.c_str(), heavy ? "varied" : "plain", nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, builder.c_str(), nullptr, nullptr, const_cast<char* const*>(args), environ) != 0) {
    throw std::runtime_error("cannot start " + builder.string());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("building the " + count + "-record history failed");
  }
}

std::filesystem::path cache_dir() {
  if (const char* dir = std::getenv("QN_BENCH_CACHE"); dir != nullptr) return dir;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "history-cache";
}

// One working copy of each size's history, opened once and shared by its benchmarks.
struct Fixture {
  std::int64_t records = 0;
  bool heavy = false;
  std::unique_ptr<TempDir> dir;
  clipboard_core::ManualClock clock{kNow};
  std::optional<Store> store;
  std::vector<std::string> ids;  // a sample of live record ids
  std::string big_id;            // a 1 MiB record
  std::string group_id;
  clipboard_core::HistoryCursor deep;
  std::int64_t captured = 0;
  std::string big_group_id;  // the heavy history's largest group
};

std::map<std::pair<std::int64_t, bool>, std::unique_ptr<Fixture>>& fixtures() {
  static std::map<std::pair<std::int64_t, bool>, std::unique_ptr<Fixture>> all;
  return all;
}

Fixture& fixture(std::int64_t records, bool heavy = false) {
  auto& slot = fixtures()[{records, heavy}];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  f.records = records;
  f.heavy = heavy;
  f.dir = std::make_unique<TempDir>();
  const auto working = f.dir->path() / "history.sqlite3";
  if (smoke()) {
    build(working, records, heavy);
  } else {
    const auto cache = cache_dir();
    std::filesystem::create_directories(cache);
    const std::string name = (heavy ? "varied-" : "history-") + std::to_string(records) + ".sqlite3";
    const auto built = cache / name;
    if (!std::filesystem::exists(built)) {
      const auto partial = cache / ("building-" + name);
      std::filesystem::remove(partial);
      build(partial, records, heavy);
      std::filesystem::rename(partial, built);
    }
    std::filesystem::copy_file(built, working);
  }
  f.clock.set(kNow + 1000);
  // The first open of a file built by an earlier version builds its counts; the second shows
  // what an open costs without that.
  auto timed_open = [&] {
    const auto start = std::chrono::steady_clock::now();
    f.store.emplace(open_at(working, f.clock));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  const double first_open = timed_open();
  f.store.reset();
  const double second_open = timed_open();
  std::fprintf(stderr, "%s%lld records: first open %.0f ms, second open %.0f ms\n", heavy ? "varied " : "",
               static_cast<long long>(records), first_open, second_open);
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
  auto groups = db.texts("SELECT group_id FROM item_groups GROUP BY group_id ORDER BY count(*) DESC LIMIT 1");
  if (groups && !groups->empty()) f.big_group_id = groups->front();
  return f;
}

// ---- the varied searches ----

std::vector<std::string> code_points(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// Search texts of one class, cut from stored texts and recognised texts (or made to match
// nothing), 40 of each so that the calls do not repeat one query.
struct PatternClass {
  const char* name;
  std::size_t min_chars;
  std::size_t max_chars;
  enum Variant { kCut, kCase, kLookAlike, kAbsent } variant;
  bool in_group;
};

constexpr std::array<PatternClass, 9> kPatternClasses = {{
    {"1_2chars", 1, 2, PatternClass::kCut, false},
    {"3_8chars", 3, 8, PatternClass::kCut, false},
    {"20_60chars", 20, 60, PatternClass::kCut, false},
    {"150_300chars", 150, 300, PatternClass::kCut, false},
    {"case_variant", 4, 40, PatternClass::kCase, false},
    {"look_alike", 4, 40, PatternClass::kLookAlike, false},
    {"absent", 3, 30, PatternClass::kAbsent, false},
    {"3_8chars_group", 3, 8, PatternClass::kCut, true},
    {"20_60chars_group", 20, 60, PatternClass::kCut, true},
}};

std::vector<std::string> make_patterns(Fixture& f, const PatternClass& c) {
  auto& db = f.store->connection();
  const std::int64_t step = std::max<std::int64_t>(1, f.records / 400);
  auto texts = db.texts(
      "SELECT text FROM items WHERE kind!='image' AND rowid % ?1 = 0 UNION ALL SELECT text FROM item_ocr "
      "WHERE rowid % ?1 = 1",
      step);
  if (!texts || texts->empty()) throw std::runtime_error("no texts to cut searches from");
  std::mt19937 rng(static_cast<std::uint32_t>(c.min_chars * 131 + c.max_chars + c.variant));
  std::vector<std::string> out;
  for (int attempt = 0; out.size() < 40 && attempt < 100000; ++attempt) {
    const auto points = code_points((*texts)[rng() % texts->size()]);
    const std::size_t want = c.min_chars + rng() % (c.max_chars - c.min_chars + 1);
    if (points.size() < want) continue;
    const std::size_t start = rng() % (points.size() - want + 1);
    std::string cut;
    for (std::size_t i = start; i < start + want; ++i) {
      std::string point = points[i];
      if (point.size() == 1) {
        const char ch = point[0];
        if (c.variant == PatternClass::kCase && std::isalpha(static_cast<unsigned char>(ch)) && rng() % 2 == 0) {
          point[0] = static_cast<char>(ch ^ 0x20);
        } else if (c.variant == PatternClass::kLookAlike) {
          // Latin letters that Cyrillic spells alike.
          static const std::map<char, const char*> kAlike = {{'a', "а"}, {'e', "е"}, {'o', "о"}, {'p', "р"},
                                                             {'c', "с"}, {'x', "х"}, {'y', "у"}};
          if (auto found = kAlike.find(ch); found != kAlike.end()) point = found->second;
        }
      }
      cut += point;
    }
    if (c.variant == PatternClass::kAbsent) cut += "⁂q";  // an asterism no text holds
    // Searches are trimmed; keep the cut's edges visible and within the search limit.
    if (cut.size() > 1024 || cut.find_first_not_of(" \n\t") == std::string::npos) continue;
    if (std::isspace(static_cast<unsigned char>(cut.front())) || std::isspace(static_cast<unsigned char>(cut.back()))) {
      continue;
    }
    out.push_back(cut);
  }
  return out;
}

// ---- measuring ----

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// At 1,000,000 records only the clear (minutes a call there) runs fewer calls; the reads keep
// theirs, so that a p95 is not just the second-slowest of five.
int calls_for(std::int64_t records, const std::string& name, int normal) {
  if (smoke()) return 3;
  return records >= 1'000'000 && name == "clear_and_undo" ? std::max(5, normal / 4) : normal;
}

// The p95 target of a benchmark, reported beside its figure; 0 where none is set.
double target_p95_ms(std::int64_t records, const std::string& name, bool heavy = false) {
  const bool large = records >= 1'000'000;
  if (heavy) return records <= 20'000 ? 10 : 20;
  if (name.rfind("search", 0) == 0) return large ? 100 : 20;
  if (name.rfind("first_page/", 0) == 0 || name == "deep_page") return large ? 20 : 5;
  if (name.rfind("facet/", 0) == 0) return large ? 10 : 5;
  if (name.rfind("favorite_toggle", 0) == 0) return 2;
  return 0;
}

// Times `call` once per iteration (after a warm-up call) and reports its percentiles, beside
// the target when it has one.
void measure(benchmark::State& state, const std::function<double()>& call, double target_ms = 0) {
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
  state.counters["target_p95_ms"] = target_ms;
}

double run_query(Fixture& f, const HistoryQuery& query) {
  auto page = f.store->query(query);
  if (!page) throw std::runtime_error(page.message());
  return static_cast<double>(page->total);
}

void register_varied(std::int64_t records) {
  const std::string prefix = "varied:" + std::to_string(records) + "/search/";
  for (const PatternClass& c : kPatternClasses) {
    benchmark::RegisterBenchmark((prefix + c.name).c_str(),
                                 [records, &c](benchmark::State& state) {
                                   Fixture& f = fixture(records, true);
                                   const std::vector<std::string> patterns = make_patterns(f, c);
                                   std::size_t next = 0;
                                   measure(
                                       state,
                                       [&] {
                                         HistoryQuery query;
                                         query.text = patterns[next++ % patterns.size()];
                                         if (c.in_group) query.filter = f.big_group_id;
                                         return run_query(f, query);
                                       },
                                       target_p95_ms(records, "search", true));
                                 })
        ->Iterations(smoke() ? 3 : 80)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

void register_all(std::int64_t records) {
  const std::string prefix = "records:" + std::to_string(records) + "/";
  auto add = [&](const std::string& name, int calls, std::function<double(Fixture&)> body) {
    benchmark::RegisterBenchmark((prefix + name).c_str(),
                                 [records, body, name](benchmark::State& state) {
                                   Fixture& f = fixture(records);
                                   measure(
                                       state, [&] { return body(f); }, target_p95_ms(records, name));
                                 })
        ->Iterations(calls_for(records, name, calls))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };

  add("capture_short_text", 200, [](Fixture& f) {
    f.clock.advance(1);
    auto item =
        ClipboardItem::from_text("bench capture " + std::to_string(f.captured++), "Editor", "Editor", "desk", f.clock);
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
  // The same common searches while a few records are soft-deleted (within their undo window,
  // or expired and not yet purged), as a history in use usually has some.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"1char_common", "e"}, {"3char_common", "the"}, {"word_common", "data"}}) {
    const std::string text_copy = text;
    benchmark::RegisterBenchmark((prefix + "search_some_deleted/" + name).c_str(),
                                 [records, text_copy](benchmark::State& state) {
                                   Fixture& f = fixture(records);
                                   std::vector<std::string> deleted(f.ids.begin(), f.ids.begin() + 20);
                                   for (const std::string& id : deleted) check(f.store->delete_item(id));
                                   measure(
                                       state,
                                       [&] {
                                         HistoryQuery query;
                                         query.text = text_copy;
                                         return run_query(f, query);
                                       },
                                       target_p95_ms(records, "search"));
                                   for (const std::string& id : deleted) check(f.store->undo(id));
                                 })
        ->Iterations(calls_for(records, name, 20))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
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
  add("favorite_toggle_small", 100, [](Fixture& f) {
    static bool value = false;
    value = !value;
    check(f.store->favorite(f.ids.front(), value));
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
  for (std::int64_t records : varied_sizes()) register_varied(records);
  benchmark::RunSpecifiedBenchmarks();
  // Close the stores while the crypto library is still set up, not in exit-time destructors.
  fixtures().clear();
  benchmark::Shutdown();
  return 0;
}
