// The JSON form of the records: exact written text, and the strict readers' rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "clipboard_core/records.hpp"
#include "clipboard_core/utf8.hpp"

namespace clipboard_core {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// A read that should succeed (`error` null) or fail with a message containing `error`.
template <class T>
void expect_read(const Result<T>& read, const char* error) {
  // The message is built only if the expectation fails, so a successful read is not asked for one.
  if (error == nullptr) {
    EXPECT_TRUE(read.ok()) << read.message();
  } else {
    // Inside a helper, a failed ASSERT returns from the helper only, so the caller's loop goes on
    // to the next case.
    ASSERT_FALSE(read.ok());
    EXPECT_THAT(read.message(), HasSubstr(error));
  }
}

// Must match the literal fingerprint in both JSON texts below.
constexpr char kFingerprint[] = "f592f161d95d5098016a1c56579d8ad00ed3a667bc64fee07d4a2116040e715c";

// The base record for the tests. The two times differ so that a reader or writer that swaps them
// is caught.
ClipboardItem minimal_item() {
  ClipboardItem item;
  item.id = "6f1c2a4e-9b7d-4c3e-8a21-5d0e7f9b1c2d";
  item.text = "abc";
  item.kind = "text";
  item.source = "Terminal";
  item.source_id = "org.gnome.Terminal";
  item.device = "desk";
  item.captured_at = 1700000000123;
  item.created_at = 1690000000000;
  item.fingerprint = kFingerprint;
  return item;
}

// Compared character by character, so key order and the explicit null for each empty optional are
// part of the expected form. It also serves as the input that the reader cases modify.
const std::string kMinimalItemJson =
    R"({"id":"6f1c2a4e-9b7d-4c3e-8a21-5d0e7f9b1c2d","text":"abc","kind":"text","source":"Terminal",)"
    R"("sourceId":"org.gnome.Terminal","device":"desk","capturedAt":1700000000123,"createdAt":1690000000000,)"
    R"("favorite":false,"fingerprint":"f592f161d95d5098016a1c56579d8ad00ed3a667bc64fee07d4a2116040e715c",)"
    R"("image":null,"richFormats":[],"ocr":null,"originalText":null,"editedAt":null,"editUndoUntil":null})";

// Fills every member that is written to JSON. The in-memory formats and payload stay empty,
// because a read could not restore them and the equality check would fail.
ClipboardItem full_item() {
  ClipboardItem item = minimal_item();
  item.kind = "sticker";  // unknown kinds are kept as stored
  item.favorite = true;
  // 4294967296 is 2^32, so a byte length squeezed into 32 bits would come back as 0.
  item.image = ImageInfo{1920, 1080, 4294967296};
  item.rich_formats = {"HTML Format", "Rich Text Format"};
  // The negative time shows that recognizedAt is signed.
  item.ocr = OcrText{2, "识别", "zh-Hans", -5};
  item.original_text = "before";
  item.edited_at = 1700000000500;
  item.edit_undo_until = 1700000010500;
  return item;
}

const std::string kFullItemJson =
    R"({"id":"6f1c2a4e-9b7d-4c3e-8a21-5d0e7f9b1c2d","text":"abc","kind":"sticker","source":"Terminal",)"
    R"("sourceId":"org.gnome.Terminal","device":"desk","capturedAt":1700000000123,"createdAt":1690000000000,)"
    R"("favorite":true,"fingerprint":"f592f161d95d5098016a1c56579d8ad00ed3a667bc64fee07d4a2116040e715c",)"
    R"("image":{"width":1920,"height":1080,"byteLength":4294967296},"richFormats":["HTML Format","Rich Text Format"],)"
    R"("ocr":{"engineVersion":2,"text":"识别","language":"zh-Hans","recognizedAt":-5},"originalText":"before",)"
    R"("editedAt":1700000000500,"editUndoUntil":1700000010500})";

TEST(ItemJson, MinimalItemIsWrittenExactly) { EXPECT_EQ(write_json(minimal_item()), kMinimalItemJson); }

// Writing and reading are each held against the fixed text. A plain round trip would miss a wrong
// key name used by both sides.
TEST(ItemJson, FullItemIsWrittenExactlyAndReadsBack) {
  EXPECT_EQ(write_json(full_item()), kFullItemJson);
  Result<ClipboardItem> read = parse_json<ClipboardItem>(kFullItemJson);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, full_item());
}

TEST(ItemJson, InMemoryMembersAreNeitherWrittenNorRead) {
  ClipboardItem item = minimal_item();
  // Set directly and not through with_formats, so rich_formats stays empty and the expected JSON
  // still says "richFormats":[].
  item.formats = {{"HTML Format", {1, 2}}};
  item.image_payload = ImagePayload{kFingerprint, {1}, {2}, 1, 1, 1};
  EXPECT_EQ(write_json(item), kMinimalItemJson);
  Result<ClipboardItem> read = parse_json<ClipboardItem>(kMinimalItemJson);
  ASSERT_TRUE(read.ok()) << read.message();
  // A stored record comes back without formats or image bytes, so these have to be supplied some
  // other way.
  EXPECT_TRUE(read->formats.empty());
  EXPECT_FALSE(read->image_payload.has_value());
}

// The JSON library's dump throws on ill-formed UTF-8 by default, so the writer has to deal with
// such text itself.
TEST(ItemJson, IllFormedTextNeverBreaksTheWriter) {
  ClipboardItem item = minimal_item();
  // The literal is split because "\xFFb" would be read as one escape with three hex digits.
  item.text =
      "a\xFF"
      "b";
  // C0 cannot start any well-formed sequence.
  item.source = "\xC0";
  // These three bytes would encode the surrogate U+D800, which UTF-8 forbids.
  item.original_text = "\xED\xA0\x80";
  std::string text;
  ASSERT_NO_THROW(text = write_json(item));
  EXPECT_TRUE(is_valid_utf8(text));
  Result<ClipboardItem> read = parse_json<ClipboardItem>(text);
  ASSERT_TRUE(read.ok()) << read.message();
  // The single bad byte becomes one U+FFFD and its neighbours survive.
  EXPECT_EQ(read->text,
            "a\uFFFD"
            "b");
}

// Reads `text` as an item, after replacing `key` in the minimal item by `replacement` (an empty
// replacement removes the key).
Result<ClipboardItem> read_item_with(const std::string& key, const std::optional<std::string>& replacement) {
  // The parsed object keeps its keys sorted by name, so the text dumped below is not in written
  // order and the reader must not depend on that order.
  json value = json::parse(kMinimalItemJson);
  if (replacement) {
    // The replacement is itself JSON text, so a string value needs its own quotes. Indexing adds a
    // key that is not there yet, which is how "extra" gets in.
    value[key] = json::parse(*replacement);
  } else {
    value.erase(key);
  }
  return parse_json<ClipboardItem>(value.dump());
}

// Changes one key per case, so an error can be traced to that key.
TEST(ItemJson, ReaderAppliesEachFieldRule) {
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> value;  // none: key removed
    const char* error;                 // null: reads
  };
  // Absent and null are separate cases. image, ocr and editedAt accept both, richFormats may be
  // absent but not null, and favorite must be present with a real value. Errors carry the full
  // path, such as "image.width" for a nested key and "richFormats[0]" for an element.
  const Case cases[] = {
      {"richFormats absent reads empty", "richFormats", std::nullopt, nullptr},
      {"richFormats null fails", "richFormats", "null", "\"richFormats\""},
      {"richFormats of numbers fails", "richFormats", "[1]", "\"richFormats[0]\""},
      {"favorite absent fails", "favorite", std::nullopt, R"(Missing key "favorite")"},
      {"favorite null fails", "favorite", "null", "\"favorite\""},
      {"id absent fails", "id", std::nullopt, R"(Missing key "id")"},
      {"image absent reads none", "image", std::nullopt, nullptr},
      {"ocr absent reads none", "ocr", std::nullopt, nullptr},
      {"editedAt absent reads none", "editedAt", std::nullopt, nullptr},
      {"any kind is accepted", "kind", R"("whatever")", nullptr},
      {"kind null fails", "kind", "null", "\"kind\""},
      {"capturedAt as text fails", "capturedAt", R"("1700000000123")", "\"capturedAt\""},
      {"capturedAt fraction fails", "capturedAt", "1.5", "\"capturedAt\""},
      {"image width negative fails", "image", R"({"width":-1,"height":1,"byteLength":1})", "\"image.width\""},
      {"image without byteLength fails", "image", R"({"width":1,"height":1})", "\"image.byteLength\""},
      {"image as array fails", "image", "[1,1,1]", "\"image\""},
      {"ocr without engineVersion reads 0", "ocr", R"({"text":"t","language":"en","recognizedAt":1})", nullptr},
      {"ocr engineVersion null fails", "ocr", R"({"engineVersion":null,"text":"t","language":"en","recognizedAt":1})",
       "\"ocr.engineVersion\""},
      {"unknown key with an object is ignored", "extra", R"({"nested":{"a":[1,{"b":null}]}})", nullptr},
  };
  for (const Case& c : cases) {
    // Uses the case name, because several cases share a key and the same expected error.
    SCOPED_TRACE(c.name);
    expect_read(read_item_with(c.key, c.value), c.error);
  }
}

TEST(ItemJson, AbsentOptionalsAndDefaultsReadAsNone) {
  // Leaves the optional keys out altogether, where the minimal item writes them as null; both
  // forms must read the same.
  Result<ClipboardItem> read = parse_json<ClipboardItem>(
      R"({"id":"i","text":"t","kind":"text","source":"s","sourceId":"si","device":"d","capturedAt":1,)"
      R"("createdAt":1,"favorite":false,"fingerprint":"f","ocr":{"text":"x","language":"en","recognizedAt":3}})");
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_FALSE(read->image);
  EXPECT_TRUE(read->rich_formats.empty());
  // Stops before the optional is dereferenced on the next line.
  ASSERT_TRUE(read->ocr);
  // An ocr object written without an engine version reads as version 0, whereas the null in the
  // table above is refused.
  EXPECT_EQ(read->ocr->engine_version, 0u);
  EXPECT_FALSE(read->original_text);
  EXPECT_FALSE(read->edited_at);
  EXPECT_FALSE(read->edit_undo_until);
}

TEST(ItemJson, RepeatedKeyInsideNestedObjectOfStoredTextFails) {
  std::string text = kFullItemJson;
  // 13 is the length of "height":1080 with its quotes. The image object then holds width twice,
  // first 1920 and then 3.
  text.replace(text.find(R"("height":1080)"), 13, R"("height":1080,"width":3)");
  // Repeats have to be caught while the text is parsed, since the finished object keeps one value
  // per key. The repeat sits one level down to show that nested objects are checked as well.
  Result<ClipboardItem> read = parse_json<ClipboardItem>(text);
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read.message(), HasSubstr(R"(Repeated key "width")"));
}

// paused and excludedApps are required, and a missing paused is reported first when both are
// absent. The other keys may be left out but not set to null.
TEST(SettingsJson, StoredRowRules) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // null: reads
  };
  // 4294967296 is one more than 32 bits can hold; it must be refused and not wrapped to 0. Missing
  // and repeated keys are matched by their full message, type errors by the quoted key.
  const Case cases[] = {
      {"empty object names paused", "{}", R"(Missing key "paused")"},
      {"only excludedApps names paused", R"({"excludedApps":[]})", R"(Missing key "paused")"},
      {"only paused names excludedApps", R"({"paused":false})", R"(Missing key "excludedApps")"},
      {"shortcut null fails", R"({"paused":false,"excludedApps":[],"shortcut":null})", "\"shortcut\""},
      {"autoReceiveClipboard null fails", R"({"paused":false,"excludedApps":[],"autoReceiveClipboard":null})",
       "\"autoReceiveClipboard\""},
      {"retentionDays null fails", R"({"paused":false,"excludedApps":[],"retentionDays":null})", "\"retentionDays\""},
      {"retentionDays beyond 32 bits fails", R"({"paused":false,"excludedApps":[],"retentionDays":4294967296})",
       "\"retentionDays\""},
      {"excludedApps of numbers fails", R"({"paused":false,"excludedApps":[1]})", "\"excludedApps[0]\""},
      {"repeated key fails", R"({"paused":false,"excludedApps":[],"paused":true})", R"(Repeated key "paused")"},
      {"not an object fails", "[false,[]]", "JSON object"},
      {"malformed text fails", R"({"paused":false,)", "Malformed JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_read(parse_json<Settings>(c.text), c.error);
  }
}

TEST(SettingsJson, MinimalRowTakesTheDefaults) {
  // The smallest row that reads: the two required keys and nothing else.
  Result<Settings> read = parse_json<Settings>(R"({"paused":false,"excludedApps":[]})");
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_FALSE(read->auto_receive_clipboard);
  EXPECT_FALSE(read->paused);
  EXPECT_TRUE(read->excluded_apps.empty());
  EXPECT_EQ(read->shortcut, "Super+Shift+V");
  EXPECT_EQ(read->retention_days, 30u);
}

// The same repeated key is refused when a stored row is read as text. Here the value is already
// parsed, so the reader has nothing left to detect and takes the last one, true.
TEST(SettingsJson, RepeatedKeyOfACommandArgumentIsAlreadySettled) {
  // The shell's parser keeps the last value; the reader sees one key.
  json argument = json::parse(R"({"paused":false,"excludedApps":[],"paused":true})");
  Result<Settings> read = read_json<Settings>(argument);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_TRUE(read->paused);
}

TEST(SettingsJson, WrittenInDeclaredOrderAndReadBack) {
  // Also fixes the key order, since the whole text is compared.
  EXPECT_EQ(write_json(Settings::defaults()),
            R"({"autoReceiveClipboard":false,"paused":false,"excludedApps":[],"shortcut":"Super+Shift+V",)"
            R"("retentionDays":30})");
  // Every value differs from its default, so a member that the writer or the reader skips shows up
  // as a difference.
  Settings settings{true, true, {"google-chrome", "keepassxc"}, "Alt+Shift+V", 365};
  Result<Settings> read = parse_json<Settings>(write_json(settings));
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, settings);
}

// Unlike settings, a query has no required key, so an empty object is a complete request.
TEST(HistoryQueryJson, EmptyObjectReadsTheDefaults) {
  Result<HistoryQuery> read = read_json<HistoryQuery>(json::object());
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read->text, "");
  EXPECT_EQ(read->filter, "all");
  EXPECT_FALSE(read->source);
  EXPECT_FALSE(read->device);
  EXPECT_FALSE(read->before);
  // An absent limit stays empty; the reader does not fill in a page size.
  EXPECT_FALSE(read->limit);
}

// Null means not given for source, device, before and limit, but is an error for text and filter,
// which have defaults of their own.
TEST(HistoryQueryJson, ArgumentRules) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // null: reads
  };
  // The limit must be written as a whole number. 1e2 equals 100 but parses as floating point, as
  // does 2^64, which no longer fits 64 bits; 2^64-1 is the largest that reads. A cursor is an
  // array of exactly two elements, time and then id, and errors name the element, as in
  // "before[1]".
  const Case cases[] = {
      {"text null fails", R"({"text":null})", "\"text\""},
      {"filter null fails", R"({"filter":null})", "\"filter\""},
      {"source null is no filter", R"({"source":null,"device":null})", nullptr},
      {"limit -1 fails", R"({"limit":-1})", "\"limit\""},
      {"limit 2.5 fails", R"({"limit":2.5})", "\"limit\""},
      {"limit 1e2 fails", R"({"limit":1e2})", "\"limit\""},
      {"limit 2^64 fails", R"({"limit":18446744073709551616})", "\"limit\""},
      {"limit as text fails", R"({"limit":"20"})", "\"limit\""},
      {"limit 2^64-1 reads", R"({"limit":18446744073709551615})", nullptr},
      {"limit null reads none", R"({"limit":null})", nullptr},
      {"before null reads none", R"({"before":null})", nullptr},
      {"before of one element fails", R"({"before":[1]})", "\"before\""},
      {"before of three elements fails", R"({"before":[1,"a","b"]})", "\"before\""},
      {"before with text time fails", R"({"before":["1","a"]})", "\"before[0]\""},
      {"before with numeric id fails", R"({"before":[1,2]})", "\"before[1]\""},
      {"before with fractional time fails", R"({"before":[1.5,"a"]})", "\"before[0]\""},
      {"before as object fails", R"({"before":{"capturedAt":1,"id":"a"}})", "\"before\""},
      {"not an object fails", R"("query")", "JSON object"},
      {"array form is not accepted", R"(["",  "all", null, null, null, null])", "JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through an already parsed value, as command arguments do, so the cases cover type rules
    // and not malformed text.
    expect_read(read_json<HistoryQuery>(json::parse(c.text)), c.error);
  }
}

TEST(HistoryQueryJson, FullQueryReads) {
  // The time is the smallest signed 64-bit number, which would lose its exact value if it passed
  // through floating point or an unsigned type.
  Result<HistoryQuery> read = read_json<HistoryQuery>(json::parse(
      R"({"text":"abc","filter":"group-1","source":"firefox","device":"desk","before":[-9223372036854775808,"id-1"],)"
      R"("limit":50})"));
  ASSERT_TRUE(read.ok()) << read.message();
  // Relies on the members' declared order: text, filter, source, device, before, limit.
  const HistoryQuery expected{"abc", "group-1", "firefox", "desk", HistoryCursor{INT64_MIN, "id-1"}, 50u};
  EXPECT_EQ(*read, expected);
}

// A group has no optional key, so a missing createdAt and a null name both fail.
TEST(GroupJson, WrittenExactlyAndReadStrictly) {
  const Group group{"group-6f1c2a4e-9b7d-4c3e-8a21-5d0e7f9b1c2d", "工作", 1700000000000};
  const std::string text =
      R"({"id":"group-6f1c2a4e-9b7d-4c3e-8a21-5d0e7f9b1c2d","name":"工作","createdAt":1700000000000})";
  EXPECT_EQ(write_json(group), text);
  Result<Group> read = parse_json<Group>(text);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, group);
  EXPECT_THAT(parse_json<Group>(R"({"id":"g","name":"n"})").message(), HasSubstr(R"(Missing key "createdAt")"));
  EXPECT_THAT(parse_json<Group>(R"({"id":"g","name":null,"createdAt":1})").message(), HasSubstr("\"name\""));
  // An empty list is written as [] and not as null.
  EXPECT_EQ(write_json(std::vector<Group>{}), "[]");
}

// The null cursor tells the caller that no page follows; the key itself is still written.
TEST(PageJson, LastPageHasNullCursorOtherPagesEndWithTheirLastItem) {
  HistoryPage last;
  last.items = {minimal_item()};
  last.total = 1;
  EXPECT_EQ(write_json(last), R"({"items":[)" + kMinimalItemJson + R"(],"nextCursor":null,"total":1})");

  HistoryPage more;
  more.items = {minimal_item()};
  // The cursor repeats the time and id of the page's last item, in the two-element form that a
  // query accepts as "before".
  more.next_cursor = HistoryCursor{more.items.back().captured_at, more.items.back().id};
  // 2^64-1 has to appear digit for digit; a signed type would print -1 and a double would round
  // it.
  more.total = 18446744073709551615u;
  EXPECT_EQ(write_json(more), R"({"items":[)" + kMinimalItemJson +
                                  R"(],"nextCursor":[1700000000123,"6f1c2a4e-9b7d-4c3e-8a21-5d0e7f9b1c2d"],)"
                                  R"("total":18446744073709551615})");
  // A page without items still writes all three keys.
  EXPECT_EQ(write_json(HistoryPage{}), R"({"items":[],"nextCursor":null,"total":0})");
}

// These records are tested in one direction only, against fixed text, with list elements kept in
// the order given.
TEST(WrittenOnlyRecords, FacetsStatusAndOcrAreWrittenExactly) {
  EXPECT_EQ(write_json(std::vector<SourceApp>{{"firefox", "Firefox", 3}, {"org.gnome.Terminal", "终端", 1}}),
            R"([{"id":"firefox","name":"Firefox","count":3},{"id":"org.gnome.Terminal","name":"终端","count":1}])");
  EXPECT_EQ(write_json(std::vector<SourceDevice>{{"desk", 7, true}}), R"([{"name":"desk","count":7,"isLocal":true}])");
  EXPECT_EQ(write_json(OcrText{2, "hi", "en", 9}),
            R"({"engineVersion":2,"text":"hi","language":"en","recognizedAt":9})");

  // Filled by position; the fifth member is the last error, empty at first.
  RuntimeStatus status{
      false, "desk", "Linux", "recording", std::nullopt, "Super+Shift+V", "SQLCipher 4 · Secret Service"};
  // An absent error is written as null, so the key stays in the output.
  EXPECT_EQ(write_json(status),
            R"({"paused":false,"device":"desk","platform":"Linux","captureState":"recording","lastError":null,)"
            R"("shortcut":"Super+Shift+V","storageProtection":"SQLCipher 4 · Secret Service"})");
  // Reuses the same record with an error set, to show that the null gives way to the text, written
  // as plain UTF-8.
  status.last_error = "复制速度过快";
  EXPECT_THAT(write_json(status), HasSubstr(R"("lastError":"复制速度过快")"));
}

}  // namespace
}  // namespace clipboard_core
