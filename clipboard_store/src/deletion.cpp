// Soft deletion with its undo, clearing the plain history with its undo, and text edits with
// save, undo and restore. Each change is one transaction.
#include <string>

#include "clipboard_store/shared.hpp"
#include "clipboard_store/store.hpp"

namespace clipboard_store {

using clipboard_core::ClipboardItem;
using clipboard_core::fail;

namespace {

// A deletion can be undone this long; so can an edit.
constexpr std::int64_t kUndoWindowMs = 10'000;
// Clearing has its own, one millisecond shorter, window.
constexpr std::int64_t kClearUndoWindowMs = 9'999;
constexpr std::size_t kMaxEditBytes = 1'048'576;

}  // namespace

Status Store::delete_item(std::string_view id) {
  const std::int64_t now = now_ms();
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.error();
  auto deleted = db_.execute("UPDATE items SET deleted_at=?2 WHERE id=?1 AND deleted_at IS NULL", id, now);
  if (!deleted) return deleted.error();
  if (*deleted == 0) return fail("Record no longer exists");
  if (auto queued = shared::record(db_, id, true, "explicit", kUndoWindowMs, now); !queued) {
    return queued;
  }
  return tx->commit();
}

Status Store::undo(std::string_view id) {
  // One time for both steps: a record restored at the very end of its window must also lose
  // its pending deletion, or other devices would still delete it.
  const std::int64_t now = now_ms();
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.error();
  auto restored =
      db_.execute("UPDATE items SET deleted_at=NULL WHERE id=?1 AND deleted_at>=?2", id, now - kUndoWindowMs);
  if (!restored) return restored.error();
  if (*restored == 0) return fail("Undo has expired");
  // The deletion rows of the content that have not left: not sealed, and not yet due. The
  // window is inclusive, so the deletion undone at its last millisecond is due that very
  // millisecond and goes too; an older deletion that was already due stays and is sent.
  auto scope = db_.query_row(
      "SELECT COALESCE((SELECT value FROM sync_state WHERE key='active_owner'),''),'item:'||"
      "fingerprint FROM items WHERE id=?1",
      id);
  if (!scope) return scope.error();
  auto owner = scope->text(0);
  if (!owner) return owner.error();
  auto entity = scope->text(1);
  if (!entity) return entity.error();
  auto dropped = db_.execute(
      "DELETE FROM shared_outbox WHERE owner=?1 AND entity=?2 AND json_extract(payload,'$.deleted')=1 "
      "AND envelope IS NULL AND due>=?3",
      *owner, *entity, now);
  if (!dropped) return dropped.error();
  if (*dropped > 0) {
    if (auto rebased = shared::rebase(db_, *owner, *entity); !rebased) return rebased;
  }
  // A deletion that stays (one already due, such as a deleted group's) would delete the record
  // here again once answered, and on every device: the restored record follows it at once.
  if (!owner->empty()) {
    auto latest = shared::cached(db_, *owner, entity->substr(5));
    if (!latest) return latest.error();
    if (*latest && (*latest)->record() != nullptr && (*latest)->record()->deleted) {
      if (auto queued = shared::record(db_, id, false, "", 0, now); !queued) return queued;
    }
  }
  return tx->commit();
}

Result<ClearedRecords> Store::clear_normal() {
  ClearedRecords cleared;
  cleared.cleared_at = now_ms();
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.error();
  auto ids = db_.texts(
      "SELECT id FROM items WHERE deleted_at IS NULL AND favorite=0 AND NOT EXISTS(SELECT 1 FROM "
      "item_groups WHERE item_id=items.id)");
  if (!ids) return ids.error();
  auto updated = db_.execute(
      "UPDATE items SET deleted_at=?1 WHERE deleted_at IS NULL AND favorite=0 AND NOT "
      "EXISTS(SELECT 1 FROM item_groups WHERE item_id=items.id)",
      cleared.cleared_at);
  if (!updated) return updated.error();
  if (auto status = tx->commit(); !status) return status.error();
  cleared.ids = std::move(ids.value());
  return cleared;
}

Result<std::uint64_t> Store::undo_clear(const std::vector<std::string>& ids, std::int64_t cleared_at) {
  // Written without the subtraction now − cleared_at, which could overflow for a time far in
  // the past. A clear time in the future passes.
  const std::int64_t now = now_ms();
  if (cleared_at < now - kClearUndoWindowMs) return fail("撤销期限已过");
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.error();
  // The ids go into a list of the connection's own, and one statement restores them: a
  // statement per id cost four times as much for a large clear. The list is emptied before
  // the commit; a failure rolls it back with everything else.
  if (auto made = db_.exec_batch("CREATE TEMP TABLE IF NOT EXISTS undo_clear_ids(id TEXT PRIMARY KEY);"); !made) {
    return made.error();
  }
  auto insert = db_.prepare("INSERT OR IGNORE INTO temp.undo_clear_ids(id) VALUES(?1)");
  if (!insert) return insert.error();
  for (const std::string& id : ids) {
    if (auto bound = insert->bind_all(id); !bound) return bound.error();
    if (auto done = insert->run(); !done) return done.error();
    if (auto reset = insert->reset(); !reset) return reset.error();
  }
  auto restored =
      db_.execute("UPDATE items SET deleted_at=NULL WHERE deleted_at=?1 AND id IN (SELECT id FROM temp.undo_clear_ids)",
                  cleared_at);
  if (!restored) return restored.error();
  if (auto emptied = db_.exec_batch("DELETE FROM temp.undo_clear_ids;"); !emptied) return emptied.error();
  if (auto status = tx->commit(); !status) return status.error();
  return static_cast<std::uint64_t>(*restored);
}

Result<ClipboardItem> Store::edit_text(std::string_view id, std::string_view expected,
                                       const std::optional<std::string>& text, std::string_view operation) {
  // 1.
  auto item = get(id);
  if (!item) return item.error();
  // 2.
  if (item->kind == "image" || !item->rich_formats.empty()) return fail("仅纯文本记录支持保存编辑");
  // 3.
  if (expected != item->text) return fail("记录已更新，请重新打开后编辑");
  // 4.
  const std::string original = item->original_text.value_or(item->text);
  const std::int64_t now = now_ms();
  // 5.
  std::string new_text;
  if (operation == "save") {
    if (!text) return fail("请输入文字");
    new_text = *text;
  } else if (operation == "undo") {
    auto stmt = db_.query("SELECT undo_text FROM item_edits WHERE item_id=?1 AND undo_until>?2", id, now);
    if (!stmt) return stmt.error();
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return fail("编辑撤销期限已过");
    auto previous = stmt->optional_text(0);
    if (!previous) return previous.error();
    if (!*previous) return fail("编辑撤销期限已过");
    new_text = std::move(**previous);
  } else if (operation == "restore") {
    new_text = original;
  } else {
    return fail("未知编辑操作");
  }
  // 6.
  if (new_text.empty() || new_text.size() > kMaxEditBytes || new_text.find('\0') != std::string::npos) {
    return fail("文字须为 1 字节至 1 MiB，且不能包含空字符");
  }
  // 7.
  const std::optional<std::int64_t> edited_at = new_text != original ? std::optional<std::int64_t>(now) : std::nullopt;
  // 8. Kind and fingerprint by the rules of a new text record.
  const ClipboardItem shape = ClipboardItem::from_text(new_text, "", "", "", clock());
  // 9.
  const std::optional<std::int64_t> undo_until =
      operation == "undo" ? std::nullopt : std::optional<std::int64_t>(now + kUndoWindowMs);
  {
    auto tx = sql::Transaction::begin(db_);
    if (!tx) return tx.error();
    auto recorded = db_.execute(
        "INSERT INTO item_edits(item_id,original_text,edited_at,undo_text,undo_edited_at,"
        "undo_until) VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(item_id) DO UPDATE SET "
        "edited_at=excluded.edited_at,undo_text=excluded.undo_text,"
        "undo_edited_at=excluded.undo_edited_at,undo_until=excluded.undo_until",
        id, original, edited_at, item->text, item->edited_at, undo_until);
    if (!recorded) return recorded.error();
    // Another record, live or soft-deleted, with the new content.
    auto taken =
        db_.query_flag("SELECT EXISTS(SELECT 1 FROM items WHERE fingerprint=?1 AND id<>?2)", shape.fingerprint, id);
    if (!taken) return taken.error();
    if (*taken) return fail("相同内容已在历史记录中，请直接使用已有记录");
    auto updated = db_.execute("UPDATE items SET text=?2,kind=?3,fingerprint=?4 WHERE id=?1", id, new_text, shape.kind,
                               shape.fingerprint);
    if (!updated) return updated.error();
    if (auto status = tx->commit(); !status) return status.error();
  }
  // 10.
  return get(id);
}

}  // namespace clipboard_store
