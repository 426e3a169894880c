// New records: kind, fingerprint, identity and times; formats; group names; defaults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "clipboard_core/random.hpp"
#include "clipboard_core/records.hpp"

namespace clipboard_core {
namespace {

// The clock stands still unless a test advances it, so record times can be compared with exact
// numbers.
class ItemConstruction : public ::testing::Test {
 protected:
  ManualClock clock{1700000000123};

  ClipboardItem text_item(std::string text) {
    return ClipboardItem::from_text(std::move(text), "Firefox", "firefox", "desk", clock);
  }
};

TEST_F(ItemConstruction, KindFollowsTheLinkRule) {
  struct Case {
    std::string text;
    const char* kind;
  };
  // U+00A0, U+3000, U+2028 and U+0085 are white space and make the text plain. U+200B and U+FEFF
  // look blank but lack that property, so they leave a link a link.
  const Case cases[] = {
      {"http://", "link"},
      {"https://", "link"},
      {"https://example.com/a?b=c#d", "link"},
      {"https://example.com/a b", "text"},
      {"https://example.com\n", "text"},
      {"HTTPS://example.com", "text"},
      {"Http://example.com", "text"},
      {" https://example.com", "text"},
      {"http://x\u00A0", "text"},
      {"http://x\u3000", "text"},
      {"http://x\u2028", "text"},
      {"http://x\u0085", "text"},
      {"http://x\u180E", "link"},  // not White_Space since Unicode 6.3
      {"http://x\u200B", "link"},
      {"http://x\uFEFF", "link"},
      {"ftp://example.com", "text"},
      {"http:/example.com", "text"},
      {"http", "text"},
      {"https://例子.测试/路径", "link"},
      {"", "text"},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, since all cases share one expectation.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_item(c.text).kind, c.kind);
  }
}

TEST_F(ItemConstruction, TextRecordTakesItsFieldsAsGiven) {
  const ClipboardItem item = text_item("abc");
  // A fixed value rather than a recomputed one, so a change in how fingerprints are derived fails
  // here.
  EXPECT_EQ(item.fingerprint, "f592f161d95d5098016a1c56579d8ad00ed3a667bc64fee07d4a2116040e715c");
  EXPECT_EQ(item.kind, "text");
  EXPECT_EQ(item.text, "abc");
  EXPECT_EQ(item.source, "Firefox");
  EXPECT_EQ(item.source_id, "firefox");
  EXPECT_EQ(item.device, "desk");
  EXPECT_EQ(item.captured_at, 1700000000123);
  EXPECT_EQ(item.created_at, 1700000000123);
  EXPECT_TRUE(is_uuid_text(item.id)) << item.id;
  // In the 8-4-4-4-12 layout index 14 is the first digit of the third group, which holds the UUID
  // version; 4 means random.
  EXPECT_EQ(item.id[14], '4');
  EXPECT_FALSE(item.favorite);
  EXPECT_TRUE(item.rich_formats.empty());
  EXPECT_FALSE(item.image || item.ocr || item.original_text || item.edited_at || item.edit_undo_until);
  EXPECT_TRUE(item.formats.empty());
  EXPECT_FALSE(item.image_payload);
}

TEST_F(ItemConstruction, SameTextGivesSameFingerprintAndNewIdentity) {
  const ClipboardItem first = text_item("同一段文字");
  // Moves only the time, so the fingerprint must stay equal while the times differ by exactly 5.
  clock.advance(5);
  const ClipboardItem second = text_item("同一段文字");
  EXPECT_EQ(first.fingerprint, second.fingerprint);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(second.captured_at, second.created_at);
  EXPECT_EQ(second.captured_at, first.captured_at + 5);
  // One trailing space is enough for another fingerprint, so text is not trimmed before hashing.
  EXPECT_NE(text_item("abc ").fingerprint, text_item("abc").fingerprint);
}

TEST_F(ItemConstruction, ImageRecordIsTitledBySizeAndCarriesThePayload) {
  ImagePayload payload;
  // A made-up fingerprint, unrelated to the bytes, shows that the record copies it from the
  // payload instead of computing it.
  payload.fingerprint = std::string(64, 'e');
  payload.png = {0x89, 'P', 'N', 'G'};
  payload.thumbnail = {1, 2};
  // Matches the four bytes in png and comes back as the third member of ImageInfo.
  payload.byte_length = 4;
  payload.width = 1920;
  payload.height = 1080;

  // The payload is passed as an lvalue because the expectations below still compare against it.
  const ClipboardItem item = ClipboardItem::from_image(payload, "GIMP", "gimp", "desk", clock);
  EXPECT_EQ(item.text, "图片 · 1920 × 1080");
  EXPECT_EQ(item.kind, "image");
  EXPECT_EQ(item.fingerprint, payload.fingerprint);
  ASSERT_TRUE(item.image);
  EXPECT_EQ(*item.image, (ImageInfo{1920, 1080, 4}));
  ASSERT_TRUE(item.image_payload);
  EXPECT_EQ(*item.image_payload, payload);
  EXPECT_EQ(item.source_id, "gimp");
  EXPECT_EQ(item.captured_at, 1700000000123);
  EXPECT_TRUE(is_uuid_text(item.id));
}

TEST_F(ItemConstruction, FormatsReplaceEarlierOnesAndNameThemInByteOrder) {
  // "old" is there to be dropped: a second call replaces the whole set and does not merge.
  ClipboardItem item = ClipboardItem::with_formats(text_item("x"), {{"old", {9}}});
  item = ClipboardItem::with_formats(std::move(item), {{"Rich Text Format", {1}}, {"HTML Format", {2}}});
  EXPECT_EQ(item.rich_formats, (std::vector<std::string>{"HTML Format", "Rich Text Format"}));
  EXPECT_EQ(item.formats.size(), 2u);
  EXPECT_FALSE(item.formats.contains("old"));

  // Byte order: upper case before lower case, multi-byte characters last.
  item = ClipboardItem::with_formats(std::move(item), {{"\u00E9", {}}, {"a", {}}, {"B", {}}});
  // The first bytes are 42, 61 and C3. They must compare as unsigned, because C3 as a signed char
  // is negative and would sort first.
  EXPECT_EQ(item.rich_formats, (std::vector<std::string>{"B", "a", "\u00E9"}));
  // An empty set clears the names too, so the name list does not outlive the formats.
  item = ClipboardItem::with_formats(std::move(item), {});
  EXPECT_TRUE(item.rich_formats.empty());
}

// Names are normalised and trimmed before they are judged, and length is checked before control
// characters: "abcdef\nghijkl" has 13 characters and a newline, and is refused as too long.
TEST(GroupName, RuleAppliesItsChecksInOrder) {
  constexpr char kEmpty[] = "请输入分组名称";
  constexpr char kTooLong[] = "分组名称最多 12 个字";
  constexpr char kControl[] = "分组名称不能包含换行或控制字符";
  constexpr char kTaken[] = "这个名称已经存在，请换一个";
  struct Case {
    std::string input;
    std::string name;     // when accepted
    const char* message;  // when refused
  };
  // The limit of 12 counts characters, not bytes. U+337F expands to four characters, so three of
  // them make 12 and pass while four make 16 and fail. The literal after \x7F is split because the
  // b would otherwise be read as another hex digit.
  const Case cases[] = {
      {"ＡＢＣ", "ABC", nullptr},
      {"  工作  ", "工作", nullptr},
      {"\u3000工作\u3000", "工作", nullptr},
      {"\t工作\n", "工作", nullptr},
      {"a\u0085", "a", nullptr},  // NEL is white space at the ends
      {"\uFB01\u2460", "fi1", nullptr},
      {"\uFF76\uFF9E", "\u30AC", nullptr},  // half-width ka + voiced mark compose
      {"123456789012", "123456789012", nullptr},
      {"\u337F\u337F\u337F", "株式会社株式会社株式会社", nullptr},
      {"全部 1", "全部 1", nullptr},
      {"全部们", "全部们", nullptr},
      {"", "", kEmpty},
      {"      ", "", kEmpty},
      {"\u3000\t\n", "", kEmpty},
      {"1234567890123", "", kTooLong},
      {"abcdef\nghijkl", "", kTooLong},
      {"\u337F\u337F\u337F\u337F", "", kTooLong},  // counted after normalisation
      {"工\t作", "", kControl},
      {"工\n作", "", kControl},
      {"a\x7F"
       "b",
       "", kControl},
      {"a\u0085b", "", kControl},
      {"a\u009Fb", "", kControl},
      {"全部", "", kTaken},
      {" 全部 ", "", kTaken},
      {"收藏", "", kTaken},
      {"图片", "", kTaken},
      {"链接", "", kTaken},
      {"\u3000链接\u3000", "", kTaken},
  };
  ManualClock clock(42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Group> group = Group::create(c.input, clock);
    if (c.message == nullptr) {
      // Stops before the group is dereferenced. A failed ASSERT leaves the whole test, so later
      // cases do not run.
      ASSERT_TRUE(group.ok()) << group.message();
      EXPECT_EQ(group->name, c.name);
      EXPECT_EQ(group->created_at, 42);
      // Guards the substr below, which skips the six characters of "group-" and would throw on a
      // shorter id.
      ASSERT_TRUE(group->id.starts_with("group-"));
      EXPECT_TRUE(is_uuid_text(group->id.substr(6))) << group->id;
    } else {
      ASSERT_FALSE(group.ok());
      EXPECT_EQ(group.message(), c.message);
    }
  }
}

// Creation accepts the same name twice; the two groups are told apart by id alone.
TEST(GroupName, EachGroupGetsItsOwnIdentity) { EXPECT_NE(Group::create("工作")->id, Group::create("工作")->id); }

TEST(Defaults, SettingsAndQueryDefaults) {
  EXPECT_EQ(default_shortcut(), "Super+Shift+V");
  EXPECT_EQ(all_filter(), "all");
  // These values also apply when a stored settings row leaves out its optional keys.
  const Settings settings = Settings::defaults();
  EXPECT_FALSE(settings.auto_receive_clipboard);
  EXPECT_FALSE(settings.paused);
  EXPECT_TRUE(settings.excluded_apps.empty());
  EXPECT_EQ(settings.shortcut, "Super+Shift+V");
  EXPECT_EQ(settings.retention_days, 30u);
}

}  // namespace
}  // namespace clipboard_core
