// The history under a large history: histories of 10,000, 100,000 and 1,000,000 records built
// through Store::capture, 2,000 records to a transaction (texts of 50–400 bytes with a few of 20 KiB and 1 MiB, 5 % images with
// recognition results, 8 % favourites, 3 % grouped, 3 devices, 10 sources, a year of capture
// times), then the panel's reads and changes timed one call at a time, warm. Each benchmark
// reports p50_ms and p95_ms of its calls, and `matches` (the query's total, or the rows a facet
// lists).
//
// Targets at 100,000 records: first page + total <= 5 ms p95, any search <= 20 ms p95, facets
// <= 5 ms, favourite toggle <= 2 ms; at 1,000,000 records any search <= 100 ms p95.
//
// A second, heavy and varied history (varied:N/search/…, at 20,000 and 100,000 records): texts in
// many scripts with combining marks and direction marks, 1 % of about 100 KiB, recognised texts
// on most images, groups of hundreds of members; searches of 1 to 300 characters cut from stored
// texts, in the other case, with look-alike letters, and absent ones. Target: every search
// <= 10 ms p95 at 20,000 and <= 20 ms at 100,000.
//
// Full run:  QN_BENCH_SIZES=10000,100000,1000000 history_bench --benchmark_counters_tabular=true
//            (QN_BENCH_VARIED_SIZES=20000,100000 by default, "none" to leave the varied out)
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

// A new history file that keeps a year of records, opened for building.
Store open_for_building(const std::filesystem::path& file, const clipboard_core::Clock& clock) {
  {
    Store store = open_at(file, clock);
    auto settings = clipboard_core::Settings::defaults();
    settings.retention_days = 365;
    check(store.save_settings(settings));
  }
  Store store = open_at(file, clock);
  // Setup only: the measured calls run with the store's own durability.
  check(store.connection().exec_batch("PRAGMA synchronous = OFF"));
  return store;
}

// The histories are built through the store's own calls, grouped into transactions of this many
// records: each call then runs as a savepoint inside it, doing the same row, index and trigger
// work without a commit (and its fsync-free but still costly WAL frames) per record.
constexpr std::int64_t kBuildBatch = 2000;

class BuildBatch {
 public:
  explicit BuildBatch(Store& store) : store_(store) { check(store_.connection().exec_batch("BEGIN")); }
  ~BuildBatch() {
    if (!store_.connection().autocommit()) (void)store_.connection().exec_batch("ROLLBACK");
  }
  BuildBatch(const BuildBatch&) = delete;
  BuildBatch& operator=(const BuildBatch&) = delete;
  // Commits every kBuildBatch-th record and starts the next transaction.
  void record_done(std::int64_t index) {
    if ((index + 1) % kBuildBatch == 0) check(store_.connection().exec_batch("COMMIT; BEGIN"));
  }
  void finish() { check(store_.connection().exec_batch("COMMIT")); }

 private:
  Store& store_;
};

void build_history(const std::filesystem::path& file, std::int64_t records) {
  clipboard_core::ManualClock clock(kNow);
  Store store = open_for_building(file, clock);
  TextMaker maker(42);
  std::vector<std::string> groups;
  for (const char* name : {"Work", "Code", "Later"}) {
    auto group = store.create_group(name, {});
    if (!group) throw std::runtime_error(group.message());
    groups.push_back(group->id);
  }
  BuildBatch batch(store);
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
    batch.record_done(i);
    if ((i + 1) % 100'000 == 0) std::fprintf(stderr, "built %lld records\n", static_cast<long long>(i + 1));
  }
  batch.finish();
  check(store.connection().exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
}

// ---- the heavy, varied history ----
// Texts in many scripts (Latin with accents and combining marks, Cyrillic, Greek, CJK, Hangul,
// Arabic and Hebrew with direction marks, Devanagari with its vowel signs and virama, emoji
// sequences), from a few characters to 100 KiB; recognised texts on most images; groups of
// hundreds of members.
class VariedText {
 public:
  explicit VariedText(std::uint32_t seed) : rng_(seed) {
    scripts_ = {
        {"the", "and", "data", "error", "value", "http://", "user", "File", "README", "café", "naïve",
         "Größe", "straße", "élève", "ñandú", "Ærø", "e\u0301te\u0301", "n\u0303o", "İstanbul", "KELVIN"},
        {"данные", "ошибка", "Привет", "файл", "страница", "пользователь", "ЗНАЧЕНИЕ"},
        {"δεδομένα", "σφάλμα", "όνομα", "ΟΔΟΣ", "λόγος", "Σίσυφος"},
        {"数据", "错误", "用户", "文件", "页面", "時間", "データ", "エラー", "ファイル", "한국어", "데이터"},
        {"\u200Fمرحبا", "بيانات\u200F", "خطأ", "שלום", "\u200Eנתונים\u200F", "קובץ"},
        {"नमस्ते", "डेटा", "त्रुटि", "फ़ाइल", "उपयोगकर्ता", "क्षत्रिय"},
        {"😀", "👍🏽", "👨\u200D👩\u200D👧\u200D👦", "🇩🇪", "❤\uFE0F", "🧑🏿\u200D💻", "🏳\uFE0F\u200D🌈"},
    };
    // A long tail of made-up words in each script's letters, so most trigrams are rare.
    const std::vector<std::pair<char32_t, char32_t>> ranges = {
        {U'a', U'z'}, {U'а', U'я'}, {U'α', U'ω'}, {0x4E00, 0x5FFF}, {U'ا', U'ي'}, {0x0915, 0x0939}, {0x1F600, 0x1F64F}};
    for (std::size_t s = 0; s < scripts_.size(); ++s) {
      for (int w = 0; w < 3000; ++w) {
        std::string word;
        const int letters = 2 + static_cast<int>(rng_() % 6);
        for (int l = 0; l < letters; ++l) {
          const auto [low, high] = ranges[s];
          append_utf8(word, low + static_cast<char32_t>(rng_() % (high - low + 1)));
          // Devanagari: a vowel sign or virama after some consonants.
          if (s == 5 && rng_() % 2 == 0) append_utf8(word, 0x093E + static_cast<char32_t>(rng_() % 16));
        }
        scripts_[s].push_back(word);
      }
    }
  }

  std::string text(std::size_t length) {
    // One to three scripts per text, Latin the most common.
    std::vector<std::size_t> mix = {rng_() % 3 == 0 ? 0 : rng_() % scripts_.size()};
    for (int extra = static_cast<int>(rng_() % 3); extra > 0; --extra) mix.push_back(rng_() % scripts_.size());
    std::string out;
    while (out.size() < length) {
      const auto& words = scripts_[mix[rng_() % mix.size()]];
      // The first words of a script are its common ones.
      const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      out += words[static_cast<std::size_t>(static_cast<double>(words.size()) * u * u * u)];
      out += rng_() % 12 == 0 ? "\n" : " ";
    }
    return out;
  }

  std::size_t length() {
    const unsigned roll = rng_() % 1000;
    if (roll < 10) return 90 * 1024 + rng_() % (20 * 1024);  // about 100 KiB
    if (roll < 60) return 3000 + rng_() % 17000;
    if (roll < 360) return 300 + rng_() % 2700;
    if (roll < 380) return 1 + rng_() % 8;
    return 20 + rng_() % 280;
  }

  std::mt19937& rng() { return rng_; }

  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

 private:
  std::mt19937 rng_;
  std::vector<std::vector<std::string>> scripts_;
};

constexpr std::size_t kHeavyGroups = 4;

void build_heavy_history(const std::filesystem::path& file, std::int64_t records) {
  clipboard_core::ManualClock clock(kNow);
  Store store = open_for_building(file, clock);
  VariedText maker(7);
  TextMaker images(9);
  std::vector<std::string> groups;
  for (std::size_t g = 0; g < kHeavyGroups; ++g) {
    auto group = store.create_group("Group " + std::to_string(g), {});
    if (!group) throw std::runtime_error(group.message());
    groups.push_back(group->id);
  }
  // Each group gets a few hundred members whatever the size of the history.
  const double member = 500.0 / static_cast<double>(records);
  BuildBatch batch(store);
  for (std::int64_t i = 0; i < records; ++i) {
    clock.set(kNow - kYear + (kYear / records) * i);
    const char* source = kSources[static_cast<std::size_t>(maker.rng()() % kSources.size())];
    const char* device = kDevices[static_cast<std::size_t>(maker.rng()() % kDevices.size())];
    ClipboardItem item;
    const bool image = maker.rng()() % 10 == 0;
    if (image) {
      item = image_record(i, images, clock, source, device);
    } else {
      item = ClipboardItem::from_text(maker.text(maker.length()), source, source, device, clock);
    }
    check(store.capture(item));
    // A short text may repeat an earlier one, which then keeps its own id.
    auto id = store.id_for_fingerprint(item.fingerprint);
    if (!id) throw std::runtime_error(id.message());
    item.id = *id;
    if (image && maker.rng()() % 10 < 8) {
      check(store.save_ocr(item.id, {clipboard_store::kOcrEngineVersion, maker.text(40 + maker.rng()() % 1500),
                                     "en", clock.now_ms()}));
    }
    if (maker.rng()() % 20 == 0) check(store.favorite(item.id, true));
    std::vector<std::string> in;
    for (const std::string& group : groups) {
      if (std::uniform_real_distribution<double>(0, 1)(maker.rng()) < member) in.push_back(group);
    }
    if (!in.empty()) check(store.set_item_groups(item.id, in));
    batch.record_done(i);
    if ((i + 1) % 10'000 == 0) std::fprintf(stderr, "built %lld varied records\n", static_cast<long long>(i + 1));
  }
  batch.finish();
  check(store.connection().exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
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
  auto build = heavy ? build_heavy_history : build_history;
  if (smoke()) {
    build(working, records);
  } else {
    const auto cache = cache_dir();
    std::filesystem::create_directories(cache);
    const std::string name = (heavy ? "varied-" : "history-") + std::to_string(records) + ".sqlite3";
    const auto built = cache / name;
    if (!std::filesystem::exists(built)) {
      const auto partial = cache / ("building-" + name);
      std::filesystem::remove(partial);
      build(partial, records);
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

void register_varied(std::int64_t records) {
  const std::string prefix = "varied:" + std::to_string(records) + "/search/";
  for (const PatternClass& c : kPatternClasses) {
    benchmark::RegisterBenchmark((prefix + c.name).c_str(),
                                 [records, &c](benchmark::State& state) {
                                   Fixture& f = fixture(records, true);
                                   const std::vector<std::string> patterns = make_patterns(f, c);
                                   std::size_t next = 0;
                                   measure(state, [&] {
                                     HistoryQuery query;
                                     query.text = patterns[next++ % patterns.size()];
                                     if (c.in_group) query.filter = f.big_group_id;
                                     return run_query(f, query);
                                   });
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
  for (std::int64_t records : varied_sizes()) register_varied(records);
  benchmark::RunSpecifiedBenchmarks();
  // Close the stores while the crypto library is still set up, not in exit-time destructors.
  fixtures().clear();
  benchmark::Shutdown();
  return 0;
}
