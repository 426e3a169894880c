// User groups and favourites. Every change is one transaction that also queues, while sync is
// on, the group list and the metadata of each record whose favourite flag or groups changed.
#include <set>
#include <string>

#include "clipboard_core/unicode.hpp"
#include "clipboard_store/shared.hpp"
#include "clipboard_store/store.hpp"

namespace clipboard_store {

using clipboard_core::fail;
using clipboard_core::Group;

namespace {

// Names are unique without regard to letter case in any script.
std::string name_key(std::string_view name) { return clipboard_core::lower_case_full(name); }

// A missing record and a soft-deleted one both give false; a failed query stays an error, so
// callers must test the result before its value.
Result<bool> is_live(sql::Connection& db, std::string_view id) {
  return db.query_flag("SELECT EXISTS(SELECT 1 FROM items WHERE id=?1 AND deleted_at IS NULL)", id);
}

// Distinct ids in ascending byte order (std::string compares as unsigned bytes).
std::set<std::string> distinct(const std::vector<std::string>& ids) {
  return std::set<std::string>(ids.begin(), ids.end());
}

}  // namespace

// Oldest group first; the id settles equal creation times, so the order is stable between calls.
Result<std::vector<Group>> Store::groups() {
  auto stmt = db_.query("SELECT id,name,created_at FROM groups ORDER BY created_at,id");
  if (!stmt) return stmt.error();
  std::vector<Group> groups;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    auto id = stmt->text(0);
    if (!id) return id.error();
    auto name = stmt->text(1);
    if (!name) return name.error();
    auto created = stmt->int64(2);
    if (!created) return created.error();
    groups.push_back({std::move(id.value()), std::move(name.value()), *created});
  }
  return groups;
}

// The name is checked before the transaction opens. The group and its links succeed together: one
// id that is missing or soft-deleted fails the whole call, and no group remains. An empty id list
// creates an empty group.
Result<Group> Store::create_group(std::string_view name, const std::vector<std::string>& item_ids) {
  auto group = Group::create(name, clock());
  if (!group) return group.error();
  const std::int64_t now = now_ms();
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.error();

  // The key, not the displayed name, is compared and stored: "Work" and "WORK" both give "work",
  // so the second is refused.
  const std::string key = name_key(group->name);
  auto taken = db_.query_flag("SELECT EXISTS(SELECT 1 FROM groups WHERE name_key=?1)", key);
  if (!taken) return taken.error();
  if (*taken) return fail("这个名称已经存在，请换一个");
  auto inserted = db_.execute("INSERT INTO groups(id,name,name_key,created_at) VALUES(?1,?2,?3,?4)", group->id,
                              group->name, key, group->created_at);
  if (!inserted) return inserted.error();

  // Going through distinct ids gives a repeated id one link. For {b, a, b} the links are made for
  // a, b, while the metadata below is queued for b, a.
  for (const std::string& item_id : distinct(item_ids)) {
    auto live = is_live(db_, item_id);
    if (!live) return live.error();
    if (!*live) return fail("选中的记录已不存在，请刷新后重试");
    auto linked = db_.execute("INSERT INTO item_groups(item_id,group_id) VALUES(?1,?2)", item_id, group->id);
    if (!linked) return linked.error();
  }
  // Queued after the insert, so the list includes the new group.
  if (auto queued = shared::catalog(db_, now); !queued) return queued.error();
  // In the order given, each record once.
  std::set<std::string> recorded;
  for (const std::string& item_id : item_ids) {
    if (!recorded.insert(item_id).second) continue;
    // Must follow the linking, so that the queued metadata carries the new group.
    if (auto queued = shared::record(db_, item_id, false, "", 0, now); !queued) {
      return queued.error();
    }
  }
  if (auto status = tx->commit(); !status) return status.error();
  return group;
}

// Changes the name only. Links refer to the group by id, so no record's metadata changes and just
// the group list is queued.
Status Store::rename_group(std::string_view id, std::string_view name) {
  auto normalised = clipboard_core::normalize_group_name(name);
  if (!normalised) return normalised.error();
  const std::int64_t now = now_ms();
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.error();
  const std::string key = name_key(*normalised);
  // Its own name in another letter case is no clash.
  auto taken = db_.query_flag("SELECT EXISTS(SELECT 1 FROM groups WHERE name_key=?1 AND id<>?2)", key, id);
  if (!taken) return taken.error();
  if (*taken) return fail("这个名称已经存在，请换一个");
  // Name and key change together; a stale key would keep the old name reserved and leave the new
  // one open to duplicates.
  auto renamed = db_.execute("UPDATE groups SET name=?2,name_key=?3 WHERE id=?1", id, *normalised, key);
  if (!renamed) return renamed.error();
  // A missing group is noticed only here, after the clash test, so a missing id with a name in use
  // reports the name.
  if (*renamed == 0) return fail("分组已不存在");
  if (auto queued = shared::catalog(db_, now); !queued) return queued;
  return tx->commit();
}

// Removes the group but none of its records. Members are collected first, then the group is
// deleted, and only then is the metadata of each member queued, so that it reflects the state
// without the group.
Status Store::delete_group(std::string_view id) {
  const std::int64_t now = now_ms();
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.error();
  // Every linked record counts, a soft-deleted one too.
  struct Member {
    std::string id;
    bool deleted;
  };
  std::vector<Member> members;
  {
    auto stmt = db_.query(
        "SELECT m.item_id,i.deleted_at IS NOT NULL FROM item_groups m JOIN items i ON "
        "i.id=m.item_id WHERE m.group_id=?1",
        id);
    if (!stmt) return stmt.error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return row.error();
      if (!*row) break;
      // The id is read as stored, without text repair, because it is used below to look the record
      // up again.
      auto member = stmt->raw_text(0);
      if (!member) return member.error();
      auto deleted = stmt->int64(1);
      if (!deleted) return deleted.error();
      members.push_back({std::move(member.value()), *deleted != 0});
    }
  }
  auto removed = db_.execute("DELETE FROM groups WHERE id=?1", id);
  if (!removed) return removed.error();
  if (*removed == 0) return fail("分组已不存在");
  if (auto queued = shared::catalog(db_, now); !queued) return queued;
  // A deleted member is queued with no delay, unlike the 10 s of delete_item. Its deletion is
  // therefore due at once, and a later undo usually cannot withdraw it but has to queue a live
  // record after it.
  for (const Member& member : members) {
    // A soft-deleted member keeps its replicated state deleted; recording it as live would
    // demand its content for upload, which a deleted record no longer offers.
    auto queued = member.deleted ? shared::record(db_, member.id, true, "explicit", 0, now)
                                 : shared::record(db_, member.id, false, "", 0, now);
    if (!queued) return queued;
  }
  return tx->commit();
}

// A live record without groups gives an empty list; a missing or soft-deleted one is an error.
Result<std::vector<std::string>> Store::item_group_ids(std::string_view id) {
  auto live = is_live(db_, id);
  if (!live) return live.error();
  if (!*live) return fail("记录已不存在");
  return db_.texts("SELECT group_id FROM item_groups WHERE item_id=?1 ORDER BY group_id", id);
}

// Replaces the whole set rather than adding to it: a record in a and b given {b, c, c} ends in b
// and c, and an empty list takes it out of every group.
Status Store::set_item_groups(std::string_view id, const std::vector<std::string>& group_ids) {
  const std::int64_t now = now_ms();
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.error();
  auto live = is_live(db_, id);
  if (!live) return live.error();
  if (!*live) return fail("记录已不存在");
  const std::set<std::string> wanted = distinct(group_ids);
  // Every group is checked before the old links are cleared, so an unknown id gets its own message
  // instead of a failed insert.
  for (const std::string& group_id : wanted) {
    auto known = db_.query_flag("SELECT EXISTS(SELECT 1 FROM groups WHERE id=?1)", group_id);
    if (!known) return known.error();
    if (!*known) return fail("分组已不存在，请刷新后重试");
  }
  auto cleared = db_.execute("DELETE FROM item_groups WHERE item_id=?1", id);
  if (!cleared) return cleared.error();
  for (const std::string& group_id : wanted) {
    auto linked = db_.execute("INSERT INTO item_groups(item_id,group_id) VALUES(?1,?2)", id, group_id);
    if (!linked) return linked.error();
  }
  // Queued once, after the final links are in place, even if the set turns out the same as before.
  if (auto queued = shared::record(db_, id, false, "", 0, now); !queued) return queued;
  return tx->commit();
}

Status Store::favorite(std::string_view id, bool value) {
  const std::int64_t now = now_ms();
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return tx.error();
  // SQLite counts matched rows, not altered ones, so setting a flag to the value it already has
  // succeeds and queues the metadata again. Zero means the record is missing or soft-deleted.
  auto updated = execute_kept("UPDATE items SET favorite=?2 WHERE id=?1 AND deleted_at IS NULL", id, value);
  if (!updated) return updated.error();
  if (*updated == 0) return fail("Record no longer exists");
  if (auto queued = shared::record(db_, id, false, "", 0, now); !queued) return queued;
  return tx->commit();
}

}  // namespace clipboard_store
