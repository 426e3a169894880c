// The sync records: their JSON form, their strict readers and the metadata validation rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "clipboard_core/sync_records.hpp"

namespace clipboard_core::sync {
namespace {

// Holds the JSON form of three sync records in place: the capture payload, the capture origin and
// the shared payload, which is either a group catalog or the metadata of one record. Texts go
// through the parse functions, and values go out through write_json and back in, so key order,
// left-out keys and refusal sentences are all covered. The parameterised suites run ReadCase
// tables, one fixture for each record type. Validation is separate from parsing: the ValidateTest
// cases build payloads in code and call validate() on them. Texts are spliced together from shared
// constants, so a change to one constant reaches many cases.
constexpr const char* kItem = R"({"id":"00000000-0000-4000-8000-000000000001","text":"hi","kind":"text","source":"S",)"
                              R"("sourceId":"s","device":"d","capturedAt":5,"createdAt":5,"favorite":false,)"
                              R"("fingerprint":"f"})";
constexpr const char* kUuid = "00000000-0000-4000-8000-00000000000a";

// The fields are spliced in right behind the item, so they must be empty or start with a comma.
// With an empty argument the text has no formats, which the NoFormats case relies on. A key given
// here can also repeat the fixed version or item.
std::string capture_with(const std::string& fields) {
  return std::string("{\"version\":1,\"item\":") + kItem + fields + "}";
}

TEST(CapturePayloadTest, WritesCompactlyAndLeavesOutAFalseHistoryOnly) {
  // The formats arrive as b, a and must be written as a, b, so the writer's order does not depend
  // on the input. A null png is written out as null, unlike a false historyOnly, which is dropped.
  auto read = parse_capture_payload(capture_with(R"(,"formats":{"b":"Yg==","a":"YQ=="},"png":null)"));
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_FALSE(read->history_only);
  const std::string written = write_json(*read);
  EXPECT_EQ(written.find("historyOnly"), std::string::npos);
  // The first 19 characters are the brace, "version":1, the comma and "item". With historyOnly
  // left out, the item follows the version directly.
  EXPECT_EQ(written.substr(0, 19), "{\"version\":1,\"item\"");
  EXPECT_NE(written.find(R"("formats":{"a":"YQ==","b":"Yg=="},"png":null})"), std::string::npos);

  read->history_only = true;
  read->png = "iVBO";
  const std::string marked = write_json(*read);
  // These 32 characters show that a true flag goes between the version and the item: 13 up to the
  // first comma, then 19 for "historyOnly":true and its comma.
  EXPECT_EQ(marked.substr(0, 32), "{\"version\":1,\"historyOnly\":true,");
  auto again = parse_capture_payload(marked);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *read);

  const std::string bytes_text = marked;
  // The span points into bytes_text and owns nothing, so the string has to live until the call
  // returns. The byte overload must give the same record as the text overload.
  auto from_bytes = parse_capture_payload(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes_text.data()), bytes_text.size()));
  ASSERT_TRUE(from_bytes.ok());
  EXPECT_EQ(*from_bytes, *read);
}

// One row for the three read suites. The error is the whole message, compared for equality, not a
// fragment.
struct ReadCase {
  // Becomes the last part of the gtest case name, so it must be unique within its suite and made
  // of letters, digits and underscores.
  const char* name;
  std::string json;
  std::string error;  // empty: reads
};

class CapturePayloadReadTest : public ::testing::TestWithParam<ReadCase> {};

// Runs once for each row. A row with an error also demands that the sentence matches exactly, so
// rewording a reader message breaks the row.
TEST_P(CapturePayloadReadTest, FollowsTheReaderRules) {
  auto read = parse_capture_payload(GetParam().json);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(read.ok()) << read.message();
  } else {
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.message(), GetParam().error);
  }
}

// kItem + 1 skips the item's opening brace, so a new key can be put in front of the item's own
// keys. An unknown key is ignored inside the item but refused at the top level. With both version
// and item missing, version is the one named. A string given in place of the object is reported by
// type alone, so its content does not leak into the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapturePayloadReadTest,
    ::testing::Values(
        ReadCase{"HistoryOnlyFalse", capture_with(R"(,"historyOnly":false,"formats":{})"), ""},
        ReadCase{"NoPngReadsAsNull", capture_with(R"(,"formats":{})"), ""},
        ReadCase{"ExtraKeyInsideItemIgnored",
                 R"({"version":1,"formats":{},"item":{"extra":{"x":1},)" + std::string(kItem + 1) + "}", ""},
        ReadCase{"NoFormats", capture_with(""), "missing field `formats`"},
        ReadCase{"NoItem", R"({"version":1,"formats":{}})", "missing field `item`"},
        ReadCase{"NoVersionNamedFirst", R"({"formats":{}})", "missing field `version`"},
        ReadCase{"ExtraTopLevelKey", capture_with(R"(,"formats":{},"extra":1)"),
                 "unknown field `extra`, expected one of `version`, `historyOnly`, `item`, "
                 "`formats`, `png`"},
        ReadCase{"RepeatedField", capture_with(R"(,"formats":{},"version":1)"), "duplicate field `version`"},
        ReadCase{"NotAnObject", "[1]", "invalid type: sequence, expected struct CapturePayload"},
        ReadCase{"StringInPlaceOfObjectIsNotQuoted", "\"secret\"",
                 "invalid type: string, expected struct CapturePayload"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CapturePayloadTest, WrongFieldTypesAndRepeatedInnerKeysFailNamingTheKey) {
  // The four texts have formats as a list, a format that is not text, a numeric png and a null
  // historyOnly. The last one shows that null is not treated like an absent flag. Here just the
  // failure is checked, not the message.
  for (const std::string& bad : std::vector<std::string>{
           capture_with(R"(,"formats":[])"), capture_with(R"(,"formats":{"a":1})"),
           capture_with(R"(,"formats":{},"png":5)"), capture_with(R"(,"formats":{},"historyOnly":null)")}) {
    auto read = parse_capture_payload(bad);
    EXPECT_FALSE(read.ok()) << bad;
  }
  // The text is written out because capture_with fixes the version at 1. Adding a second version
  // there would test the repeated-field rule instead of the range.
  auto negative = parse_capture_payload(R"({"version":-1,"formats":{},"item":)" + std::string(kItem) + "}");
  ASSERT_FALSE(negative.ok());
  EXPECT_NE(negative.message().find("version"), std::string::npos);

  // A key repeated inside the item is the item reader's error, not a repeated field.
  auto inner = parse_capture_payload(R"({"version":1,"formats":{},"item":{"text":"a",)" + std::string(kItem + 1) + "}");
  // The item now has "text" twice, first "a" and then the "hi" from kItem.
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.message().find("duplicate field"), std::string::npos);
  EXPECT_NE(inner.message().find("text"), std::string::npos);
}

// Serves both as input and as the exact output expected from write_json, so its key order and lack
// of spaces matter. The negative capturedAt is legal.
const std::string kOriginText =
    R"({"version":1,"fingerprint":"ab12","capturedAt":-7,"deviceId":"dev-1","device":"书房",)"
    R"("source":"Editor","sourceId":"editor"})";

// Returns a view into the string without copying it. A temporary string would bind to the
// parameter and leave the span dangling once the full expression ends.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(CaptureOriginTest, WritesEveryKeyInOrderAndReadsTextAndBytesAlike) {
  const CaptureOrigin origin{1, "ab12", -7, "dev-1", "书房", "Editor", "editor"};
  EXPECT_EQ(write_json(origin), kOriginText);
  // The two overloads go through the same checks, so text and bytes cannot drift apart.
  for (const auto& read : {parse_capture_origin(kOriginText), parse_capture_origin(bytes_of(kOriginText))}) {
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(*read, origin);
  }
  // Empty texts and a zero time are legal values, distinct from missing keys, and must survive
  // writing and reading.
  const CaptureOrigin empty_texts{1, "", 0, "", "", "", ""};
  auto again = parse_capture_origin(write_json(empty_texts));
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(*again, empty_texts);
}

TEST(CaptureOriginTest, ReadsPastAnExtraKey) {
  std::string text = kOriginText;
  // Inserting at position 1 puts the new key right behind the opening brace, and its trailing
  // comma joins it to the version.
  text.insert(1, R"("later":{"nested":[1,"x"]},)");
  auto read = parse_capture_origin(text);
  ASSERT_TRUE(read.ok()) << read.message();
  // The extra key is read past and not kept: writing the record again gives the original text. The
  // capture payload is stricter and refuses unknown keys at its top level.
  EXPECT_EQ(write_json(*read), kOriginText);
}

TEST(CaptureOriginTest, EachKeyIsRequired) {
  const auto full = nlohmann::ordered_json::parse(kOriginText);
  for (const auto& [key, unused] : full.items()) {
    // The key is erased from a copy, because erasing from the object being iterated would
    // invalidate the loop.
    nlohmann::ordered_json without = full;
    without.erase(key);
    const std::string text = without.dump();
    // One key at a time is gone, so the message has to name exactly that key, through both
    // overloads.
    for (const auto& read : {parse_capture_origin(text), parse_capture_origin(bytes_of(text))}) {
      ASSERT_FALSE(read.ok()) << key;
      EXPECT_EQ(read.message(), "missing field `" + key + "`");
    }
  }
}

class CaptureOriginReadTest : public ::testing::TestWithParam<ReadCase> {};

// This suite has no success branch: a row with an empty error would fail at the first assertion.
TEST_P(CaptureOriginReadTest, RefusesWhatIsNotAnOrigin) {
  for (const auto& read : {parse_capture_origin(GetParam().json), parse_capture_origin(bytes_of(GetParam().json))}) {
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.message(), GetParam().error);
  }
}

// Replaces the first occurrence only. The searched text must occur in kOriginText: otherwise find
// returns npos and replace throws std::out_of_range. Quotes and colon belong in the search text
// where names overlap, as "device": then does not match inside "deviceId":.
std::string origin_replacing(const std::string& from, const std::string& to) {
  std::string text = kOriginText;
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The first row puts a second deviceId in front of device, so the text holds "dev-1" and then "x"
// under one key. A wrong value inside the object is reported with its key. A text that is not an
// object is reported by its type: a number is quoted in the message, while a string is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureOriginReadTest,
    ::testing::Values(
        ReadCase{"RepeatedDeviceId", origin_replacing(R"("device":)", R"("deviceId":"x","device":)"),
                 "duplicate field `deviceId`"},
        ReadCase{"FractionalCapturedAt", origin_replacing("-7", "1.5"),
                 R"(Key "capturedAt" must be an integer without fraction or exponent)"},
        ReadCase{"CapturedAtAsText", origin_replacing("-7", R"("-7")"), R"(Key "capturedAt" must be an integer)"},
        ReadCase{"NegativeVersion", origin_replacing(R"("version":1)", R"("version":-1)"),
                 R"(Key "version" is out of range)"},
        ReadCase{"NullText", origin_replacing(R"("Editor")", "null"), R"(Key "source" must be text, not null)"},
        ReadCase{"Array", "[]", "invalid type: sequence, expected struct CaptureOrigin"},
        ReadCase{"TextIsNotQuoted", "\"ab12\"", "invalid type: string, expected struct CaptureOrigin"},
        ReadCase{"Number", "3", "invalid type: integer `3`, expected struct CaptureOrigin"}),
    [](const auto& info) { return std::string(info.param.name); });

class SharedPayloadReadTest : public ::testing::TestWithParam<ReadCase> {};

// Covers parsing alone; validate() is not called. That is why the two-digit fingerprint "ab" reads
// here although the validation rules demand 64 digits.
TEST_P(SharedPayloadReadTest, FollowsTheReaderRules) {
  auto read = parse_shared_payload(GetParam().json);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(read.ok()) << read.message();
  } else {
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.message(), GetParam().error);
  }
}

// Holds neither the braces nor the kind, so that rows can put the kind first, last, twice or
// nowhere.
const std::string kRecordFields = R"("version":1,"fingerprint":"ab","favorite":true,"groupIds":[],"deleted":false)";

// A record whose unknown key holds `depth` nested arrays: the record is one level more.
std::string record_nesting(std::size_t depth) {
  // The record's own braces add a level: record_nesting(63) is 1 + 63 = 64 levels deep and reads,
  // record_nesting(64) is 65 deep and is refused.
  return R"({"kind":"record",)" + kRecordFields + R"(,"other":)" + std::string(depth, '[') + std::string(depth, ']') +
         "}";
}

// The kind decides which fields are needed, yet it may come last, so the reader cannot depend on
// key order. An absent reason is fine, while favorite, groupIds and deleted are each required.
// Unknown keys are ignored, but the depth limit still applies to what they hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedPayloadReadTest,
    ::testing::Values(
        ReadCase{"Record", R"({"kind":"record",)" + kRecordFields + R"(,"reason":"x"})", ""},
        ReadCase{"KindLastAndUnknownKeysIgnored", "{" + kRecordFields + R"(,"other":[1,{"a":2}],"kind":"record"})", ""},
        ReadCase{"Catalog", R"({"kind":"groups","version":1,"groups":[]})", ""},
        ReadCase{"NoKind", "{" + kRecordFields + "}", "missing field `kind`"},
        ReadCase{"UnknownKind", R"({"kind":"item","version":1})",
                 "unknown variant `item`, expected `groups` or `record`"},
        ReadCase{"RepeatedKind", R"({"kind":"record","kind":"record",)" + kRecordFields + "}",
                 "duplicate field `kind`"},
        ReadCase{"NoFavorite", R"({"kind":"record","version":1,"fingerprint":"ab","groupIds":[],"deleted":false})",
                 "missing field `favorite`"},
        ReadCase{"NoGroupIds", R"({"kind":"record","version":1,"fingerprint":"ab","favorite":true,"deleted":false})",
                 "missing field `groupIds`"},
        ReadCase{"NoDeleted", R"({"kind":"record","version":1,"fingerprint":"ab","favorite":true,"groupIds":[]})",
                 "missing field `deleted`"},
        ReadCase{"NoGroups", R"({"kind":"groups","version":1})", "missing field `groups`"},
        ReadCase{"KindNotText", R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
        ReadCase{"NotAnObject", "null", "invalid type: null, expected internally tagged enum SharedPayload"},
        ReadCase{"Nested64Levels", record_nesting(63), ""},
        ReadCase{"Nested65Levels", record_nesting(64), "JSON nested deeper than 64 levels"},
        ReadCase{"Nested100000Levels", record_nesting(100'000), "JSON nested deeper than 64 levels"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SharedPayloadTest, RecordWithoutReasonReadsWithAnEmptyReason) {
  auto read = parse_shared_payload(R"({"kind":"record",)" + kRecordFields + "}");
  ASSERT_TRUE(read.ok());
  // Checked before the dereferences below, since a payload may hold a catalog instead of a record.
  ASSERT_TRUE(read->record());
  EXPECT_EQ(read->record()->reason, "");
  EXPECT_TRUE(read->record()->favorite);
}

TEST(SharedPayloadTest, WritesKindFirstAndRoundTrips) {
  // Sets each field to something other than its empty or false value, so a field lost in the round
  // trip would show in the comparison.
  SharedPayload record{SharedPayload::Record{1, std::string(64, 'a'), true, {kUuid}, true, "expired"}};
  EXPECT_EQ(write_json(record), R"({"kind":"record","version":1,"fingerprint":")" + std::string(64, 'a') +
                                    R"(","favorite":true,"groupIds":[")" + kUuid +
                                    R"("],"deleted":true,"reason":"expired"})");
  SharedPayload catalog{SharedPayload::Groups{1, {Group{"group-1", "Work", 7}}}};
  EXPECT_EQ(write_json(catalog),
            R"({"kind":"groups","version":1,"groups":[{"id":"group-1","name":"Work","createdAt":7}]})");
  // Both alternatives are read back, so the written kind must lead the parser to the same one.
  for (const auto& payload : {record, catalog}) {
    auto again = parse_shared_payload(write_json(payload));
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(*again, payload);
  }
}

TEST(SharedPayloadTest, IdentityIsTheEntityKey) {
  // The fingerprint "f00" is too short to pass validate(), so building the identity does not
  // depend on a valid payload. The identity of a catalog contains none of its content.
  const SharedPayload item{SharedPayload::Record{1, "f00", false, {}, false, ""}};
  const SharedPayload groups{SharedPayload::Groups{}};
  EXPECT_EQ(item.identity(), "item:f00");
  EXPECT_EQ(groups.identity(), "groups");
}

// Pairs a payload built in code with the whole sentence that validate() must give for it.
struct ValidateCase {
  const char* name;
  SharedPayload payload;
  std::string error;  // empty: valid
};

// The defaults make a record that passes with kFp as its fingerprint, so a case can break one rule
// and name just the argument that breaks it.
SharedPayload record(std::string fingerprint, std::vector<std::string> groups = {}, std::string reason = "",
                     bool deleted = false, std::uint32_t version = 1) {
  return SharedPayload{
      SharedPayload::Record{version, std::move(fingerprint), false, std::move(groups), deleted, std::move(reason)}};
}
SharedPayload catalog(std::vector<Group> groups, std::uint32_t version = 1) {
  return SharedPayload{SharedPayload::Groups{version, std::move(groups)}};
}
Group group(std::string id, std::string name) { return Group{std::move(id), std::move(name), 1}; }
// Makes n groups with distinct ids and names that pass every catalog rule, so the count alone
// decides. For i = 5 the id ends in 000000000005 and the name is "g5".
std::vector<Group> many_groups(int n) {
  std::vector<Group> groups;
  for (int i = 0; i < n; ++i) {
    // The id takes 36 characters, 32 digits and 4 hyphens, plus the terminating zero. The %012d
    // pads the last part to its 12 digits, and no int needs more than that.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    groups.push_back(group(id, "g" + std::to_string(i)));
  }
  return groups;
}
// Takes the ids from many_groups, so record cases use well-formed, distinct ids and the 257
// entries break the count rule alone.
std::vector<std::string> many_ids(int n) {
  std::vector<std::string> ids;
  for (const Group& g : many_groups(n)) ids.push_back(g.id);
  return ids;
}

// Exactly 64 lower-case hex digits, the length a record's fingerprint must have: the cases with 63
// and 65 digits fail, and so does the upper-case one.
const std::string kFp(64, 'a');
// The same UUID as kUuid behind the group- prefix. The two count as different ids, so a record or
// catalog may hold both.
const std::string kPrefixed = std::string("group-") + kUuid;

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

// Where a payload could break several rules, the expected sentence also fixes which rule is
// checked first.
TEST_P(ValidateTest, GivesTheSentenceOfTheFirstBrokenRule) {
  auto status = GetParam().payload.validate();
  if (GetParam().error.empty()) {
    EXPECT_TRUE(status.ok()) << status.message();
  } else {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), GetParam().error);
  }
}

// The limit is 256 entries for catalogs and for a record's groups. Names must already be trimmed
// and normalised: " Work" and the full-width ＡＢ are refused, not corrected. A name of one blank
// gets the sentence for an empty name instead. Two names clash when they match after lower-casing,
// so Work clashes with wORK, and ΟΔΟΣ with οδος. Ids may be written without hyphens, in braces, as
// a URN or behind group-. A known reason is accepted without deletion, but its spelling is
// case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateTest,
    ::testing::Values(ValidateCase{"EmptyCatalog", catalog({}), ""},
                      ValidateCase{"Catalog256", catalog(many_groups(256)), ""},
                      ValidateCase{"Catalog257", catalog(many_groups(257)), "不支持的分组数据"},
                      ValidateCase{"CatalogVersion2", catalog({}, 2), "不支持的分组数据"},
                      ValidateCase{"CatalogBadId", catalog({group("group-x", "A")}), "无效的分组标识"},
                      ValidateCase{"CatalogPrefixOnly", catalog({group("group-", "A")}), "无效的分组标识"},
                      ValidateCase{"CatalogEmptyName", catalog({group(kUuid, " ")}), "请输入分组名称"},
                      ValidateCase{"CatalogBuiltInName", catalog({group(kUuid, "全部")}), "这个名称已经存在，请换一个"},
                      ValidateCase{"CatalogLeadingBlank", catalog({group(kUuid, " Work")}), "无效或重复的分组"},
                      ValidateCase{"CatalogNotNormalised", catalog({group(kUuid, "ＡＢ")}), "无效或重复的分组"},
                      ValidateCase{"CatalogRepeatedId", catalog({group(kUuid, "A"), group(kUuid, "B")}),
                                   "无效或重复的分组"},
                      ValidateCase{"CatalogNamesDifferInCase",
                                   catalog({group(kUuid, "Work"), group(kPrefixed, "wORK")}), "无效或重复的分组"},
                      ValidateCase{"CatalogFinalSigma", catalog({group(kUuid, "ΟΔΟΣ"), group(kPrefixed, "οδος")}),
                                   "无效或重复的分组"},
                      ValidateCase{"CatalogUuidForms",
                                   catalog({group("00000000000040008000000000000001", "A"),
                                            group("{00000000-0000-4000-8000-000000000002}", "B"),
                                            group("urn:uuid:00000000-0000-4000-8000-000000000003", "C"),
                                            group("group-00000000-0000-4000-8000-00000000000D", "D")}),
                                   ""},
                      ValidateCase{"Record", record(kFp, {kUuid, kPrefixed}), ""},
                      ValidateCase{"RecordVersion2", record(kFp, {}, "", false, 2), "无效的记录元数据"},
                      ValidateCase{"RecordUpperHex", record(std::string(64, 'A')), "无效的记录元数据"},
                      ValidateCase{"Record63Digits", record(std::string(63, 'a')), "无效的记录元数据"},
                      ValidateCase{"Record65Digits", record(std::string(65, 'a')), "无效的记录元数据"},
                      ValidateCase{"Record257Groups", record(kFp, many_ids(257)), "无效的记录元数据"},
                      ValidateCase{"ReasonWithoutDeletion", record(kFp, {}, "explicit"), ""},
                      ValidateCase{"ReasonExpiredDeleted", record(kFp, {}, "expired", true), ""},
                      ValidateCase{"ReasonCapitalised", record(kFp, {}, "Explicit", true), "无效的记录元数据"},
                      ValidateCase{"RecordRepeatedGroup", record(kFp, {kUuid, kUuid}), "重复的分组标识"},
                      ValidateCase{"RecordPrefixOnly", record(kFp, {"group-"}), "无效的分组标识"},
                      ValidateCase{"RecordBadUuid", record(kFp, {"group-0000"}), "无效的分组标识"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clipboard_core::sync
