// Soft deletion and its undo, clearing and its undo, and text edits.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

using clipboard_core::ClipboardItem;

class DeletionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
  }
  // None is the answer for a live record and also for a missing one; the EXPECT_TRUE marks the
  // test as failed in the second case, so the two are not confused.
  std::optional<std::int64_t> deleted_at(const std::string& id) {
    auto row = db().query_row("SELECT deleted_at FROM items WHERE id=?1", id);
    EXPECT_TRUE(row.ok()) << id;
    return row ? *row->optional_int64(0) : std::nullopt;
  }
  // The queue also carries records that are not deletions, such as a restored one, so rows are
  // picked by the flag in the payload and not simply counted.
  std::int64_t deletion_rows() {
    return scalar(db(), "SELECT count(*) FROM shared_outbox WHERE json_extract(payload,'$.deleted')=1");
  }
};

TEST_F(DeletionTest, UndoBringsARecordBackForTenThousandMillisecondsInclusive) {
  struct Case {
    std::int64_t after;
    bool restored;
  };
  for (const Case& c :
       {Case{0, true}, Case{9'000, true}, Case{10'000, true}, Case{10'001, false}, Case{11'000, false}}) {
    SCOPED_TRACE(c.after);
    // Each round goes back to kStart, so the deletion is always stamped there and c.after is the
    // exact age at the undo. The number in the text keeps the rounds from sharing one record.
    clock_.set(kStart);
    const std::string id = add("record " + std::to_string(c.after));
    ASSERT_TRUE(store().delete_item(id).ok());
    EXPECT_EQ(deleted_at(id), kStart);
    clock_.set(kStart + c.after);
    const Status undone = store().undo(id);
    EXPECT_EQ(undone.ok(), c.restored);
    if (!c.restored) {
      EXPECT_EQ(undone.message(), "Undo has expired");
    }
    // A late undo is a refusal without side effects: the record keeps its first deletion time.
    EXPECT_EQ(deleted_at(id), c.restored ? std::nullopt : std::optional<std::int64_t>(kStart));
  }
}

TEST_F(DeletionTest, DeletingTwiceOrAMissingRecordFails) {
  const std::string id = add("once");
  ASSERT_TRUE(store().delete_item(id).ok());
  for (const std::string& target : {id, std::string("no-such-id")}) {
    const Status again = store().delete_item(target);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.message(), "Record no longer exists");
  }
  // An unknown id gets the same answer as an expired one, so a caller cannot tell the two apart by
  // the message.
  const Status never = store().undo("no-such-id");
  EXPECT_EQ(never.message(), "Undo has expired");
}

TEST_F(DeletionTest, WithSyncOnADeletionIsQueuedAndUndoRemovesItEvenWhenDue) {
  enable_sync();
  const std::string early = add("undone early");
  const std::string late = add("undone at the window's end");
  ASSERT_TRUE(store().delete_item(early).ok());
  ASSERT_TRUE(store().delete_item(late).ok());
  EXPECT_EQ(deletion_rows(), 2);
  // A deletion becomes due exactly when its undo time ends, so it normally does not leave while it
  // can still be taken back.
  EXPECT_EQ(scalar(db(), "SELECT min(due) FROM shared_outbox"), kStart + 10'000);

  clock_.set(kStart + 9'000);
  ASSERT_TRUE(store().undo(early).ok());
  EXPECT_EQ(deletion_rows(), 1);
  // At 10,000 ms the deletion row is due; the record comes back, so the row must go too.
  clock_.set(kStart + 10'000);
  ASSERT_TRUE(store().undo(late).ok());
  EXPECT_EQ(deletion_rows(), 0);
}

TEST_F(DeletionTest, UndoKeepsADeletionAlreadySealedForUpload) {
  enable_sync();
  const std::string id = add("sealed");
  ASSERT_TRUE(store().delete_item(id).ok());
  // An envelope marks the row as ready to leave, so undo may no longer withdraw it as it does with
  // an unsealed one.
  exec(db(), "UPDATE shared_outbox SET envelope='sealed'");
  clock_.advance(1'000);
  ASSERT_TRUE(store().undo(id).ok());
  // The rows are written as deleted@base in queue order: the deletion on revision 0 first, then
  // the restored record on revision 1, which the deletion will have produced.
  EXPECT_EQ(deletion_rows(), 1);
  // The deletion still leaves, so the restored record is queued behind it, one revision on.
  EXPECT_EQ(text_scalar(db(),
                        "SELECT group_concat(json_extract(payload,'$.deleted')||'@'||base) "
                        "FROM (SELECT payload,base FROM shared_outbox ORDER BY rowid)"),
            "1@0,0@1");
}

TEST_F(DeletionTest, WithSyncOffNothingIsQueued) {
  const std::string id = add("local only");
  ASSERT_TRUE(store().delete_item(id).ok());
  ASSERT_TRUE(store().undo(id).ok());
  // The undo has just made the record live again, so the clear has something to delete and its
  // silence in both queues means something.
  auto cleared = store().clear_normal();
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(count("shared_outbox"), 0);
  EXPECT_EQ(count("sync_outbox"), 0);
}

TEST_F(DeletionTest, ClearKeepsFavouritesAndGroupsAndItsUndoHasNineThousandNineHundredNinetyNineMs) {
  for (const std::int64_t after : {9'999, 10'000}) {
    SCOPED_TRACE(after);
    open_store();
    // The second pass reuses the same texts. Without emptying the tables they would be folded into
    // the records of the first pass.
    exec(db(), "DELETE FROM items; DELETE FROM groups;");
    clock_.set(kStart);
    const std::vector<std::string> plain = {add("one"), add("two"), add("three")};
    const std::string favourite = add("favourite");
    const std::string grouped = add("grouped");
    ASSERT_TRUE(store().favorite(favourite, true).ok());
    ASSERT_TRUE(store().create_group("Keep", {grouped}).ok());
    const std::string deleted_before = add("deleted before");
    ASSERT_TRUE(store().delete_item(deleted_before).ok());

    // Five milliseconds set the clear's stamp apart from that of the record deleted at kStart, so
    // the checks can tell which of the two deleted a record.
    clock_.set(kStart + 5);
    auto cleared = store().clear_normal();
    ASSERT_TRUE(cleared.ok()) << cleared.message();
    EXPECT_EQ(cleared->cleared_at, kStart + 5);
    std::vector<std::string> ids = cleared->ids;
    // Both lists are sorted because the test demands the right ids but no particular order.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected = plain;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(deleted_at(favourite), std::nullopt);
    EXPECT_EQ(deleted_at(grouped), std::nullopt);

    clock_.set(kStart + 5 + after);
    auto restored = store().undo_clear(cleared->ids, cleared->cleared_at);
    // The limit is exclusive here: 9,999 ms restores and 10,000 ms is refused, whereas undo of a
    // single record still works at 10,000.
    if (after == 9'999) {
      ASSERT_TRUE(restored.ok()) << restored.message();
      EXPECT_EQ(*restored, 3u);
      for (const std::string& id : plain) EXPECT_EQ(deleted_at(id), std::nullopt);
    } else {
      ASSERT_FALSE(restored.ok());
      EXPECT_EQ(restored.message(), "撤销期限已过");
      for (const std::string& id : plain) EXPECT_EQ(deleted_at(id), kStart + 5);
    }
    // In both passes the record deleted before the clear stays deleted with its own time; undoing
    // a clear is not a general restore.
    EXPECT_EQ(deleted_at(deleted_before), kStart);
  }
}

TEST_F(DeletionTest, ClearUndoSkipsRecordsDeletedAgainAndAcceptsAFutureTime) {
  const std::string a = add("a");
  const std::string b = add("b");
  auto cleared = store().clear_normal();
  ASSERT_TRUE(cleared.ok());
  clock_.advance(100);
  // A record removed by a clear can also be brought back alone. Deleted again 100 ms later, b has
  // a deletion time other than cleared_at, so undoing the clear passes it over and counts only a.
  ASSERT_TRUE(store().undo(b).ok());
  clock_.advance(100);
  ASSERT_TRUE(store().delete_item(b).ok());
  auto restored = store().undo_clear(cleared->ids, cleared->cleared_at);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(*restored, 1u);
  EXPECT_EQ(deleted_at(a), std::nullopt);
  EXPECT_TRUE(deleted_at(b).has_value());

  // A clear time ahead of the clock has a negative age and is not treated as expired. An empty
  // list is then a success that restores 0.
  auto future = store().undo_clear({}, clock_.now_ms() + 60'000);
  ASSERT_TRUE(future.ok());
  EXPECT_EQ(*future, 0u);
  // Now minus the lowest 64-bit value does not fit into 64 bits; wrapped round, it would be
  // negative and look like the future. The answer has to be a plain expiry.
  auto ancient = store().undo_clear({a}, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ancient.message(), "撤销期限已过");
}

class EditTest : public DeletionTest {
 protected:
  // expected is the text the caller believes is stored, and the edit is refused when it differs.
  // Undo and restore pass no text, since theirs comes from what the store has kept.
  Result<ClipboardItem> edit(const std::string& id, const std::string& expected, std::optional<std::string> text,
                             const std::string& operation) {
    return store().edit_text(id, expected, text, operation);
  }
};

TEST_F(EditTest, SaveUndoRestoreAndTheirWindows) {
  const std::string id = add("first text");
  const std::string fingerprint = text_item("first text").fingerprint;

  clock_.set(kStart + 100);
  auto saved = edit(id, "first text", "https://example.com/x", "save");
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(saved->text, "https://example.com/x");
  EXPECT_EQ(saved->kind, "link");
  EXPECT_EQ(saved->fingerprint, text_item("https://example.com/x").fingerprint);
  EXPECT_EQ(saved->original_text, "first text");
  EXPECT_EQ(saved->edited_at, kStart + 100);
  EXPECT_EQ(saved->edit_undo_until, kStart + 10'100);
  // An edit does not count as a copy, so the record keeps its capture time.
  EXPECT_EQ(saved->captured_at, kStart);

  // The save at 100 can be undone until 10,100, and this is the last millisecond inside.
  clock_.set(kStart + 10'099);
  auto undone = edit(id, "https://example.com/x", std::nullopt, "undo");
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(undone->text, "first text");
  EXPECT_EQ(undone->kind, "text");
  EXPECT_EQ(undone->fingerprint, fingerprint);
  EXPECT_EQ(undone->edited_at, std::nullopt);  // the original text again
  EXPECT_EQ(undone->edit_undo_until, std::nullopt);
  // An undo uses up its window, so a second one gets the same refusal as a late one.
  auto twice = edit(id, "first text", std::nullopt, "undo");
  EXPECT_EQ(twice.message(), "编辑撤销期限已过");

  auto second = edit(id, "first text", "second text", "save");
  ASSERT_TRUE(second.ok());
  clock_.set(kStart + 30'000);
  auto restored = edit(id, "second text", std::nullopt, "restore");
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(restored->text, "first text");
  EXPECT_EQ(restored->original_text, "first text");
  EXPECT_EQ(restored->edited_at, std::nullopt);
  // Restoring is an edit that can itself be undone, with a window of its own from 30,000 to
  // 40,000.
  EXPECT_EQ(restored->edit_undo_until, kStart + 40'000);
  auto undo_restore = edit(id, "first text", std::nullopt, "undo");
  ASSERT_TRUE(undo_restore.ok());
  EXPECT_EQ(undo_restore->text, "second text");
  // The text differs from the original again, so edited_at returns, carrying the time of this undo
  // and not that of the first save of "second text".
  EXPECT_EQ(undo_restore->edited_at, kStart + 30'000);

  clock_.set(kStart + 50'000);
  auto late = edit(id, "second text", "third", "save");
  ASSERT_TRUE(late.ok());
  // Exactly at the end, 50,000 plus 10,000, the undo is refused; the edit window excludes its last
  // point, unlike the undo of a deletion.
  clock_.set(kStart + 60'000);
  EXPECT_EQ(edit(id, "third", std::nullopt, "undo").message(), "编辑撤销期限已过");
}

TEST_F(EditTest, RefusalsChangeNothing) {
  const std::string id = add("mine");
  const std::string other = add("taken");
  // Deleted on purpose: the last case shows that a soft-deleted record still blocks an edit to the
  // same text.
  ASSERT_TRUE(store().delete_item(other).ok());
  auto rich = ClipboardItem::with_formats(text_item("rich"), {{"text/html", {'<', 'p', '>'}}});
  ASSERT_TRUE(store().capture(rich).ok());
  const auto picture = image_item(1);
  ASSERT_TRUE(store().capture(picture).ok());
  const std::string image = picture.id;
  const std::string deleted = add("deleted");
  ASSERT_TRUE(store().delete_item(deleted).ok());

  // Every case is a combination of arguments with the one message it must give; the records built
  // above supply the ids.
  struct Case {
    std::string id;
    std::string expected;
    std::optional<std::string> text;
    std::string operation;
    std::string message;
  };
  // The limits are tight: 1,048,577 bytes is one above 1 MiB. The string with a zero byte is given
  // its length of 3, or it would end after "a" and be a valid text.
  const Case cases[] = {
      {"missing", "x", "y", "save", "Record no longer exists"},
      {deleted, "deleted", "y", "save", "Record no longer exists"},
      {rich.id, "rich", "y", "save", "仅纯文本记录支持保存编辑"},
      {image, "图片 · 640 × 480", "y", "save", "仅纯文本记录支持保存编辑"},
      {id, "not mine", "y", "save", "记录已更新，请重新打开后编辑"},
      {id, "mine", std::nullopt, "save", "请输入文字"},
      {id, "mine", std::nullopt, "undo", "编辑撤销期限已过"},
      {id, "mine", "y", "rewrite", "未知编辑操作"},
      {id, "mine", "", "save", "文字须为 1 字节至 1 MiB，且不能包含空字符"},
      {id, "mine", std::string("a\0b", 3), "save", "文字须为 1 字节至 1 MiB，且不能包含空字符"},
      {id, "mine", std::string(1'048'577, 'x'), "save", "文字须为 1 字节至 1 MiB，且不能包含空字符"},
      {id, "mine", "taken", "save", "相同内容已在历史记录中，请直接使用已有记录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " / " + c.operation);
    auto refused = edit(c.id, c.expected, c.text, c.operation);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), c.message);
  }
  // The same record took part in most refusals, so its unchanged text and the empty item_edits
  // show that none of them wrote before refusing.
  auto item = store().get(id);
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item->text, "mine");
  EXPECT_EQ(item->original_text, std::nullopt);
  EXPECT_EQ(count("item_edits"), 0);

  // Exactly 1 MiB is still accepted. This comes last because it is the one call here that changes
  // the record.
  auto largest = edit(id, "mine", std::string(1'048'576, 'x'), "save");
  EXPECT_TRUE(largest.ok()) << largest.message();
}

}  // namespace
}  // namespace clipboard_store::testing
