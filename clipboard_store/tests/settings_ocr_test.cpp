// Stored settings and the recognition queue, retry schedule and stored results.
#include <algorithm>
#include <string>
#include <vector>

#include "clipboard_core/utf8.hpp"
#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

using clipboard_core::OcrText;
using clipboard_core::Settings;

class SettingsTest : public StoreTest {};

TEST_F(SettingsTest, FreshStoreAnswersDefaultsWithoutWriting) {
  open_store();
  auto settings = store().settings();
  ASSERT_TRUE(settings.ok()) << settings.message();
  EXPECT_EQ(*settings, Settings::defaults());
  EXPECT_FALSE(settings->paused);
  EXPECT_EQ(settings->shortcut, "Super+Shift+V");
  EXPECT_EQ(settings->retention_days, 30u);
  EXPECT_EQ(count("settings"), 0);
}

TEST_F(SettingsTest, SavedSettingsReadBackAndReplaceTheRow) {
  open_store();
  Settings settings;
  settings.paused = true;
  settings.excluded_apps = {"org.example.vault"};
  settings.retention_days = 7;
  ASSERT_TRUE(store().save_settings(settings).ok());
  // Only the shortcut changes between the saves, so the comparison below also shows that the other
  // fields survive the second one.
  settings.shortcut = "Alt+Shift+V";
  ASSERT_TRUE(store().save_settings(settings).ok());
  EXPECT_EQ(count("settings"), 1);
  auto read = store().settings();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, settings);
}

// The incomplete JSON goes in through plain SQL, past save_settings. Reading it and reopening the
// file must fail with the same message: a bad row is never replaced by the defaults.
TEST_F(SettingsTest, StoredRowWithoutPausedFailsOpenNamingPaused) {
  open_store();
  exec(db(), "INSERT INTO settings(id,json) VALUES(1,'{\"excludedApps\":[]}')");
  auto read = store().settings();
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.message().find("paused"), std::string::npos) << read.message();
  store_.reset();

  auto opened = try_open(key_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.message(), read.message());
}

class OcrTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
  }
  std::string add_image(int seed) {
    const auto item = image_item(seed);
    // The ASSERT macros need a void function, so this helper records a failed capture and still
    // returns the id.
    EXPECT_TRUE(store().capture(item).ok());
    return item.id;
  }
  std::vector<std::string> pending() {
    auto ids = store().pending_ocr();
    EXPECT_TRUE(ids.ok()) << ids.message();
    return ids ? *ids : std::vector<std::string>{};
  }
  // The queue hands out at most eight ids, so a false answer means "held back" only while a test
  // has few images.
  bool offered(const std::string& id) {
    const auto ids = pending();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // Stamps the result with the test clock, so comparing a stored result with a second call works
  // only while the clock stands still.
  OcrText result(const std::string& text, std::uint32_t version = kOcrEngineVersion) {
    return OcrText{version, text, "zh-Hans", clock_.now_ms()};
  }
  std::string record_text(const std::string& id) {
    return *text_scalar(db(), "SELECT text FROM items WHERE id='" + id + "'");
  }
};

TEST_F(OcrTest, QueueAnswersTheEightNewestImages) {
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    ids.push_back(add_image(i));
    clock_.advance(1'000);
  }
  const auto queue = pending();
  // Images 0 to 8 are one second apart; taking eight ids from the back expects images 8 down to 1
  // and leaves out image 0, the oldest.
  const std::vector<std::string> newest(ids.rbegin(), ids.rbegin() + 8);
  EXPECT_EQ(queue, newest);
}

TEST_F(OcrTest, EqualTimesAreOrderedByLargerIdFirstAndAssetlessImagesSkipped) {
  const auto a = add_image(1);
  const auto b = add_image(2);
  // With three images in all, the limit of eight cannot hide this row; it is skipped for having no
  // asset. The clock stood still between a and b, so only their ids can order them.
  exec(db(),
       "INSERT INTO items(id,text,kind,source,source_id,device,captured_at,created_at,"
       "fingerprint) VALUES('zz-no-asset','图片','image','S','s','d',1,1,'no-asset')");
  const auto queue = pending();
  EXPECT_EQ(queue, (std::vector<std::string>{std::max(a, b), std::min(a, b)}));
}

TEST_F(OcrTest, RetryScheduleIsSixtySecondsThenFiveMinutesThenNever) {
  const auto id = add_image(1);
  ASSERT_TRUE(store().defer_ocr(id).ok());
  EXPECT_FALSE(offered(id));
  // The wait ends exactly on time: held back at 59,999 ms, offered at 60,000.
  clock_.advance(59'999);
  EXPECT_FALSE(offered(id));
  clock_.advance(1);
  EXPECT_TRUE(offered(id));

  // The second wait runs from this call, not from the first failure: 299,999 + 1 = 300,000 ms,
  // five minutes.
  ASSERT_TRUE(store().defer_ocr(id).ok());
  clock_.advance(299'999);
  EXPECT_FALSE(offered(id));
  clock_.advance(1);
  EXPECT_TRUE(offered(id));

  // After the third failure the row stays, with attempts at 3, and a year later the image is still
  // not offered.
  ASSERT_TRUE(store().defer_ocr(id).ok());
  clock_.advance(365 * kDay);
  EXPECT_FALSE(offered(id));
  EXPECT_EQ(scalar(db(), "SELECT attempts FROM ocr_retries"), 3);
}

TEST_F(OcrTest, RetryOfAnotherEngineVersionDoesNotHoldBack) {
  const auto id = add_image(1);
  // Due only a day from now, this row would hold the image back if its engine version were the
  // current one.
  exec(db(), "INSERT INTO ocr_retries VALUES('" + id + "',1,3," + std::to_string(kStart + kDay) + ")");
  EXPECT_TRUE(offered(id));
  ASSERT_TRUE(store().defer_ocr(id).ok());
  // Packs two columns into one number: 21 is engine version 2 with 1 attempt, so the deferral
  // replaced the old row and began counting afresh.
  EXPECT_EQ(scalar(db(), "SELECT engine_version*10+attempts FROM ocr_retries"), 21);
  EXPECT_EQ(scalar(db(), "SELECT next_attempt FROM ocr_retries"), kStart + 60'000);
}

TEST_F(OcrTest, DeferOfMissingOrDeletedRecordStoresNothing) {
  const auto id = add_image(1);
  exec(db(), "UPDATE items SET deleted_at=1");
  EXPECT_TRUE(store().defer_ocr(id).ok());
  EXPECT_TRUE(store().defer_ocr("no-such-id").ok());
  EXPECT_EQ(count("ocr_retries"), 0);
}

TEST_F(OcrTest, ResultsOfOtherEngineVersionsAreQueuedAgain) {
  const auto id = add_image(1);
  ASSERT_TRUE(store().save_ocr(id, result("old words", 1)).ok());
  EXPECT_TRUE(offered(id));
  exec(db(), "DELETE FROM ocr_versions");  // an unrecorded version counts as 0
  EXPECT_TRUE(offered(id));
  auto stored = store().ocr(id);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->engine_version, 0u);

  // Puts a retry row in place first; without it the count of 0 after the save would prove nothing.
  ASSERT_TRUE(store().defer_ocr(id).ok());
  ASSERT_TRUE(store().save_ocr(id, result("new words")).ok());
  EXPECT_FALSE(offered(id));
  EXPECT_EQ(count("ocr_retries"), 0);  // a success ends the retry schedule
  stored = store().ocr(id);
  EXPECT_EQ(**stored, result("new words"));
}

TEST_F(OcrTest, SaveOnDeletedOrTextRecordFailsAndStoresNothing) {
  const auto id = add_image(1);
  const std::string title = record_text(id);
  exec(db(), "UPDATE items SET deleted_at=1");
  auto saved = store().save_ocr(id, result("late"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.message(), "图片已不存在");
  EXPECT_EQ(count("item_ocr"), 0);
  EXPECT_EQ(count("ocr_versions"), 0);
  EXPECT_EQ(record_text(id), title);

  const auto text = text_item("not an image");
  ASSERT_TRUE(store().capture(text).ok());
  EXPECT_EQ(store().save_ocr(text.id, result("x")).message(), "图片已不存在");
  EXPECT_EQ(store().save_ocr("missing", result("x")).message(), "图片已不存在");
}

TEST_F(OcrTest, OcrOfDeletedRecordIsNone) {
  const auto id = add_image(1);
  ASSERT_TRUE(store().save_ocr(id, result("kept")).ok());
  exec(db(), "UPDATE items SET deleted_at=1");
  auto stored = store().ocr(id);
  ASSERT_TRUE(stored.ok());
  // A deleted record answers success with no value, not an error, while its recognised text stays
  // in the table.
  EXPECT_FALSE(stored->has_value());
  EXPECT_EQ(count("item_ocr"), 1);
}

struct TitleCase {
  const char* name;
  std::string recognised;
  std::optional<std::string> title;  // none: the record keeps its text
};

class OcrTitleTest : public OcrTest, public ::testing::WithParamInterface<TitleCase> {};

TEST_P(OcrTitleTest, TitleCollapsesWhiteSpaceAndKeepsSixtyScalars) {
  const auto id = add_image(1);
  const std::string before = record_text(id);
  ASSERT_TRUE(store().save_ocr(id, result(GetParam().recognised)).ok());
  EXPECT_EQ(record_text(id), GetParam().title.value_or(before));
  EXPECT_EQ(text_scalar(db(), "SELECT text FROM item_ocr"), GetParam().recognised);
}

std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

INSTANTIATE_TEST_SUITE_P(Titles, OcrTitleTest,
                         ::testing::Values(TitleCase{"Runs", "  one \t\t two\n\r\nthree\u3000\u00a0four  ",
                                                     "one two three four"},
                                           TitleCase{"SeventyAscii", repeat("abcdefghij", 7), repeat("abcdefghij", 6)},
                                           TitleCase{"SeventyMultiByte", repeat("图", 70), repeat("图", 60)},
                                           TitleCase{"OnlyBlanks", " \n\t \u2028 ", std::nullopt},
                                           TitleCase{"ZeroWidthIsNotBlank", "a\u200bb", "a\u200bb"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OcrTitle, CollapsesWhiteSpaceAndKeepsSixtyCharacters) {
  EXPECT_EQ(clipboard_store::ocr_title("a   b\nc"), "a b c");
  EXPECT_EQ(clipboard_store::ocr_title("  \t lead and trail \u3000 "), "lead and trail");
  EXPECT_EQ(clipboard_store::ocr_title(""), "");
  EXPECT_EQ(clipboard_store::ocr_title(" \n "), "");
  // 70 characters after joining: cut to 60 characters, not bytes.
  std::string words;
  for (int i = 0; i < 35; ++i) words += "字\n\n";  // "字 字 … 字": 69 characters
  words += "尾";
  const std::string title = clipboard_store::ocr_title(words);
  EXPECT_EQ(clipboard_core::count_code_points(title), 60u);
  // substr counts bytes: each 字 takes three and each space one, so eight bytes hold two of both.
  EXPECT_EQ(title.substr(0, 8), "字 字 ");
  // The input has 62 characters and the cut falls right after the space, which stays: the
  // shortened title is not trimmed again.
  EXPECT_EQ(clipboard_store::ocr_title(std::string(59, 'x') + " yz"), std::string(59, 'x') + " ");
}

}  // namespace
}  // namespace clipboard_store::testing
