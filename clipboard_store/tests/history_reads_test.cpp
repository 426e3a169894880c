// The history reads: filters, search, paging and its cursor, one record in full, formats,
// image bytes and the two facets.
#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

using clipboard_core::ClipboardItem;
using clipboard_core::HistoryCursor;
using clipboard_core::HistoryPage;
using clipboard_core::HistoryQuery;
using clipboard_core::OcrText;

// Captures records at chosen times, reads them back through the store's history calls and compares
// ids, totals and contents. The add helpers set the clock and return the new id, page runs a
// query, and ids reduces the result to something comparable. Lists come newest first, so the
// offsets given to the helpers decide each expected order. Rows that captures alone would not
// produce, such as an edit record or a second name for one source, are written with direct SQL.
class HistoryReadsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
  }

  // Captures a text record at `at` (ms after kStart) and returns its id.
  std::string add(const std::string& text, std::int64_t at = 0, const std::string& source = "Editor",
                  const std::string& device = "desk") {
    // The clock must be set before the item is built, because the item takes its capture time from
    // it.
    clock_.set(kStart + at);
    const auto item = ClipboardItem::from_text(text, source, "id." + source, device, clock_);
    EXPECT_TRUE(store().capture(item).ok());
    return item.id;
  }
  // The seed selects the picture. Building an item from the same seed again gives the same bytes,
  // which the image byte test relies on.
  std::string add_image(int seed, std::int64_t at = 0) {
    clock_.set(kStart + at);
    const auto item = image_item(seed);
    EXPECT_TRUE(store().capture(item).ok());
    return item.id;
  }

  // A failed query is recorded and yields an empty page, so the checks that follow still run and
  // fail on their own terms.
  HistoryPage page(HistoryQuery query) {
    auto result = store().query(query);
    EXPECT_TRUE(result.ok()) << result.message();
    return result ? std::move(result.value()) : HistoryPage{};
  }
  static HistoryQuery search(const std::string& text, const std::string& filter = "all") {
    HistoryQuery query;
    query.text = text;
    query.filter = filter;
    return query;
  }
  static std::vector<std::string> ids(const HistoryPage& page) {
    std::vector<std::string> out;
    for (const auto& item : page.items) out.push_back(item.id);
    return out;
  }
};

TEST_F(HistoryReadsTest, PagesOfSixtyContinueAfterTheCursorWithTheSameTotal) {
  std::vector<std::string> newest_first;
  // Item i is captured i milliseconds after the start and put at the front, so the vector ends up
  // in listing order.
  for (int i = 0; i < 61; ++i) newest_first.insert(newest_first.begin(), add("item " + std::to_string(i), i));

  const HistoryPage first = page(HistoryQuery{});
  ASSERT_EQ(first.items.size(), 60u);
  EXPECT_EQ(first.total, 61u);
  EXPECT_EQ(ids(first), std::vector<std::string>(newest_first.begin(), newest_first.begin() + 60));
  ASSERT_TRUE(first.next_cursor.has_value());
  // The cursor names the last row listed, index 59, not the first one left out. The next page
  // therefore starts strictly after it, and only the 61st record remains.
  EXPECT_EQ(*first.next_cursor, (HistoryCursor{first.items[59].captured_at, first.items[59].id}));

  HistoryQuery next;
  next.before = first.next_cursor;
  const HistoryPage second = page(next);
  EXPECT_EQ(ids(second), std::vector<std::string>{newest_first.back()});
  EXPECT_FALSE(second.next_cursor.has_value());
  // The total covers every match regardless of the cursor: still 61 on a page that lists one.
  EXPECT_EQ(second.total, 61u);
}

TEST_F(HistoryReadsTest, PageSizeIsClampedToOneAndAHundred) {
  // One row more than the largest page, so even a page of 100 leaves something behind and must
  // carry a cursor.
  for (int i = 0; i < 101; ++i) add("row " + std::to_string(i), i);
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t listed;
  };
  // No limit gives the default of 60, 0 is raised to 1 and 250 is lowered to 100.
  for (const Case& c : {Case{std::nullopt, 60}, Case{0, 1}, Case{1, 1}, Case{100, 100}, Case{250, 100}}) {
    HistoryQuery query;
    query.limit = c.limit;
    const HistoryPage result = page(query);
    EXPECT_EQ(result.items.size(), c.listed) << (c.limit ? std::to_string(*c.limit) : "none");
    EXPECT_EQ(result.total, 101u);
    EXPECT_TRUE(result.next_cursor.has_value());
  }
}

TEST_F(HistoryReadsTest, EqualTimesAreListedByIdDescendingAndTheCursorSplitsThem) {
  const std::string a = add("first", 5);
  const std::string b = add("second", 5);
  const std::string older = add("older", 1);
  const std::string high = std::max(a, b);
  const std::string low = std::min(a, b);

  HistoryQuery query;
  // Pages of one force a break between the two records with equal times. A cursor holding the time
  // alone would either skip the second or repeat the first; the id settles it.
  query.limit = 1;
  HistoryPage result = page(query);
  EXPECT_EQ(ids(result), std::vector<std::string>{high});
  query.before = result.next_cursor;
  result = page(query);
  EXPECT_EQ(ids(result), std::vector<std::string>{low});
  query.before = result.next_cursor;
  result = page(query);
  EXPECT_EQ(ids(result), std::vector<std::string>{older});
  // This page is full at its limit of one and still has no cursor, so a cursor means that more
  // rows follow, not that the page was filled.
  EXPECT_FALSE(result.next_cursor.has_value());
}

TEST_F(HistoryReadsTest, FiltersListTheirRecordsAndRefuseUnknownOnesFirst) {
  const std::string plain = add("plain text", 1);
  const std::string link = add("https://example.com/a", 2);
  const std::string image = add_image(7, 3);
  const std::string saved = add("saved text", 4);
  ASSERT_TRUE(store().favorite(saved, true).ok());
  auto group = store().create_group("Work", {plain, image});
  ASSERT_TRUE(group.ok()) << group.message();
  const std::string deleted_member = add("gone member", 5);
  // Linked first and deleted afterwards, so the group filter has a member it must leave out of
  // both the list and the total.
  ASSERT_TRUE(store().set_item_groups(deleted_member, {group->id}).ok());
  ASSERT_TRUE(store().delete_item(deleted_member).ok());

  struct Case {
    std::string filter;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"all", {saved, image, link, plain}}, {"saved", {saved}}, {"image", {image}}, {"link", {link}},
      {group->id, {image, plain}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const HistoryPage result = page(search("", c.filter));
    EXPECT_EQ(ids(result), c.listed);
    EXPECT_EQ(result.total, c.listed.size());
  }

  auto gone = store().create_group("Gone", {});
  ASSERT_TRUE(gone.ok());
  ASSERT_TRUE(store().delete_group(gone->id).ok());
  // None of these is trimmed or guessed at: "saved " with its trailing space is unknown, and so is
  // the id of a deleted group. The search text of 2000 characters is also too long, so getting the
  // filter message shows that the filter is checked first.
  for (const std::string& filter : {std::string("text"), std::string("saved "), gone->id}) {
    auto refused = store().query(search(std::string(2000, 'x'), filter));
    ASSERT_FALSE(refused.ok()) << filter;
    EXPECT_EQ(refused.message(), "Unknown filter");
  }
}

TEST_F(HistoryReadsTest, SearchTextIsLimitedBeforeTrimming) {
  add("anything");
  // 1025 spaces would trim to nothing, yet they are refused because the length is measured on the
  // raw text. With 1024 spaces the search passes, becomes empty and lists the one record.
  auto refused = store().query(search(std::string(1025, ' ')));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Search is too long");
  EXPECT_EQ(page(search(std::string(1024, ' '))).total, 1u);
  EXPECT_EQ(page(search(std::string(1024, 'q'))).total, 0u);
}

TEST_F(HistoryReadsTest, SearchMatchesLiteralSubstringsInTextSourceDeviceAndRecognisedText) {
  // The offsets 1 to 11 fix the order in which records appear when several match.
  const std::string percent = add("a 50% discount", 1);
  const std::string five_hundred = add("costs 500", 2);
  const std::string axb = add("axb", 3);
  const std::string upper = add("ABC DEF", 4);
  const std::string accented = add("café", 5);
  const std::string backslash = add("C:\\temp\\x", 6);
  const std::string quoted = add("say \"hi\" now", 7);
  const std::string by_source = add("untitled", 8, "Terminal");
  const std::string by_device = add("nothing here", 9, "Editor", "laptop-7");
  const std::string image = add_image(3, 10);
  const std::string old_engine = add_image(4, 11);
  // The two results carry engine versions 2 and 0, so the search can be shown to ignore the
  // version.
  ASSERT_TRUE(store().save_ocr(image, OcrText{2, "invoice number 4711", "en", kStart}).ok());
  ASSERT_TRUE(store().save_ocr(old_engine, OcrText{0, "receipt 9 drinks", "en", kStart}).ok());
  // Once recognised the title changes; put back a title that does not hold the text.
  exec(db(), "UPDATE items SET text='picture' WHERE id IN ('" + image + "','" + old_engine + "')");

  struct Case {
    std::string text;
    std::vector<std::string> found;
  };
  // Percent, underscore, backslash and quotes stand for themselves: "a_b" would find "axb" if the
  // underscore were a wildcard. Trimming also removes the ideographic space U+3000. "50" finds
  // both "costs 500" and "a 50% discount", newest first, while "b" finds the image only through
  // the word "number" in its recognised text.
  const Case cases[] = {
      {"50%", {percent}},
      {"50", {five_hundred, percent}},
      {"a_b", {}},
      {"axb", {axb}},
      {"abc", {upper}},
      {"  abc\u3000", {upper}},
      {"b", {image, upper, axb}},  // one character: the short-text path
      {"CA", {accented}},          // ASCII letters in either case
      {"CAFÉ", {}},                // other letters only as they are
      {"é", {accented}},
      {"\\temp\\", {backslash}},
      {"\\", {backslash}},
      {"\"hi\"", {quoted}},
      {"\"", {quoted}},
      {"termin", {by_source}},
      {"laptop-7", {by_device}},
      {"4711", {image}},         // recognised text only
      {"drinks", {old_engine}},  // any engine version is searched
      {"9 d", {old_engine}},
      {"%", {percent}},
      {"_", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const HistoryPage result = page(search(c.text));
    EXPECT_EQ(ids(result), c.found);
    EXPECT_EQ(result.total, c.found.size());
  }
}

TEST_F(HistoryReadsTest, ListedTextIsCutToTwoHundredFortyCharacters) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "字";
  add(text);
  const HistoryPage result = page(HistoryQuery{});
  ASSERT_EQ(result.items.size(), 1u);
  // Each character takes three bytes in UTF-8, so 240 characters are 720 bytes. Cutting by bytes
  // would give a shorter text and could split a character.
  EXPECT_EQ(result.items[0].text, text.substr(0, 240 * 3));
  auto full = store().get(result.items[0].id);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->text, text);
}

TEST_F(HistoryReadsTest, GetReadsTheFullRecordWithCurrentRecognitionAndEditState) {
  const std::string current = add_image(1, 1);
  const std::string outdated = add_image(2, 2);
  // Version 2 is returned as current. The result saved with version 0 stays stored but is reported
  // as no recognition at all.
  const OcrText result{2, "hello", "en", kStart + 5};
  ASSERT_TRUE(store().save_ocr(current, result).ok());
  ASSERT_TRUE(store().save_ocr(outdated, OcrText{0, "old engine", "en", kStart}).ok());

  auto item = store().get(current);
  ASSERT_TRUE(item.ok()) << item.message();
  EXPECT_EQ(item->ocr, result);
  EXPECT_EQ(item->original_text, std::nullopt);
  ASSERT_TRUE(item->image.has_value());
  EXPECT_EQ(item->image->width, 640u);
  auto old = store().get(outdated);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->ocr, std::nullopt);

  const std::string text = add("draft", 3);
  // Written directly so that the edit time is null and the undo limit lies far in the past. Both
  // must come back untouched, and null must read as absent rather than zero.
  exec(db(),
       "INSERT INTO item_edits(item_id,original_text,edited_at,undo_text,undo_edited_at,"
       "undo_until) VALUES('" +
           text + "','first',NULL,NULL,NULL,5)");
  auto edited = store().get(text);
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(edited->original_text, "first");
  EXPECT_EQ(edited->edited_at, std::nullopt);
  EXPECT_EQ(edited->edit_undo_until, 5);  // as stored, although long past

  ASSERT_TRUE(store().delete_item(text).ok());
  // A deleted record and an id that never existed are indistinguishable to the caller.
  for (const std::string& id : {text, std::string("no-such-id")}) {
    auto missing = store().get(id);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.message(), "Record no longer exists");
  }
}

TEST_F(HistoryReadsTest, FormatsAndImageBytesOfLiveRecordsOnly) {
  auto rich = ClipboardItem::with_formats(text_item("rich"), {{"text/plain", {'r'}}, {"text/html", {'<', 'b', '>'}}});
  ASSERT_TRUE(store().capture(rich).ok());
  auto formats = store().formats(rich.id);
  ASSERT_TRUE(formats.ok());
  EXPECT_EQ(*formats, rich.formats);

  const std::string image = add_image(9, 1);
  auto png = store().image_bytes(image, false);
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(*png, image_item(9).image_payload->png);
  auto thumbnail = store().image_bytes(image, true);
  ASSERT_TRUE(thumbnail.ok());
  EXPECT_EQ(*thumbnail, image_item(9).image_payload->thumbnail);

  ASSERT_TRUE(store().delete_item(rich.id).ok());
  ASSERT_TRUE(store().delete_item(image).ok());
  // Formats of a deleted record are an empty success, while image bytes of one are an error, so
  // callers have to handle the two differently.
  formats = store().formats(rich.id);
  ASSERT_TRUE(formats.ok());
  EXPECT_TRUE(formats->empty());
  // Covers a deleted image, a live record that holds no image and an unknown id; all three give
  // the same message.
  for (const std::string& id : {image, add("plain text", 2), std::string("missing")}) {
    auto refused = store().image_bytes(id, false);
    ASSERT_FALSE(refused.ok()) << id;
    EXPECT_EQ(refused.message(), "图片已不存在，请刷新历史");
  }
}

TEST_F(HistoryReadsTest, FacetsCountLiveRecordsMostFirst) {
  add("one", 1, "Editor", "desk");
  add("two", 2, "Browser", "desk");
  add("three", 3, "Editor", "laptop");
  // If this deleted record were counted, "tablet" would appear and Browser would tie with Editor
  // at two.
  ASSERT_TRUE(store().delete_item(add("four", 4, "Browser", "tablet")).ok());
  // Two names stored for one source id: the greatest is shown.
  exec(db(), "UPDATE items SET source='Editor Pro' WHERE text='three'");

  // The argument names the current device: it sets the flag on "laptop" and does not filter the
  // list.
  auto devices = store().devices("laptop");
  ASSERT_TRUE(devices.ok());
  EXPECT_EQ(*devices, (std::vector<clipboard_core::SourceDevice>{{"desk", 2, false}, {"laptop", 1, true}}));
  auto sources = store().sources();
  ASSERT_TRUE(sources.ok());
  // Grouping goes by source id, so the renamed record still counts towards "id.Editor", which
  // keeps its two records under one name.
  EXPECT_EQ(*sources,
            (std::vector<clipboard_core::SourceApp>{{"id.Editor", "Editor Pro", 2}, {"id.Browser", "Browser", 1}}));
}

}  // namespace
}  // namespace clipboard_store::testing
