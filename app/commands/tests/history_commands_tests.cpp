// The history and group commands against a real store. Built once the store has the
// operations they call.
#include <gtest/gtest.h>

#include "clipboard_core/random.hpp"
#include "command_test_support.hpp"
#include "commands/rules.hpp"
#include "quill_nest_app/events.hpp"

namespace {

using commands_test::Backend;
using nlohmann::json;
using quill_nest_app::Inner;

// The total since the Backend was built, not since the last look, so expected numbers grow through
// a test.
[[maybe_unused]] std::size_t history_events(const Backend& b) {
  return b.app.count(quill_nest_app::events::kHistoryChanged);
}

// Passes the token on exactly as the receipt gave it; the undo command needs neither the count nor
// the expiry time.
json undo_clear(const json& receipt) { return json{{"token", receipt["token"]}}; }

// One Backend carries the held clear through all the steps, so their order matters: each answer
// depends on what the earlier calls left behind.
TEST(ClearHistory, ReceiptAndUndoFollowTheStateTable) {
  Backend b;
  const std::string a = b.add_text("first");
  const std::string c = b.add_text("second");

  // Nothing held yet.
  EXPECT_EQ(b.call("undo_clear_history", {{"token", "none"}}).text(), commands::kUndoExpired);

  // The test drives this clock, so the expiry time can be compared exactly, not within a
  // tolerance.
  const std::int64_t cleared_at = b.clock.now_ms();
  const auto raw = b.call("clear_history");
  // Parsed for the values only. A parsed object no longer shows the order of the keys, so the raw
  // text is compared as well.
  const json first = json::parse(raw.text());
  // Compact, keys in this order.
  EXPECT_EQ(raw.text(), "{\"token\":\"" + first["token"].get<std::string>() +
                            "\",\"count\":2,\"expiresAt\":" + std::to_string(cleared_at + 10'000) + "}");
  EXPECT_EQ(first["count"], 2);
  EXPECT_EQ(first["expiresAt"], cleared_at + 10'000);
  EXPECT_TRUE(clipboard_core::is_uuid_text(first["token"].get<std::string>()));

  // A second clear with nothing left: count 0, a fresh token that matches nothing, the first
  // record still held.
  const json empty = b.value("clear_history");
  EXPECT_EQ(empty["count"], 0);
  EXPECT_NE(empty["token"], first["token"]);
  // Superseded, not expired: the first clear is still held, so this is a wrong token and not a
  // missing record.
  EXPECT_EQ(b.call("undo_clear_history", undo_clear(empty)).text(), commands::kUndoSuperseded);
  // The clear that removed nothing is expected to count here too, while the refused undos add
  // nothing.
  EXPECT_EQ(history_events(b), 2u);

  // Padded or upper-cased tokens are other tokens.
  const std::string token = first["token"];
  EXPECT_EQ(b.call("undo_clear_history", {{"token", " " + token}}).text(), commands::kUndoSuperseded);

  // Takes off whatever time has already passed, so the undo runs exactly 9,999 ms after the clear,
  // one millisecond before expiresAt.
  b.clock.advance(9'999 - (b.clock.now_ms() - cleared_at));
  // The answer is the number of records brought back.
  EXPECT_EQ(b.value("undo_clear_history", undo_clear(first)), 2);
  // A successful undo uses up the held record, so the same token now meets an empty slot and gets
  // the expired answer.
  EXPECT_EQ(b.call("undo_clear_history", undo_clear(first)).text(), commands::kUndoExpired);
  EXPECT_TRUE(b.call("get_item", {{"id", a}}).kind() == quill_nest_app::Answer::Kind::json);
  EXPECT_TRUE(b.call("get_item", {{"id", c}}).kind() == quill_nest_app::Answer::Kind::json);
}

TEST(ClearHistory, SecondClearSupersedesTheFirstAndTheWindowEndsAtTenSeconds) {
  Backend b;
  b.add_text("one");
  const json first = b.value("clear_history");
  b.add_text("two");
  const json second = b.value("clear_history");
  EXPECT_EQ(b.call("undo_clear_history", undo_clear(first)).text(), commands::kUndoSuperseded);

  // The other side of the limit: 9,999 ms still works in the test above, 10,000 ms does not, so
  // the moment of expiry itself is already too late.
  b.clock.advance(10'000);
  EXPECT_EQ(b.call("undo_clear_history", undo_clear(second)).text(), commands::kUndoExpired);
  // The record stays held (and answers the same) until maintenance drops it.
  EXPECT_TRUE(b.locked([](Inner& inner) { return inner.pending_clear.has_value(); }));
  EXPECT_EQ(b.call("undo_clear_history", undo_clear(second)).text(), commands::kUndoExpired);
}

TEST(ClearHistory, RecordsThatMovedOnAreNotRestored) {
  Backend b;
  const std::string again = b.add_text("copied again");
  b.add_text("stays cleared");
  const json receipt = b.value("clear_history");
  EXPECT_EQ(receipt["count"], 2);
  // The same content copied again goes live with a new time, then is deleted on its own.
  EXPECT_EQ(b.add_text("copied again"), again);
  EXPECT_EQ(b.value("delete_item", {{"id", again}}), nullptr);
  // Two records were cleared but only "stays cleared" is still in the state the clear left it in,
  // so the undo restores 1 and not 2.
  EXPECT_EQ(b.value("undo_clear_history", undo_clear(receipt)), 1);
  EXPECT_EQ(b.call("get_item", {{"id", again}}).text(), commands::kRecordGone);
}

// The store is changed before the page is told. A failed emit therefore changes the answer of
// delete_item and undo_delete but does not roll back their work, which the get_item calls show.
TEST(DeleteItem, FailedEmitAnswersRefreshFailedWhileClearStillAnswersItsReceipt) {
  Backend b;
  const std::string id = b.add_text("to delete");
  b.add_text("to clear");
  b.app.fail_emit(true);
  EXPECT_EQ(b.call("delete_item", {{"id", id}}).text(), quill_nest_app::kRefreshFailed);
  EXPECT_EQ(b.call("get_item", {{"id", id}}).text(), commands::kRecordGone);
  EXPECT_EQ(b.call("undo_delete", {{"id", id}}).text(), quill_nest_app::kRefreshFailed);
  EXPECT_EQ(b.value("get_item", {{"id", id}})["id"], id);
  // Both records are live again because the undo took effect despite its failed answer. The clear
  // must still give its receipt, as the token in it is the only way to undo.
  EXPECT_EQ(b.value("clear_history")["count"], 2);
}

TEST(DeleteItem, StoreFailuresAnswerTheCommandsSentences) {
  Backend b;
  const std::string id = b.add_text("once");
  EXPECT_EQ(b.value("delete_item", {{"id", id}}), nullptr);
  // The record is already deleted, so a second delete counts as a failure and not as a harmless
  // repeat.
  EXPECT_EQ(b.call("delete_item", {{"id", id}}).text(), "删除失败，请重试");
  // Just past ten seconds after the delete, when its undo is no longer accepted.
  b.clock.advance(10'001);
  EXPECT_EQ(b.call("undo_delete", {{"id", id}}).text(), "撤销期限已过或记录已变化");
  // A live record has no delete to undo and gets the same sentence as an expired one.
  EXPECT_EQ(b.call("undo_delete", {{"id", b.add_text("never deleted")}}).text(), "撤销期限已过或记录已变化");
  EXPECT_EQ(b.call("edit_item", {{"id", id}, {"expectedText", "once"}, {"text", "x"}, {"action", "save"}}).text(),
            "Record no longer exists");
}

TEST(HistoryReads, ImagesDevicesAndQueries) {
  Backend b;
  // The local device is listed even when the store holds no records.
  EXPECT_EQ(b.value("list_devices"), json::parse(R"([{"name":"测试电脑","count":0,"isLocal":true}])"));
  const std::string image = b.add_image({1, 2, 3, 4}, {9, 8});
  const std::string text = b.add_text("plain");
  // The flag picks between the two byte lists given to add_image: the second is the thumbnail, the
  // first the full image.
  EXPECT_EQ(b.call("get_image", {{"id", image}, {"thumbnail", true}}).data(), (std::vector<std::uint8_t>{9, 8}));
  EXPECT_EQ(b.call("get_image", {{"id", image}, {"thumbnail", false}}).data(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(b.call("get_image", {{"id", text}, {"thumbnail", false}}).text(), "图片已不存在，请刷新历史");
  // A missing argument is reported by name; only the name is checked, not the rest of the message.
  EXPECT_TRUE(b.call("get_image", {{"id", image}}).text().find("thumbnail") != std::string::npos);
  EXPECT_EQ(b.value("list_devices"), json::parse(R"([{"name":"测试电脑","count":2,"isLocal":true}])"));
  // An unknown filter is an error and does not fall back to an unfiltered query, while the empty
  // query below finds both records.
  EXPECT_EQ(b.call("query_history", {{"query", {{"filter", "no-such-filter"}}}}).text(), "查询失败，请重试");
  EXPECT_EQ(b.value("query_history", {{"query", json::object()}})["total"], 2);
}

TEST(GroupCommands, PassTheStoresMessagesAndTellThePage) {
  Backend b;
  const std::string item = b.add_text("grouped");
  const json group = b.value("create_group", {{"name", "工作"}, {"itemIds", json::array()}});
  EXPECT_EQ(group["name"], "工作");
  EXPECT_EQ(b.app.count(quill_nest_app::events::kGroupsChanged), 1u);

  EXPECT_EQ(b.call("create_group", {{"name", "工作"}, {"itemIds", json::array()}}).text(),
            "这个名称已经存在，请换一个");
  EXPECT_TRUE(b.call("create_group", {{"name", "无列表"}}).text().find("itemIds") != std::string::npos);
  // Neither the duplicate name nor the missing list changed a group, so no further event was sent.
  EXPECT_EQ(b.app.count(quill_nest_app::events::kGroupsChanged), 1u);

  // The list replaces the record's whole membership, so the empty list below takes it out of its
  // group. Creating, setting and emptying make the three events counted afterwards.
  EXPECT_EQ(b.value("set_item_groups", {{"id", item}, {"groupIds", json::array({group["id"]})}}), nullptr);
  EXPECT_EQ(b.value("get_item_groups", {{"id", item}}), json::array({group["id"]}));
  EXPECT_EQ(b.value("set_item_groups", {{"id", item}, {"groupIds", json::array()}}), nullptr);
  EXPECT_EQ(b.app.count(quill_nest_app::events::kGroupsChanged), 3u);
  EXPECT_EQ(b.call("get_item_groups", {{"id", "missing"}}).text(), "记录已不存在");

  b.app.fail_emit(true);
  // Group commands still answer success when the emit fails, unlike delete_item and set_favorite.
  EXPECT_EQ(b.value("rename_group", {{"id", group["id"]}, {"name", "生活"}}), nullptr);
  EXPECT_EQ(b.value("delete_group", {{"id", group["id"]}}), nullptr);
  // The second delete finds nothing, which shows that the first one took effect although its event
  // failed.
  EXPECT_EQ(b.call("delete_group", {{"id", group["id"]}}).text(), "分组已不存在");
}

TEST(GroupCommands, UnreadableGroupsAnswerTheFixedSentence) {
  Backend b;
  b.locked([](Inner& inner) {
    // With the tables gone the read fails inside the store, and the page gets a fixed sentence
    // instead of the database's own message.
    ASSERT_TRUE(inner.store.connection().exec_batch("DROP TABLE item_groups; DROP TABLE groups").ok());
  });
  EXPECT_EQ(b.call("list_groups").text(), "无法读取分组，请重试");
}

TEST(SetFavorite, NeedsItsBooleanAndAnswersRefreshFailed) {
  Backend b;
  const std::string id = b.add_text("fav");
  EXPECT_TRUE(b.call("set_favorite", {{"id", id}}).text().find("value") != std::string::npos);
  EXPECT_EQ(b.value("set_favorite", {{"id", id}, {"value", true}}), nullptr);
  b.app.fail_emit(true);
  EXPECT_EQ(b.call("set_favorite", {{"id", id}, {"value", false}}).text(), quill_nest_app::kRefreshFailed);
  // Emits still fail here, yet the answer is the one for saving: a store failure is answered
  // before the emit can matter.
  EXPECT_EQ(b.call("set_favorite", {{"id", "missing"}, {"value", true}}).text(), "收藏未保存，请重试");
}

}  // namespace
