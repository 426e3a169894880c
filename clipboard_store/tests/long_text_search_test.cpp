// Searches among records whose texts are long enough to be indexed without trigram positions:
// the index only proposes them, and what it proposes must still hold the text exactly as LIKE
// finds it, through every change a record's index entry follows.
#include <filesystem>
#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

using clipboard_core::ClipboardItem;
using clipboard_core::HistoryQuery;

// About 200 KB holding the trigrams of "data" ("dat", "ata") but never the word itself.
std::string filler() {
  std::string text;
  while (text.size() < 200'000) text += "dative ataxia lorem ";
  return text;
}

class LongTextSearchTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
  }

  std::string add_at(const std::string& text, std::int64_t at) {
    clock_.set(kStart + at);
    const auto item = ClipboardItem::from_text(text, "Editor", "id.Editor", "desk", clock_);
    EXPECT_TRUE(store().capture(item).ok());
    return item.id;
  }

  // The ids a search lists (newest first), after checking the total agrees with them.
  std::vector<std::string> found(const std::string& text, const std::string& filter = "all") {
    HistoryQuery query;
    query.text = text;
    query.filter = filter;
    auto page = store().query(query);
    EXPECT_TRUE(page.ok()) << page.message();
    if (!page) return {};
    std::vector<std::string> ids;
    for (const auto& item : page->items) ids.push_back(item.id);
    EXPECT_EQ(page->total, ids.size()) << text;
    return ids;
  }

  // The records the long-text index holds.
  std::int64_t long_entries() { return scalar(db(), "SELECT count(*) FROM search_long"); }
};

using Ids = std::vector<std::string>;

TEST_F(LongTextSearchTest, SearchesFindExactlyTheLongRecordsHoldingTheText) {
  const std::string far = add_at(filler() + "Needle in the haystack", 1);
  const std::string both = add_at("data first " + filler(), 2);
  const std::string small = add_at("small data point", 3);
  add_at("nothing to see", 4);
  ASSERT_EQ(long_entries(), 2);
  ASSERT_TRUE(store().favorite(both, true).ok());

  struct Case {
    const char* text;
    const char* filter;
    Ids expected;
  };
  const std::vector<Case> cases = {
      // Holding every trigram of a word is not holding the word.
      {"data", "all", {small, both}},
      {"DATA", "all", {small, both}},
      {"data", "saved", {both}},
      // Three characters are one trigram: the index alone decides.
      {"dat", "all", {small, both, far}},
      {"Needle", "all", {far}},
      {"ataxia lorem", "all", {both, far}},
      // Long enough that ordinary records are proposed by windows of it.
      {"needle in the haystack", "all", {far}},
      {"ataxia needle", "all", {}},
      {"zzz", "all", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + c.filter);
    EXPECT_EQ(found(c.text, c.filter), c.expected);
  }

  ASSERT_TRUE(store().delete_item(both).ok());
  EXPECT_EQ(found("data"), Ids{small});
  EXPECT_EQ(found("ataxia lorem"), Ids{far});
}

TEST_F(LongTextSearchTest, AnEntryFollowsItsRecordBetweenTheIndexes) {
  const std::string long_text = filler() + "haystack";
  const std::string id = add_at(long_text, 1);
  add_at("an ordinary record", 2);
  ASSERT_EQ(long_entries(), 1);

  // A recognised text re-indexes the record where it is held.
  exec(db(), "INSERT INTO item_ocr(item_id,text,language,recognized_at) VALUES('" + id + "','quokka','en',0)");
  EXPECT_EQ(found("quokka"), Ids{id});
  EXPECT_EQ(long_entries(), 1);

  // Edited short, the record is searched by its positions; edited back, by its trigrams again.
  auto edited = store().edit_text(id, long_text, std::string("a short needle"), "save");
  ASSERT_TRUE(edited.ok()) << edited.message();
  EXPECT_EQ(long_entries(), 0);
  EXPECT_EQ(found("needle"), Ids{id});
  EXPECT_EQ(found("haystack"), Ids{});
  EXPECT_EQ(found("quokka"), Ids{id});
  auto restored = store().edit_text(id, "a short needle", std::nullopt, "undo");
  ASSERT_TRUE(restored.ok()) << restored.message();
  EXPECT_EQ(long_entries(), 1);
  EXPECT_EQ(found("needle"), Ids{});
  EXPECT_EQ(found("haystack"), Ids{id});

  exec(db(), "DELETE FROM item_ocr");
  EXPECT_EQ(found("quokka"), Ids{});
  EXPECT_EQ(found("haystack"), Ids{id});
  EXPECT_EQ(
      scalar(db(), "SELECT count(*) FROM search_trigram WHERE rowid=(SELECT rowid FROM items WHERE id='" + id + "')"),
      0);
}

// A file from before long texts had an index of their own: the trigram index holds them, and
// its triggers index every record there. Opened, the triggers route by size; the trigram index
// is built again without the long texts when it holds any, and kept as it is otherwise.
TEST_F(LongTextSearchTest, AnEarlierFilesTrigramIndexGivesUpItsLongTexts) {
  for (const bool with_long : {true, false}) {
    SCOPED_TRACE(with_long ? "holding a long text" : "holding none");
    store_.reset();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    open_store();
    const std::string id = add_at(with_long ? filler() + "haystack" : "a short haystack", 1);
    const std::string other = add_at("an ordinary haystack", 2);
    std::string earlier;
    for (const char* index : {"search_trigram", "search_long"}) {
      for (const char* trigger : {"_ai", "_ad", "_au", "_ocr_ai", "_ocr_ad", "_ocr_au"}) {
        earlier += std::string("DROP TRIGGER ") + index + trigger + ";";
      }
    }
    earlier +=
        "DROP TABLE search_long;"
        "INSERT INTO search_trigram(rowid,text,source,device,ocr) SELECT rowid,text,source,device,NULL FROM items "
        "WHERE octet_length(text)>100000;"
        "CREATE TRIGGER search_trigram_ad AFTER DELETE ON items BEGIN\n"
        "  DELETE FROM search_trigram WHERE rowid=old.rowid;\nEND;"
        // Kept only as long as the table is.
        "INSERT INTO search_trigram(search_trigram,rank) VALUES('usermerge',5);";
    exec(db(), earlier);
    store_.reset();

    open_store();
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM search_trigram_config WHERE k='usermerge'"), with_long ? 0 : 1);
    EXPECT_EQ(long_entries(), with_long ? 1 : 0);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM search_trigram"), with_long ? 1 : 2);
    EXPECT_EQ(found("haystack"), (Ids{other, id}));
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM sqlite_schema WHERE type='trigger' AND name LIKE 'search_%'"), 18);
    // A long text copied now goes to its own index alone.
    const std::string later = add_at(filler() + "needle", 3);
    EXPECT_EQ(long_entries(), with_long ? 2 : 1);
    EXPECT_EQ(found("needle"), Ids{later});
  }
}

}  // namespace
}  // namespace clipboard_store::testing
