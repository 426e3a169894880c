// The history query answers exactly what the plain reference form answers: the condition that
// tests every row of the full-text tables with LIKE … ESCAPE '\'. Random records and patterns
// in several scripts, with case variants that LIKE treats apart (é/É, ß/ẞ, İ/ı, σ/ς, the Kelvin
// sign) and the characters LIKE and FTS5 treat specially.
#include <sqlite3.h>

#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "clipboard_store/short_terms.hpp"
#include "clipboard_core/unicode.hpp"
#include "clipboard_core/utf8.hpp"
#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

using clipboard_core::ClipboardItem;
using clipboard_core::HistoryQuery;

// The reference condition, with ?1 filter, ?2 trimmed text, ?3 pattern, ?4 source, ?5 device.
constexpr const char* kReferenceCondition =
    "deleted_at IS NULL\n"
    "AND (?1='all' OR (?1='saved' AND favorite=1) OR kind=?1\n"
    "OR EXISTS(SELECT 1 FROM item_groups m WHERE m.group_id=?1 AND m.item_id=items.id))\n"
    "AND (?2='' OR items.rowid IN (\n"
    "SELECT rowid FROM items_fts WHERE text LIKE ?3 ESCAPE '\\' OR source LIKE ?3 ESCAPE '\\' OR "
    "device LIKE ?3 ESCAPE '\\'\n"
    ") OR items.id IN (SELECT item_id FROM item_ocr WHERE item_ocr.rowid IN (SELECT rowid FROM "
    "ocr_fts WHERE text LIKE ?3 ESCAPE '\\')))\n"
    "AND (?4 IS NULL OR source_id=?4) AND (?5 IS NULL OR device=?5)";

// clang-format off
const std::vector<std::string> kPieces = {
    "a", "b", "c", "A", "B", "C", "x", "X", "s", "S", "k", "K", "i", "I", "e", "E", "0", "5",
    " ", " ", "%", "_", "\\", "\"", "é", "É", "ß", "ẞ", "İ", "ı", "σ", "ς", "Σ", "中", "文",
    "\u212A", "ſ", "😀", "\t", "ab", "abc", "the", "The", "THE", "50%", "a_b", "\u3000",
    // Scripts without case, whose searches the trigram index answers alone.
    "א", "ا", "न", "ि", "\u200D", "\u200F", "👍", "😀👍"};
// clang-format on

struct Reference {
  std::vector<std::string> ids;  // newest first
  std::int64_t total = 0;
};

class SearchEquivalenceTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
    // Only building the history; durability is not under test.
    exec(db(), "PRAGMA synchronous = OFF");
  }

  std::string random_text(std::size_t max_pieces) {
    std::string text;
    const std::size_t pieces = 1 + rng_() % max_pieces;
    for (std::size_t i = 0; i < pieces; ++i) text += kPieces[rng_() % kPieces.size()];
    return text;
  }

  // A run of 1 to `longest` characters of `text`, with some ASCII letters in the other case.
  std::string random_run(const std::string& text, std::size_t longest = 6) {
    std::vector<char32_t> points;
    for (std::size_t pos = 0; pos < text.size();) points.push_back(clipboard_core::next_code_point(text, pos));
    const std::size_t start = rng_() % points.size();
    const std::size_t length = std::min<std::size_t>(1 + rng_() % longest, points.size() - start);
    std::string run;
    for (std::size_t i = start; i < start + length; ++i) {
      char32_t c = points[i];
      if (c < 0x80 && std::isalpha(static_cast<int>(c)) && rng_() % 3 == 0) c ^= 0x20;
      clipboard_core::append_utf8(run, c);
    }
    return run;
  }

  // A text as capture may store it, with a NUL inside: LIKE reads only what comes before it.
  // An ASCII word follows the NUL, so that searches of it take the trigram index.
  std::string with_nul(const std::string& text) {
    static const std::vector<std::string> kWords = {"xyzzy", "quorum", "zebra", "a_b%c", "The End"};
    std::string out = text + std::string(1, '\0') + kWords[rng_() % kWords.size()];
    if (rng_() % 2 == 0) out += random_text(5);
    nul_texts_.push_back(out);
    return out;
  }

  // Searches over the NUL texts: a run after the NUL, and one across it with the NUL left out.
  std::vector<std::string> nul_patterns(int count) {
    std::vector<std::string> out = {"xyzzy", "quorum", "zebra", "a_b%c", "the end", "xyz", "uor"};
    while (static_cast<int>(out.size()) < count && !nul_texts_.empty()) {
      const std::string& text = nul_texts_[rng_() % nul_texts_.size()];
      const std::size_t nul = text.find('\0');
      const std::string before = text.substr(0, nul);
      const std::string after = text.substr(nul + 1);
      std::string run = random_run(after);
      if (rng_() % 2 == 0) {
        // The last character before the NUL (whole) and the start of what follows it.
        std::size_t start = before.size();
        while (start > 0 && (static_cast<unsigned char>(before[start - 1]) & 0xC0) == 0x80) --start;
        if (start > 0) --start;
        run = before.substr(start) + after.substr(0, 2 + rng_() % 4);
      }
      out.push_back(run);
    }
    return out;
  }

  void build_history(int records) {
    const std::vector<std::string> devices = {"desk", "laptop", "Phone Σ"};
    const std::vector<std::string> sources = {"Editor", "Browser", "Café App", "终端"};
    for (int i = 0; i < records; ++i) {
      clock_.set(kStart + static_cast<std::int64_t>(rng_() % 1500));
      const std::string& source = sources[rng_() % sources.size()];
      const std::string& device = devices[rng_() % devices.size()];
      ClipboardItem item;
      std::string searchable;
      const unsigned shape = rng_() % 20;
      if (shape == 0) {
        item = image_item(i);
        item.source = source;
        item.device = device;
      } else {
        std::string text = random_text(30);
        if (shape == 1) text = "https://" + text;
        if (shape == 2) text = with_nul(text);
        item = ClipboardItem::from_text(text, source, "id." + source, device, clock_);
      }
      ASSERT_TRUE(store().capture(item).ok());
      auto id = store().id_for_fingerprint(item.fingerprint);
      ASSERT_TRUE(id.ok());
      if (shape == 0) {
        searchable = random_text(20);
        if (rng_() % 4 == 0) searchable = with_nul(searchable);
        const auto version = static_cast<std::uint32_t>(rng_() % 3);
        ASSERT_TRUE(store().save_ocr(*id, {version, searchable, "en", kStart}).ok());
      } else {
        searchable = item.text;
      }
      texts_.push_back(searchable);
      ids_.push_back(*id);
    }
    auto first = store().create_group("First", {});
    auto second = store().create_group("Second", {});
    ASSERT_TRUE(first.ok() && second.ok());
    groups_ = {first->id, second->id};
    for (const std::string& id : ids_) {
      const unsigned roll = rng_() % 100;
      if (roll < 10) {
        ASSERT_TRUE(store().favorite(id, true).ok());
      } else if (roll < 20) {
        ASSERT_TRUE(store().set_item_groups(id, {groups_[roll % 2]}).ok());
      } else if (roll < 25) {
        ASSERT_TRUE(store().set_item_groups(id, groups_).ok());
      }
      if (rng_() % 100 < 5) {
        ASSERT_TRUE(store().delete_item(id).ok());
      }
    }
  }

  // Later changes the search indexes must follow: recognised texts replaced and removed,
  // texts edited, records removed for good (their recognised texts go with them), records
  // copied again.
  void change_history() {
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      const std::string& id = ids_[i];
      const unsigned roll = rng_() % 100;
      if (roll < 3) {
        // Replaced where there is one, added to some text records otherwise.
        ASSERT_TRUE(db().execute("INSERT INTO item_ocr(item_id,text,language,recognized_at) VALUES(?1,?2,'en',0) "
                                 "ON CONFLICT(item_id) DO UPDATE SET text=excluded.text",
                                 id, random_text(20))
                        .ok());
      } else if (roll < 5) {
        ASSERT_TRUE(db().execute("DELETE FROM item_ocr WHERE item_id=?1", id).ok());
      } else if (roll < 8) {
        ASSERT_TRUE(db().execute("UPDATE items SET text=?2 WHERE id=?1", id, random_text(30)).ok());
      } else if (roll < 10) {
        ASSERT_TRUE(db().execute("DELETE FROM items WHERE id=?1", id).ok());
      } else if (roll < 14) {
        // Copied again: the record moves to the top of the history.
        ASSERT_TRUE(db().execute("UPDATE items SET captured_at=?2 WHERE id=?1", id,
                                 clock_.now_ms() + static_cast<std::int64_t>(i))
                        .ok());
      }
    }
    for (const char* index : {"search_short", "search_trigram"}) {
      exec(db(), std::string("INSERT INTO ") + index + "(" + index + ", rank) VALUES('integrity-check', 0)");
    }
  }

  Reference reference(const HistoryQuery& query) {
    const std::string trimmed(clipboard_core::trim_white_space(query.text));
    std::string pattern = "%";
    for (char c : trimmed) {
      if (c == '\\') pattern += "\\\\";
      else if (c == '%') pattern += "\\%";
      else if (c == '_') pattern += "\\_";
      else pattern += c;
    }
    pattern += "%";
    Reference out;
    auto ids = db().texts(
        std::string("SELECT id FROM items WHERE ") + kReferenceCondition + " ORDER BY captured_at DESC,id DESC",
        query.filter, trimmed, pattern, query.source, query.device);
    EXPECT_TRUE(ids.ok()) << ids.message();
    if (ids) out.ids = *ids;
    out.total = static_cast<std::int64_t>(out.ids.size());
    return out;
  }

  // One record a second after the last: a text record, or an image record with `ocr` as its
  // recognised text (and `text` as its title when not empty), on `device` when not empty.
  void store_record(int n, const std::string& text, const std::string& ocr, const std::string& device, bool deleted) {
    clock_.advance(1);
    ClipboardItem item = ocr.empty() ? text_item(text) : image_item(n);
    ASSERT_TRUE(store().capture(item).ok());
    auto id = store().id_for_fingerprint(item.fingerprint);
    ASSERT_TRUE(id.ok());
    // An image's title is made by capture; give it the text the case names.
    if (!ocr.empty() && !text.empty()) {
      ASSERT_TRUE(db().execute("UPDATE items SET text=?2 WHERE id=?1", *id, text).ok());
    }
    if (!ocr.empty()) {
      ASSERT_TRUE(store().save_ocr(*id, {kOcrEngineVersion, ocr, "en", kStart}).ok());
    }
    if (!device.empty()) {
      ASSERT_TRUE(db().execute("UPDATE items SET device=?2 WHERE id=?1", *id, device).ok());
    }
    if (deleted) {
      ASSERT_TRUE(store().delete_item(*id).ok());
    }
  }

  // The store's pages, in order, each with the reference total; together the first pages
  // list exactly the reference's first records (all of them when there are few).
  void expect_same(HistoryQuery query) {
    const Reference expected = reference(query);
    std::vector<std::string> listed;
    query.limit = 20 + rng_() % 81;
    bool more = true;
    for (int pages = 0; more && pages < 3; ++pages) {
      auto page = store().query(query);
      ASSERT_TRUE(page.ok()) << page.message();
      ASSERT_EQ(page->total, static_cast<std::uint64_t>(expected.total));
      for (const auto& item : page->items) listed.push_back(item.id);
      more = page->next_cursor.has_value();
      query.before = page->next_cursor;
    }
    const std::size_t shown = more ? listed.size() : expected.ids.size();
    ASSERT_EQ(listed, std::vector<std::string>(expected.ids.begin(), expected.ids.begin() + shown));
  }

  std::vector<std::string> patterns(int count) {
    // clang-format off
    std::vector<std::string> out = {
        "%", "_", "\\", "50%", "a_b", "\"", "\"\"", "ß", "ẞ", "İ", "i", "ı", "σ", "ς", "Σ",
        "é", "É", "K", "k", "\u212A", "ſ", "s", "https://", "😀", " the ", "THE", "中文",
        "Café", "CAFÉ", "phone σ", "PHONE Σ", "终端", "desk", "%%%", "\\%", "x\"y", "ab",
        std::string("a\0b", 3)};
    // clang-format on
    while (static_cast<int>(out.size()) < count) {
      const unsigned kind = rng_() % 5;
      // Long runs too: a search of more than a dozen characters is proposed by parts of it.
      std::string run = kind == 0   ? random_text(4)
                        : kind == 4 ? random_run(texts_[rng_() % texts_.size()], 60)
                                    : random_run(texts_[rng_() % texts_.size()]);
      if (rng_() % 10 == 0) run = " " + run + "\t";
      out.push_back(run);
    }
    return out;
  }

  void compare_all(const std::vector<std::string>& texts) {
    const std::vector<std::string> filters = {"all", "saved", "image", "link", groups_[0], groups_[1]};
    int round = 0;
    for (const std::string& text : texts) {
      SCOPED_TRACE("text [" + text + "]");
      HistoryQuery query;
      query.text = text;
      expect_same(query);
      query.filter = filters[round++ % filters.size()];
      if (rng_() % 4 == 0) query.device = rng_() % 2 ? "laptop" : "Phone Σ";
      if (rng_() % 4 == 0) query.source = "id.终端";
      SCOPED_TRACE("filter " + query.filter);
      expect_same(query);
    }
  }

  std::mt19937 rng_{20240611};
  std::vector<std::string> texts_;
  std::vector<std::string> ids_;
  std::vector<std::string> groups_;
  std::vector<std::string> nul_texts_;  // stored texts and recognised texts with a NUL inside
};

TEST_F(SearchEquivalenceTest, FastQueryAnswersExactlyWhatTheReferenceFormAnswers) {
  build_history(2000);
  ASSERT_GT(nul_texts_.size(), 50u);
  compare_all(patterns(250));
  compare_all(nul_patterns(80));
  compare_all({""});
  change_history();
  compare_all(patterns(120));
  compare_all(nul_patterns(40));

  // A record whose kind is named like a filter, and a link to a group with a built-in
  // filter's id: the reference form lists them under those filters, and so must the store.
  exec(db(),
       "INSERT INTO items(id,text,kind,source,source_id,device,captured_at,created_at,"
       "favorite,fingerprint) VALUES('odd-kind','abc the odd','saved','Editor','id.Editor',"
       "'desk'," +
           std::to_string(kStart + 3) + ",0,0,'" + std::string(64, 'f') + "')");
  exec(db(), "INSERT INTO groups(id,name,name_key,created_at) VALUES('image','Odd','odd',0)");
  exec(db(), "INSERT INTO item_groups(item_id,group_id) VALUES('" + ids_[1] + "','image')");
  compare_all({"", "abc", "the", "a", "odd"});
}

// A record removed for good frees its rowid for the next record; nothing of it may stay in
// the search indexes under that rowid.
TEST_F(SearchEquivalenceTest, NextRecordOnAFreedRowidInheritsNoSearchEntries) {
  ClipboardItem image = image_item(1);
  ASSERT_TRUE(store().capture(image).ok());
  auto id = store().id_for_fingerprint(image.fingerprint);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(store().save_ocr(*id, {kOcrEngineVersion, "zebra crossing", "en", kStart}).ok());
  const std::int64_t freed = scalar(db(), "SELECT max(rowid) FROM items");
  ASSERT_TRUE(db().execute("DELETE FROM items WHERE id=?1", *id).ok());
  ASSERT_TRUE(store().capture(text_item("plain words")).ok());
  ASSERT_EQ(scalar(db(), "SELECT max(rowid) FROM items"), freed);
  for (const char* text : {"zebra", "zeb", "ze", "z", "cross"}) {
    SCOPED_TRACE(text);
    HistoryQuery query;
    query.text = text;
    expect_same(query);
    auto page = store().query(query);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->total, 0u);
  }
  // The index decides alone, so look at it too.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM search_trigram WHERE search_trigram MATCH '\"zeb\"'"), 0);
}

// LIKE stops at a NUL: a total counted from an index must not count the records that hold the
// search text only after one, or across it.
TEST_F(SearchEquivalenceTest, TotalsLeaveOutWhatComesAfterANul) {
  const std::string nul(1, '\0');
  struct Case {
    std::string text;
    std::string ocr;  // the recognised text of an image record, when not empty
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"ab" + nul + "xyz", "", false},               // only after the NUL
      {"xy" + nul + "z", "", false},                 // only across it
      {"xyz" + nul + "xyz", "", false},              // before it too: a match
      {"", "ab" + nul + "xyz", false},               // only after the NUL of the recognised text
      {"", "xyz", false},                            // the recognised text matches
      {"", "zzz xyz" + nul + "q", false},            // a match before the NUL of the recognised text
      {"ab" + nul + "xyz", "xyz", false},            // the record's own text does not, its recognised text does
      {"xyz" + nul + "q", "q" + nul + "xyz", true},  // soft-deleted
      {"QXYZ" + nul + "xyz", "", false},             // ASCII letters in the other case, before it
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_NO_FATAL_FAILURE(store_record(static_cast<int>(i), c.text, c.ocr, "", c.deleted));
  }
  ASSERT_TRUE(store().capture(text_item("a device of its own")).ok());
  exec(db(), "UPDATE items SET device='desk'||char(0)||'xyz' WHERE text='a device of its own'");
  for (const char* text : {"xyz", "XYZ", "abxyz", "xyzx", "zzz", "q"}) {
    SCOPED_TRACE(text);
    HistoryQuery query;
    query.text = text;
    expect_same(query);
  }
  HistoryQuery query;
  query.text = "xyz";
  auto page = store().query(query);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->total, 5u);
  EXPECT_EQ(page->items.size(), 5u);
}

// Unicode case folding reads the Kelvin sign as k and the long s as s, LIKE does not: a total
// counted from an index must not count the records that hold k or s only in those forms.
TEST_F(SearchEquivalenceTest, TotalsLeaveOutWhatOnlyTheIndexReadsAsKOrS) {
  const std::string kelvin = "\u212A";
  const std::string long_s = "\u017F";
  struct Case {
    std::string text;
    std::string ocr;     // the recognised text of an image record, when not empty
    std::string device;  // the record's device, when not empty
    bool deleted;
  };
  const std::vector<Case> cases = {
      {kelvin + "ite one", "", "", false},            // only through the Kelvin sign
      {"a " + long_s + "ky", "", "", false},          // only through the long s
      {"kite and " + kelvin + "ite", "", "", false},  // a real match beside one
      {"", kelvin + "ey in a picture", "", false},    // the recognised text
      {"plain", "", "de" + long_s + "k", false},      // the device
      {"SKY " + long_s + "ky", "", "", false},        // ASCII letters in the other case, a match
      {kelvin + "ite gone", "", "", true},            // soft-deleted
      {"key and sky", "", "", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_NO_FATAL_FAILURE(store_record(static_cast<int>(i), c.text, c.ocr, c.device, c.deleted));
  }
  for (const char* text : {"kite", "KITE", "ite", "sky", "key", "desk", "and"}) {
    for (const char* filter : {"all", "saved"}) {
      SCOPED_TRACE(std::string(text) + " in " + filter);
      HistoryQuery query;
      query.text = text;
      query.filter = filter;
      expect_same(query);
    }
  }
  HistoryQuery query;
  query.text = "sky";
  auto page = store().query(query);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->total, 2u);
  EXPECT_EQ(page->items.size(), 2u);
}

// A long search is proposed by a few windows of it; when many texts hold each of those windows
// (but not the whole text), more windows narrow them before each is tested. Near misses differ
// from the search text in one character outside the first windows, in the records' own texts
// and in recognised texts.
TEST_F(SearchEquivalenceTest, LongSearchesWhoseWindowsManyTextsHoldAnswerWhatTheReferenceAnswers) {
  const std::string pattern = "alpha bravo charlie delta echo foxtrot g";  // 40 characters
  std::string upper = pattern;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto near_miss = [&](int i) {
    std::string text = pattern;
    text[std::vector<std::size_t>{10, 14, 27, 31}[static_cast<std::size_t>(i) % 4]] = '#';
    return text + " " + std::to_string(i);
  };
  int n = 0;
  for (int i = 0; i < 40; ++i) ASSERT_NO_FATAL_FAILURE(store_record(n++, near_miss(i), "", "", false));
  for (int i = 0; i < 36; ++i) ASSERT_NO_FATAL_FAILURE(store_record(n++, "", near_miss(i), "", false));
  ASSERT_NO_FATAL_FAILURE(store_record(n++, "xx " + pattern, "", "", false));
  ASSERT_NO_FATAL_FAILURE(store_record(n++, upper + " yy", "", "", false));
  ASSERT_NO_FATAL_FAILURE(store_record(n++, "", "seen: " + pattern, "", false));
  ASSERT_NO_FATAL_FAILURE(store_record(n++, pattern + " gone", "", "", true));
  for (const std::string& text : {pattern, upper, pattern.substr(3, 30)}) {
    for (const char* filter : {"all", "image"}) {
      SCOPED_TRACE(text + " in " + filter);
      HistoryQuery query;
      query.text = text;
      query.filter = filter;
      expect_same(query);
    }
  }
  HistoryQuery query;
  query.text = pattern;
  auto page = store().query(query);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->total, 3u);
}

// A filtered search whose index proposes more rows than are worth looking up one by one
// (over 4,096) tests the filter's own rows instead: a group's members, the favourites.
TEST_F(SearchEquivalenceTest, FilterWithManyCandidatesAnswersWhatTheReferenceAnswers) {
  auto group = store().create_group("Many", {});
  auto other = store().create_group("Other", {});
  ASSERT_TRUE(group.ok() && other.ok());
  for (int i = 0; i < 4200; ++i) {
    clock_.set(kStart + i);
    ClipboardItem item = ClipboardItem::from_text("common word " + std::to_string(i) + (i % 3 ? " the" : ""), "Editor",
                                                  "id.Editor", "desk", clock_);
    ASSERT_TRUE(store().capture(item).ok());
    auto id = store().id_for_fingerprint(item.fingerprint);
    ASSERT_TRUE(id.ok());
    if (i % 10 == 0) {
      ASSERT_TRUE(store().set_item_groups(*id, {group->id}).ok());
    } else if (i % 10 == 5) {
      ASSERT_TRUE(store().set_item_groups(*id, {other->id}).ok());
    }
    if (i % 7 == 0) {
      ASSERT_TRUE(store().favorite(*id, true).ok());
    }
    if (i % 50 == 1) {
      ASSERT_TRUE(store().delete_item(*id).ok());
    }
  }
  for (const std::string& filter : {group->id, std::string("saved")}) {
    for (const char* text : {"common", "co", "the", "word 41"}) {
      SCOPED_TRACE(filter + " [" + text + "]");
      HistoryQuery query;
      query.text = text;
      query.filter = filter;
      expect_same(query);
    }
  }
}

// Every filter, alone and with a device or source, with terms common enough that the index
// proposes more rows than a filtered search looks up one by one: links, images with
// recognised texts, several devices and sources, soft-deleted records among them.
TEST_F(SearchEquivalenceTest, EveryFilterWithACommonTermAnswersWhatTheReferenceAnswers) {
  auto group = store().create_group("Many", {});
  ASSERT_TRUE(group.ok());
  const std::vector<std::string> devices = {"desk", "laptop"};
  const std::vector<std::string> sources = {"Editor", "Mail", "Chat"};
  exec(db(), "BEGIN");
  for (int i = 0; i < 4600; ++i) {
    clock_.set(kStart + i);
    const std::string& source = sources[static_cast<std::size_t>(i) % sources.size()];
    const std::string& device = devices[static_cast<std::size_t>(i / 3) % devices.size()];
    const std::string text = "common word " + std::to_string(i) + (i % 3 ? " the" : "");
    ClipboardItem item;
    if (i % 9 == 4) {
      item = image_item(i);
      item.source = source;
      item.source_id = "id." + source;
      item.device = device;
    } else {
      item = ClipboardItem::from_text(i % 9 == 2 ? "https://" + text : text, source, "id." + source, device, clock_);
    }
    ASSERT_TRUE(store().capture(item).ok());
    auto id = store().id_for_fingerprint(item.fingerprint);
    ASSERT_TRUE(id.ok());
    if (i % 9 == 4 && i % 2 == 0) {
      ASSERT_TRUE(store().save_ocr(*id, {kOcrEngineVersion, "seen common " + std::to_string(i), "en", kStart}).ok());
    }
    if (i % 6 == 0) {
      ASSERT_TRUE(store().set_item_groups(*id, {group->id}).ok());
    }
    if (i % 7 == 0) {
      ASSERT_TRUE(store().favorite(*id, true).ok());
    }
    if (i % 50 == 1) {
      ASSERT_TRUE(store().delete_item(*id).ok());
    }
  }
  exec(db(), "COMMIT");
  for (const std::string& filter :
       {std::string("all"), std::string("saved"), std::string("image"), std::string("link"), group->id}) {
    for (const char* text : {"common", "co", "the", "mmo", "word 41"}) {
      for (int narrowing = 0; narrowing < 3; ++narrowing) {
        SCOPED_TRACE(filter + " [" + text + "] " + std::to_string(narrowing));
        HistoryQuery query;
        query.text = text;
        query.filter = filter;
        if (narrowing == 1) query.device = "laptop";
        if (narrowing == 2) query.source = "id.Mail";
        expect_same(query);
      }
    }
  }
}

// The trigram index decides a search alone, so it must read every character as LIKE reads it:
// ASCII letters folded to lower case, U+FFFE and U+FFFF as U+FFFD (LIKE's decoding), nothing
// else folded. The reading is taken off the engine's own tokenizer: every code point in a row,
// each trigram starting with the reading of one of them.
TEST_F(SearchEquivalenceTest, TheTrigramIndexReadsEveryCharacterAsLikeReadsIt) {
  std::string all;
  std::vector<char32_t> points;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    points.push_back(c);
    clipboard_core::append_utf8(all, c);
  }
  fts5_api* api = nullptr;
  {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db().handle(), "SELECT fts5(?1)", -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
  }
  ASSERT_NE(api, nullptr);
  void* user = nullptr;
  fts5_tokenizer methods{};
  ASSERT_EQ(api->xFindTokenizer(api, sql::kTrigramTokenizer, &user, &methods), SQLITE_OK);
  Fts5Tokenizer* tokenizer = nullptr;
  ASSERT_EQ(methods.xCreate(user, nullptr, 0, &tokenizer), SQLITE_OK);
  // The reading of points[i] starts the i-th trigram; the last trigram also holds the last two.
  struct Read {
    std::vector<char32_t> read;
    std::string last;
  } read;
  auto on_token = [](void* out, int, const char* token, int size, int, int) {
    auto& into = *static_cast<Read*>(out);
    into.last.assign(token, static_cast<std::size_t>(size));
    std::size_t pos = 0;
    into.read.push_back(clipboard_core::next_code_point(into.last, pos));
    return SQLITE_OK;
  };
  for (const int flags : {FTS5_TOKENIZE_DOCUMENT, FTS5_TOKENIZE_QUERY}) {
    SCOPED_TRACE(flags == FTS5_TOKENIZE_DOCUMENT ? "document" : "query");
    read = {};
    ASSERT_EQ(methods.xTokenize(tokenizer, &read, flags, all.data(), static_cast<int>(all.size()), on_token),
              SQLITE_OK);
    std::vector<char32_t>& as_read = read.read;
    ASSERT_EQ(as_read.size(), points.size() - 2);
    std::size_t pos = 0;
    clipboard_core::next_code_point(read.last, pos);
    as_read.push_back(clipboard_core::next_code_point(read.last, pos));
    as_read.push_back(clipboard_core::next_code_point(read.last, pos));
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const char32_t c = points[i];
      const char32_t like = c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c == 0xFFFE || c == 0xFFFF ? 0xFFFD : c;
      if (as_read[i] != like && ++wrong <= 5) ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
    EXPECT_EQ(wrong, 0u);
  }
  methods.xDelete(tokenizer);
}

TEST_F(SearchEquivalenceTest, FacetsListWhatGroupingTheLiveRecordsGives) {
  build_history(600);
  auto devices = store().devices("laptop");
  ASSERT_TRUE(devices.ok()) << devices.message();
  std::vector<std::string> listed;
  for (const auto& device : *devices) listed.push_back(device.name + "=" + std::to_string(device.count));
  auto grouped = db().texts(
      "SELECT device||'='||COUNT(*) FROM items WHERE deleted_at IS NULL GROUP BY device ORDER BY COUNT(*) DESC,device");
  ASSERT_TRUE(grouped.ok());
  EXPECT_EQ(listed, *grouped);
  EXPECT_GT(listed.size(), 1u);

  auto sources = store().sources();
  ASSERT_TRUE(sources.ok()) << sources.message();
  listed.clear();
  for (const auto& source : *sources) {
    listed.push_back(source.id + "=" + source.name + "=" + std::to_string(source.count));
  }
  grouped = db().texts(
      "SELECT source_id||'='||MAX(source)||'='||COUNT(*) FROM items WHERE deleted_at IS NULL GROUP BY source_id "
      "ORDER BY COUNT(*) DESC,source_id");
  ASSERT_TRUE(grouped.ok());
  EXPECT_EQ(listed, *grouped);
  EXPECT_GT(listed.size(), 1u);
}

TEST_F(SearchEquivalenceTest, StoredTextThatIsNotValidUtf8IsSearchedAsLikeReadsIt) {
  // Texts no capture writes (older versions or other writers could have): a NUL inside, lone
  // continuation bytes, an overlong form, a surrogate, and a value past U+10FFFF.
  const std::vector<std::string> stored = {
      "ab\x00"
      "cd",
      "x\x80y",
      "\xC0\xAFz",
      "\xED\xA0\x80q",
      "\xF4\x90\x80\x80w",
      "\xC2\x80y",
      "\xEF\xBF\xBDq",
      "plain ab"};
  for (std::size_t i = 0; i < stored.size(); ++i) {
    std::string hex;
    for (unsigned char c : stored[i]) {
      static const char* digits = "0123456789ABCDEF";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    exec(db(),
         "INSERT INTO items(id,text,kind,source,source_id,device,captured_at,created_at,favorite,"
         "fingerprint) VALUES('raw-" +
             std::to_string(i) + "',CAST(X'" + hex +
             "' AS TEXT),'text','Editor',"
             "'id.Editor','desk'," +
             std::to_string(kStart + 10 + static_cast<std::int64_t>(i)) + ",0,0,'" + std::string(63, 'e') +
             std::to_string(i) + "')");
  }
  for (const std::string text :
       {"ab", "cd", "b", "\xC2\x80", "\xC2\x80y", "\xEF\xBF\xBD", "\xEF\xBF\xBDq", "x", "y", "z", "q", "w", "AB"}) {
    SCOPED_TRACE("text [" + text + "]");
    HistoryQuery query;
    query.text = text;
    expect_same(query);
  }
}

}  // namespace
}  // namespace clipboard_store::testing
