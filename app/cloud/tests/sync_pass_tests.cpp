// The pure rules of the sync pass: the size limits and the cutting of an upload, the order of a
// pulled batch and its live cursor, the cursor texts and the pasteboard marker.
#include <gtest/gtest.h>

#include "cloud/sync_pass.hpp"
#include "cloud/transport.hpp"

namespace cloud {
namespace {

using nlohmann::json;

// The functions under test take WipingJson, so the plain value goes through its text and is parsed
// again. The parse result is dereferenced unchecked; the list given has to parse.
WipingJson wiping(const json& value) { return *parse_wiping_json(value.dump()); }
std::vector<WipingJson> events(const json& list) {
  std::vector<WipingJson> out;
  for (const auto& e : list) out.push_back(wiping(e));
  return out;
}
// An event without a cursor text reads as "-", which keeps a missing cursor apart from one that is
// present but no number, such as "x".
std::vector<std::string> cursors(const std::vector<WipingJson>& batch) {
  std::vector<std::string> out;
  for (const auto& e : batch) {
    const WipedString* cursor = text_member(e, "cursor");
    out.push_back(cursor ? std::string(cursor->begin(), cursor->end()) : "-");
  }
  return out;
}

// The limit is inclusive: 64 × 1,024 × 1,024 = 67,108,864 bytes pass, and the next byte is refused
// with the sentence shown to the user.
TEST(UploadLimits, PayloadOf64MiBIsSealedAndOneByteMoreIsRefused) {
  EXPECT_TRUE(sync_pass::check_payload_size(67'108'864));
  auto over = sync_pass::check_payload_size(67'108'865);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.message(), "待上传内容超过 64 MiB，请关闭同步后处理");
}

TEST(UploadLimits, PartsAreCutAt524288CharactersUpTo128) {
  struct Case {
    std::size_t length;
    // No value means that the cut is refused; `last` is then not looked at.
    std::optional<std::size_t> parts;
    std::size_t last;
  };
  // The lengths sit on both sides of each edge. 3 × 524,288 − 5 = 1,572,859 fills two parts and
  // leaves 524,283 for the third; one character beyond 128 full parts would need a 129th.
  const Case cases[] = {
      {1, 1, 1},
      {524'288, 1, 524'288},
      {524'289, 2, 1},
      {3 * 524'288 - 5, 3, 524'283},
      {128 * 524'288, 128, 524'288},
      {128 * 524'288 + 1, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::string sealed(c.length, 'x');
    // Distinct ends among equal characters make the joined text differ if the first and last parts
    // change places or an end is lost.
    sealed.front() = 'a';
    sealed.back() = 'z';
    auto parts = sync_pass::cut_parts(sealed);
    if (!c.parts) {
      ASSERT_FALSE(parts) << c.length;
      EXPECT_EQ(parts.message(), "此条内容超过云端单条传输限制，原内容保留在本机");
      continue;
    }
    ASSERT_TRUE(parts) << c.length;
    ASSERT_EQ(parts->size(), *c.parts) << c.length;
    EXPECT_EQ(parts->back().size(), c.last) << c.length;
    std::string joined;
    for (auto part : *parts) joined += part;
    EXPECT_EQ(joined, sealed) << c.length;
  }
}

TEST(BatchOrder, NewestFirstWithBackfillLastAndTheLiveCursorSkipsHistoryOnly) {
  struct Case {
    const char* name;
    json batch;
    std::vector<std::string> order;
    // The highest cursor among events that are neither backfill nor history-only, or 0 if there is
    // none. In the first case 12 is a backfill, so 9 is live.
    std::uint64_t live;
  };
  const Case cases[] = {
      {"plain and backfill",
       json::array(
           {{{"cursor", "5"}}, {{"cursor", "12"}, {"_metadataBackfill", true}}, {{"cursor", "9"}}, {{"cursor", "7"}}}),
       {"9", "7", "5", "12"},
       9},
      {"newest is history-only",
       json::array({{{"cursor", "5"}}, {{"cursor", "9"}, {"historyOnly", true}}, {{"cursor", "7"}}}),
       {"9", "7", "5"},
       7},
      {"only backfill and history-only",
       json::array({{{"cursor", "3"}, {"_metadataBackfill", true}}, {{"cursor", "2"}, {"historyOnly", true}}}),
       {"2", "3"},
       0},
      {"unparsable cursors sort as 0, stably",
       json::array({{{"cursor", "x"}, {"id", "a"}, {"historyOnly", true}},
                    {{"cursor", "4"}},
                    {{"id", "b"}, {"historyOnly", true}}}),
       {"4", "x", "-"},
       4},
      {"empty", json::array(), {}, 0},
  };
  for (const auto& c : cases) {
    auto batch = events(c.batch);
    sync_pass::order_batch(batch);
    EXPECT_EQ(cursors(batch), c.order) << c.name;
    auto live = sync_pass::live_cursor(batch);
    ASSERT_TRUE(live) << c.name;
    EXPECT_EQ(*live, c.live) << c.name;
  }
  // An unreadable cursor on a live event is an error. The "x" in the table passes only because its
  // event is history-only.
  auto bad = events(json::array({{{"cursor", "9x"}}}));
  EXPECT_FALSE(sync_pass::live_cursor(bad));
  // History runs oldest first and compares numbers: as texts, "10" would come before "2".
  auto history = events(json::array({{{"cursor", "9"}}, {{"cursor", "10"}}, {{"cursor", "2"}}}));
  sync_pass::order_history_batch(history);
  EXPECT_EQ(cursors(history), (std::vector<std::string>{"2", "9", "10"}));
}

TEST(PassNumbers, CursorsAreDecimalTextsWithAnOptionalPlus) {
  EXPECT_EQ(*sync_pass::parse_u64("+42"), 42u);
  // The largest 64-bit value is accepted; one more, in the list below, must be refused and not
  // wrap to 0.
  EXPECT_EQ(*sync_pass::parse_u64("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"", "+", "-1", "18446744073709551616", "1 ", "0x1", "++1"})
    EXPECT_FALSE(sync_pass::parse_u64(bad)) << bad;
  EXPECT_EQ(*sync_pass::parse_i64("-7"), -7);
  EXPECT_EQ(*sync_pass::parse_i64("+7"), 7);
  // 9223372036854775808 is 2^63, one above the largest signed value.
  for (const char* bad : {"", "-", "9223372036854775808", "--1", "+-1"}) EXPECT_FALSE(sync_pass::parse_i64(bad)) << bad;
  EXPECT_EQ(sync_pass::event_marker("abc"), R"({"event":"abc","v":1})");
}

}  // namespace
}  // namespace cloud
