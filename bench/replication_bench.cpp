// Metadata replication under a long-lived account. Each benchmark times one call at a time,
// warm, and reports p50_ms and p95_ms.
//
//   rebuild/entities:N/unchanged, .../one_changed   shared_rebuild in a rolled-back
//       transaction over N cached record entities (four in five deleted contents, most of them
//       no longer stored here) and a 50-group catalog; nothing to change, or one record's
//       favourite flag changed. Targets: p95 <= 10 ms at 1,000, <= 80 ms at 10,000; the
//       figure at 100,000 is reported without a target.
//   pending/rows:10000/not_due_first   shared_pending over 10,000 waiting changes, half not
//       due: a burst of 5,000 deletions (not due for 10 s), then 5,000 due changes of other
//       records. Target p95 <= 5 ms. .../due_held_back: the due changes belong to the deleted
//       records and wait behind them, so every row is looked at (reported, no target).
//   record_behind_uploads:50   shared::record of a favourite whose content is queued behind
//       50 uploads of 2 MiB, in a rolled-back transaction. Target p95 <= 2 ms.
//   missing_protected/entities:10000   shared_missing_protected over 10,000 cached entities,
//       9,000 of them deleted, every protected content present here (so every row is looked
//       at). Target p95 <= 3 ms.
//
// Full run:  replication_bench --benchmark_counters_tabular=true
// Smoke:     QN_BENCH_SMOKE=1 replication_bench   (1,000 entities, 5 uploads, seconds)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_temp_dir.hpp"
#include "clipboard_core/clock.hpp"
#include "clipboard_core/records.hpp"
#include "clipboard_core/sync_records.hpp"
#include "clipboard_core/unicode.hpp"
#include "clipboard_store/shared.hpp"
#include "clipboard_store/store.hpp"

namespace {

using clipboard_core::sync::SharedPayload;
using clipboard_store::Store;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kScope = "env:owner";

bool smoke() {
  const char* value = std::getenv("QN_BENCH_SMOKE");
  return value != nullptr && std::string(value) == "1";
}

void check(const clipboard_core::Status& status) {
  if (!status) throw std::runtime_error(status.message());
}

std::array<std::uint8_t, 32> bench_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

std::string fingerprint(std::int64_t i) {
  char text[65];
  std::snprintf(text, sizeof text, "%064llx", static_cast<unsigned long long>(i));
  return text;
}

std::string group_id(int i) {
  char text[48];
  std::snprintf(text, sizeof text, "group-00000000-0000-4000-8000-%012d", i);
  return text;
}

// One store in a directory of its own, with the clock its rules read.
struct Bench {
  TempDir dir;
  clipboard_core::ManualClock clock{kNow};
  std::unique_ptr<Store> store;

  Bench() {
    auto opened = Store::open((dir.path() / "history.sqlite3").string(), bench_key(), clock);
    if (!opened) throw std::runtime_error(opened.message());
    store = std::make_unique<Store>(std::move(opened.value()));
    // Setup only; the measured calls are reads or rolled back.
    check(store->connection().exec_batch("PRAGMA synchronous = OFF"));
  }
  clipboard_store::sql::Connection& db() { return store->connection(); }
  void exec(const std::string& sql) { check(db().exec_batch(sql)); }
  template <class... Args>
  void run(std::string_view sql, const Args&... args) {
    auto done = db().execute(sql, args...);
    if (!done) throw std::runtime_error(done.message());
  }
  void add_item(const std::string& id, const std::string& fp, bool favorite, std::optional<std::int64_t> deleted_at) {
    run("INSERT INTO items(id,text,kind,source,source_id,device,captured_at,created_at,favorite,"
        "fingerprint,deleted_at) VALUES(?1,?2,'text','Editor','editor','desk',?3,?3,?4,?5,?6)",
        id, "text of " + id, kNow - 1000, favorite, fp, deleted_at);
  }
  void cache(const SharedPayload& payload, std::int64_t revision) {
    run("INSERT OR REPLACE INTO shared_cache VALUES(?1,?2,?3,?4,'op')", kScope, payload.identity(), revision,
        clipboard_core::write_json(payload));
  }
};

SharedPayload record(const std::string& fp, bool favorite, std::vector<std::string> groups, bool deleted) {
  return SharedPayload{SharedPayload::Record{1, fp, favorite, std::move(groups), deleted, deleted ? "expired" : ""}};
}

// N cached record entities and a 50-group catalog. Four in five are deleted contents, of which
// one in twenty is still stored here soft-deleted; the rest are live records here, a third of
// them favourites and half of them grouped. Rebuilt once, so the local state matches.
std::unique_ptr<Bench> replicated_account(std::int64_t entities) {
  auto b = std::make_unique<Bench>();
  b->exec("BEGIN");
  SharedPayload::Groups catalog;
  for (int g = 0; g < 50; ++g) {
    clipboard_core::Group group{group_id(g), "Group " + std::to_string(g), kNow - 100'000 + g};
    b->run("INSERT INTO groups VALUES(?1,?2,?3,?4)", group.id, group.name, clipboard_core::lower_case_full(group.name),
           group.created_at);
    catalog.groups.push_back(std::move(group));
  }
  b->cache(SharedPayload{catalog}, 1);
  for (std::int64_t i = 0; i < entities; ++i) {
    const std::string fp = fingerprint(i);
    const std::string id = "item-" + std::to_string(i);
    if (i % 5 != 0) {
      b->cache(record(fp, false, {}, true), 2);
      if (i % 20 == 1) b->add_item(id, fp, false, kNow - 50'000);
    } else {
      const bool favorite = i % 3 == 0;
      std::vector<std::string> groups;
      if (i % 2 == 0) groups.push_back(group_id(static_cast<int>(i % 50)));
      b->add_item(id, fp, favorite, std::nullopt);
      for (const auto& group : groups) b->run("INSERT INTO item_groups VALUES(?1,?2)", id, group);
      b->cache(record(fp, favorite, groups, false), 2);
    }
  }
  b->exec("COMMIT");
  check(b->store->shared_rebuild(kScope));
  return b;
}

// Every store of the run, closed before the program ends: the stores must close while the
// crypto library is still set up, not in exit-time destructors.
std::vector<std::shared_ptr<std::unique_ptr<Bench>>>& benches() {
  static std::vector<std::shared_ptr<std::unique_ptr<Bench>>> all;
  return all;
}

std::shared_ptr<std::unique_ptr<Bench>> bench_slot() {
  benches().push_back(std::make_shared<std::unique_ptr<Bench>>());
  return benches().back();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Times `call` once per iteration, with untimed `before` and `after` around it.
void measure(benchmark::State& state, const std::function<void()>& before, const std::function<void()>& call,
             const std::function<void()>& after) {
  before();
  call();
  after();
  std::vector<double> ms;
  for (auto _ : state) {
    before();
    const auto start = std::chrono::steady_clock::now();
    call();
    const auto end = std::chrono::steady_clock::now();
    after();
    const double took = std::chrono::duration<double, std::milli>(end - start).count();
    state.SetIterationTime(took / 1000.0);
    ms.push_back(took);
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}

int iterations(int normal) { return smoke() ? 5 : normal; }

void register_rebuild(std::int64_t entities) {
  const std::string name = "rebuild/entities:" + std::to_string(entities) + "/";
  auto shared = bench_slot();
  auto bench = [shared, entities]() -> Bench& {
    if (!*shared) *shared = replicated_account(entities);
    return **shared;
  };
  const int calls = entities >= 100'000 ? 10 : 50;
  benchmark::RegisterBenchmark((name + "unchanged").c_str(),
                               [bench](benchmark::State& state) {
                                 Bench& b = bench();
                                 measure(
                                     state, [&] { b.exec("BEGIN"); }, [&] { check(b.store->shared_rebuild(kScope)); },
                                     [&] { b.exec("ROLLBACK"); });
                               })
      ->Iterations(iterations(calls))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((name + "one_changed").c_str(),
                               [bench](benchmark::State& state) {
                                 Bench& b = bench();
                                 // A live plain record (entity 5) becomes a favourite.
                                 const auto changed = record(fingerprint(5), true, {}, false);
                                 measure(
                                     state,
                                     [&] {
                                       b.exec("BEGIN");
                                       b.cache(changed, 3);
                                     },
                                     [&] { check(b.store->shared_rebuild(kScope)); },
                                     [&] {
                                       auto favorite =
                                           b.db().query_flag("SELECT favorite FROM items WHERE id='item-5'");
                                       if (!favorite || !*favorite) {
                                         throw std::runtime_error("the change was not applied");
                                       }
                                       b.exec("ROLLBACK");
                                     });
                               })
      ->Iterations(iterations(calls))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

// 10,000 waiting changes: 5,000 deletions not yet due, then 5,000 due changes. With
// `held_back` all but the last of the due changes belong to the records of those deletions and
// wait behind them; else they are changes of other records.
void register_pending(bool held_back) {
  auto shared = bench_slot();
  const std::string name = std::string("pending/rows:10000/") + (held_back ? "due_held_back" : "not_due_first");
  benchmark::RegisterBenchmark(
      name.c_str(),
      [shared, held_back](benchmark::State& state) {
        if (!*shared) {
          auto b = std::make_unique<Bench>();
          b->exec("BEGIN");
          for (int i = 0; i < 10'000; ++i) {
            const int entity = i < 5'000 || !held_back ? i : (i == 9'999 ? 5'000 : i - 5'000);
            const auto payload = record(fingerprint(entity), i >= 5'000, {}, i < 5'000);
            b->run("INSERT INTO shared_outbox(id,owner,entity,base,payload,due) VALUES(?1,?2,?3,0,?4,?5)",
                   "change-" + std::to_string(i), kScope, payload.identity(), clipboard_core::write_json(payload),
                   i < 5'000 ? kNow + 10'000 : kNow - 1);
          }
          b->exec("COMMIT");
          *shared = std::move(b);
        }
        Bench& b = **shared;
        const std::string expected = held_back ? "change-9999" : "change-5000";
        measure(
            state, [] {},
            [&] {
              auto next = b.store->shared_pending(kScope);
              if (!next || !*next || (*next)->id != expected) {
                throw std::runtime_error("unexpected next change");
              }
            },
            [] {});
      })
      ->Iterations(iterations(100))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

void register_record_behind_uploads() {
  const int uploads = smoke() ? 5 : 50;
  auto shared = bench_slot();
  benchmark::RegisterBenchmark(
      ("record_behind_uploads:" + std::to_string(uploads)).c_str(),
      [shared, uploads](benchmark::State& state) {
        if (!*shared) {
          auto b = std::make_unique<Bench>();
          check(b->store->set_sync_value("active_owner", kScope));
          check(b->store->set_sync_value(std::string("metadata-ready:") + kScope, "1"));
          b->exec("BEGIN");
          const std::string png(2 * 1024 * 1024, 'A');
          // The uploads ahead of it, then the upload of the favourite's own content.
          for (int i = 0; i <= uploads; ++i) {
            const std::string fp = fingerprint(i == uploads ? 1'000'000 : i);
            const std::string payload =
                "{\"version\":1,\"item\":{\"id\":\"upload-" + std::to_string(i) +
                "\",\"text\":\"\",\"kind\":\"image\",\"source\":\"Viewer\",\"sourceId\":\"viewer\","
                "\"device\":\"desk\",\"capturedAt\":1,\"createdAt\":1,\"favorite\":false,"
                "\"fingerprint\":\"" +
                fp +
                "\",\"image\":null,\"richFormats\":[],\"ocr\":null,"
                "\"originalText\":null,\"editedAt\":null,\"editUndoUntil\":null},\"formats\":{},"
                "\"png\":\"" +
                png + "\"}";
            b->run("INSERT INTO sync_outbox(id,owner,payload) VALUES(?1,?2,?3)", "row-" + std::to_string(i), kScope,
                   payload);
          }
          b->add_item("favourite", fingerprint(1'000'000), true, std::nullopt);
          b->exec("COMMIT");
          *shared = std::move(b);
        }
        Bench& b = **shared;
        measure(
            state, [&] { b.exec("BEGIN"); },
            [&] { check(clipboard_store::shared::record(b.db(), "favourite", false, "", 0, kNow)); },
            [&] {
              auto copies =
                  b.db().query_flag("SELECT count(*)<>?1 FROM sync_outbox", static_cast<std::int64_t>(uploads + 1));
              if (!copies || *copies) throw std::runtime_error("a history-only copy was queued");
              b.exec("ROLLBACK");
            });
      })
      ->Iterations(iterations(100))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

void register_missing_protected() {
  auto shared = bench_slot();
  benchmark::RegisterBenchmark(
      "missing_protected/entities:10000",
      [shared](benchmark::State& state) {
        if (!*shared) {
          auto b = std::make_unique<Bench>();
          b->exec("BEGIN");
          for (int g = 0; g < 50; ++g) {
            b->run("INSERT INTO groups VALUES(?1,?2,?3,1)", group_id(g), "Group " + std::to_string(g),
                   "group " + std::to_string(g));
          }
          for (int i = 0; i < 10'000; ++i) {
            const std::string fp = fingerprint(i);
            if (i % 10 != 0) {
              b->cache(record(fp, false, {group_id(i % 50)}, true), 2);
              continue;
            }
            // Protected by a group half the time, else a favourite; its content is here.
            const bool grouped = i % 20 == 0;
            b->cache(record(fp, !grouped,
                            grouped ? std::vector<std::string>{group_id(i % 50)} : std::vector<std::string>{}, false),
                     2);
            b->add_item("item-" + std::to_string(i), fp, !grouped, std::nullopt);
          }
          b->exec("COMMIT");
          *shared = std::move(b);
        }
        Bench& b = **shared;
        measure(
            state, [] {},
            [&] {
              auto missing = b.store->shared_missing_protected(kScope);
              if (!missing || *missing) throw std::runtime_error("unexpected missing content");
            },
            [] {});
      })
      ->Iterations(iterations(100))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::vector<std::int64_t> sizes =
      smoke() ? std::vector<std::int64_t>{1'000} : std::vector<std::int64_t>{1'000, 10'000, 100'000};
  for (std::int64_t entities : sizes) register_rebuild(entities);
  register_pending(false);
  register_pending(true);
  register_record_behind_uploads();
  register_missing_protected();
  benchmark::RunSpecifiedBenchmarks();
  for (auto& slot : benches()) slot->reset();
  benchmark::Shutdown();
  return 0;
}
