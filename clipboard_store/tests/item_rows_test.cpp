// Mapping stored rows to records: format names, image facts, type errors and broken text.
#include <string>

#include "clipboard_store/item_rows.hpp"
#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

// Captures records through the store and then calls the row-reading functions directly on the same
// database. Several tests alter the stored rows with SQL in between, to reach states a normal
// capture would not leave. A row that cannot be mapped has to fail with a telling message, except
// for broken text, which is repaired.
class ItemRowsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
  }
};

TEST_F(ItemRowsTest, FormatNamesKeepTheirJoinedOrderAndImageFactsFollowTheAsset) {
  auto item = clipboard_core::ClipboardItem::with_formats(
      text_item("formatted"), {{"HTML Format", {1}}, {"Rich Text Format", {2}}, {"public.utf8", {3}}});
  ASSERT_TRUE(store().capture(item).ok());
  auto read = read_live_item(db(), item.id);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read->rich_formats, (std::vector<std::string>{"HTML Format", "Rich Text Format", "public.utf8"}));
  EXPECT_FALSE(read->image.has_value());
  EXPECT_EQ(read->text, "formatted");
  EXPECT_EQ(read->captured_at, item.captured_at);
  // The record carries only the names of its formats; their bytes have to be fetched separately
  // with read_formats.
  EXPECT_TRUE(read->formats.empty());

  const auto image = image_item(5);
  ASSERT_TRUE(store().capture(image).ok());
  auto picture = read_live_item(db(), image.id);
  ASSERT_TRUE(picture.ok());
  ASSERT_TRUE(picture->image.has_value());
  EXPECT_EQ(*picture->image, (clipboard_core::ImageInfo{640, 480, 5}));
  EXPECT_TRUE(picture->rich_formats.empty());
  EXPECT_FALSE(picture->image_payload.has_value());

  auto formats = read_formats(db(), item.id);
  ASSERT_TRUE(formats.ok());
  EXPECT_EQ(formats->size(), 3u);
  EXPECT_EQ(formats->at("Rich Text Format"), clipboard_core::Bytes{2});
}

TEST_F(ItemRowsTest, DeletedOrMissingRecordGivesTheNoRowError) {
  const auto item = text_item("gone");
  ASSERT_TRUE(store().capture(item).ok());
  // Needs no condition, since the record just captured is the only one.
  exec(db(), "UPDATE items SET deleted_at=1");
  EXPECT_EQ(read_live_item(db(), item.id).message(), sql::kNoRowsMessage);
  EXPECT_EQ(read_live_item(db(), "nothing").message(), sql::kNoRowsMessage);
}

TEST_F(ItemRowsTest, WrongColumnTypesAndOutOfRangeValuesFailTheRow) {
  const auto item = image_item(6);
  ASSERT_TRUE(store().capture(item).ok());
  // 4294967296 is 2^32, one more than an unsigned 32-bit value can hold. It must be refused,
  // because a plain narrowing would turn it into 0.
  exec(db(), "UPDATE item_assets SET width=4294967296");
  auto wide = read_live_item(db(), item.id);
  ASSERT_FALSE(wide.ok());
  EXPECT_NE(wide.message().find("out of range"), std::string::npos) << wide.message();

  // The width is made valid again first, so the second failure can only come from the text stored
  // as a time.
  exec(db(), "UPDATE item_assets SET width=1; UPDATE items SET captured_at='yesterday'");
  auto typed = read_live_item(db(), item.id);
  ASSERT_FALSE(typed.ok());
  EXPECT_NE(typed.message().find("captured_at"), std::string::npos) << typed.message();
}

TEST_F(ItemRowsTest, IllFormedStoredTextIsRepairedOnRead) {
  const auto item = text_item("fine");
  ASSERT_TRUE(store().capture(item).ok());
  // The cast relabels the bytes without checking them. 6f 6b is "ok", ff can never occur in UTF-8
  // and 21 is "!", so only the middle byte becomes U+FFFD, written EF BF BD.
  exec(db(), "UPDATE items SET text=CAST(x'6f6bff21' AS TEXT)");
  auto read = read_live_item(db(), item.id);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read->text, "ok\xEF\xBF\xBD!");
}

TEST_F(ItemRowsTest, UuidStringIsLowerCaseVersionFour) {
  const std::string id = uuid_string();
  ASSERT_EQ(id.size(), 36u);
  // Index 14 holds the version digit and index 19 the variant digit, whose top two bits are 10 and
  // which is therefore 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(uuid_string(), id);
}

}  // namespace
}  // namespace clipboard_store::testing
