// Building the benchmark histories through the store's own calls.
#include "history_build.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "clipboard_core/records.hpp"

namespace history_bench {

using clipboard_core::ClipboardItem;
using clipboard_store::Store;

namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kYear = 360 * kDay;

// ---- the history ----

// Words by frequency: a few very common ones, then a long tail of made-up words. Rare markers
// ("龍", "龍門", "zqxj") are put into one record in a thousand.
class TextMaker {
 public:
  explicit TextMaker(std::uint32_t seed) : rng_(seed) {
    for (const char* word : {"the", "and", "data", "with", "that", "for", "http", "error", "value", "name", "page",
                             "list", "time", "user", "file"}) {
      words_.emplace_back(word);
    }
    static const std::array<const char*, 16> kSyllables = {"ka",  "lo",  "mi", "ren", "to", "sa", "vel", "dor",
                                                           "qui", "pen", "ar", "bu",  "ne", "fo", "gri", "sta"};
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

constexpr std::array<const char*, 10> kSources = {"Editor", "Browser", "Terminal", "Mail",   "Chat",
                                                  "Notes",  "Office",  "Files",    "Photos", "Music"};
constexpr std::array<const char*, 3> kDevices = {"desk", "laptop", "phone"};

ClipboardItem image_record(std::int64_t index, TextMaker& maker, const clipboard_core::Clock& clock, const char* source,
                           const char* device) {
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

// ---- the heavy, varied history ----
// Texts in many scripts (Latin with accents and combining marks, Cyrillic, Greek, CJK, Hangul,
// Arabic and Hebrew with direction marks, Devanagari with its vowel signs and virama, emoji
// sequences), from a few characters to 100 KiB; recognised texts on most images; groups of
// hundreds of members.
class VariedText {
 public:
  explicit VariedText(std::uint32_t seed) : rng_(seed) {
    scripts_ = {
        {"the",      "and",   "data",   "error", "value",           "http://",
         "user",     "File",  "README", "café",  "naïve",           "Größe",
         "straße",   "élève", "ñandú",  "Ærø",   "e\u0301te\u0301", "n\u0303o",
         "İstanbul", "KELVIN"},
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

}  // namespace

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
      check(store.save_ocr(item.id, {clipboard_store::kOcrEngineVersion, maker.text(i, 40 + maker.rng()() % 200), "en",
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
      check(store.save_ocr(
          item.id, {clipboard_store::kOcrEngineVersion, maker.text(40 + maker.rng()() % 1500), "en", clock.now_ms()}));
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

}  // namespace history_bench
