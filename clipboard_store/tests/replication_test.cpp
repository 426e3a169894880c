// Metadata replication for the cloud engine: the send order, the conflict rule of a reported
// change, rebuilding the local favourites and groups, the first start of a scope, and the
// backfill of protected content.
#include <map>
#include <string>
#include <vector>

#include "clipboard_core/strict_json.hpp"
#include "clipboard_core/sync_records.hpp"
#include "clipboard_core/unicode.hpp"
#include "clipboard_store/shared.hpp"
#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

using clipboard_core::Group;
using clipboard_core::sync::SharedPayload;

// Left-pads the number with zeros to the 12 digits that end a UUID, so 7 gives
// "group-00000000-0000-4000-8000-000000000007". The fixed width makes text order equal to numeric
// order for non-negative numbers, which queries sorting by group id rely on. A number of more than
// 12 characters would make the unsigned subtraction wrap around.
std::string group_id(int n) {
  std::string digits = std::to_string(n);
  return "group-00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// The reason is derived from the deleted flag: "explicit" for a deletion and empty for a live
// record. Tests that need another reason, such as "expired", fill a Record themselves.
SharedPayload record_of(const std::string& fingerprint, bool favorite, bool deleted,
                        std::vector<std::string> groups = {}) {
  return SharedPayload{
      SharedPayload::Record{1, fingerprint, favorite, std::move(groups), deleted, deleted ? "explicit" : ""}};
}

SharedPayload catalog_of(std::vector<Group> groups) {
  return SharedPayload{SharedPayload::Groups{1, std::move(groups)}};
}

class ReplicationTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
  }

  std::string fingerprint_of(const std::string& id) {
    // Dereferences the result without a check, so the item must exist. Soft-deleted rows are found
    // too, because the query does not filter on deleted_at.
    return *text_scalar(db(), "SELECT fingerprint FROM items WHERE id='" + id + "'");
  }
  // Writes the acknowledged state of an entity directly, without the store's checks. The entity
  // key comes from the payload's own identity, so a row filed under a foreign key has to be
  // inserted by hand. A failed assertion here leaves only this helper; the calling test goes on.
  void cache(const SharedPayload& payload, std::int64_t revision, const std::string& owner = "S",
             const std::string& operation = "op") {
    ASSERT_TRUE(db().execute("INSERT OR REPLACE INTO shared_cache VALUES(?1,?2,?3,?4,?5)", owner, payload.identity(),
                             revision, clipboard_core::write_json(payload), operation)
                    .ok());
  }
  // Puts a waiting change straight into the outbox, so the test chooses its base revision and id
  // instead of letting the store number it. Call order matters: the rows are read back by rowid,
  // and that order decides which change of an entity is the older one. The default due time of 0
  // has already passed on the test clock.
  void pending(const SharedPayload& payload, std::int64_t base, const std::string& id, std::int64_t due = 0,
               const std::string& owner = "S") {
    ASSERT_TRUE(db().execute("INSERT INTO shared_outbox(id,owner,entity,base,payload,due) "
                             "VALUES(?1,?2,?3,?4,?5,?6)",
                             id, owner, payload.identity(), base, clipboard_core::write_json(payload), due)
                    .ok());
  }
  // The name key is the full Unicode lower case of the name. Two names that differ only in case
  // therefore get the same key.
  void add_group(const std::string& id, const std::string& name, std::int64_t created = 1) {
    ASSERT_TRUE(
        db().execute("INSERT INTO groups VALUES(?1,?2,?3,?4)", id, name, clipboard_core::lower_case_full(name), created)
            .ok());
  }
  void link(const std::string& item, const std::string& group) {
    ASSERT_TRUE(db().execute("INSERT INTO item_groups VALUES(?1,?2)", item, group).ok());
  }
  // "favourite|deleted_at|group ids" of the record with that id.
  std::string state_of(const std::string& id) {
    // In SQLite a NULL operand makes a whole || expression NULL, hence the COALESCE around the
    // time and the group list. The inner ORDER BY fixes the order of the joined ids. A live
    // favourite in one group reads "1|-|group-...", an ungrouped record deleted at 500 reads
    // "0|500|".
    return *text_scalar(db(),
                        "SELECT favorite||'|'||COALESCE(deleted_at,'-')||'|'||COALESCE((SELECT "
                        "group_concat(group_id) FROM (SELECT group_id FROM item_groups WHERE "
                        "item_id=items.id ORDER BY group_id)),'') FROM items WHERE id='" +
                            id + "'");
  }
  std::string outbox_ids() {
    // group_concat over no rows yields NULL, so an empty outbox is turned into an empty string.
    return text_scalar(db(),
                       "SELECT group_concat(id) FROM (SELECT id FROM shared_outbox ORDER BY "
                       "rowid)")
        .value_or("");
  }
  // The star removes the layer that carries a query error; the optional left over is empty when
  // the key has no row. Comparing with std::nullopt thus asks whether the key is absent.
  std::optional<std::string> value(const std::string& key) { return *store().sync_value(key); }
  // Applies a reported change in scope "S". By default there is no cursor, no event and no update
  // of the local items; tests that look at item rows afterwards pass true for the flag.
  Status apply(const SharedPayload& payload, std::int64_t revision, const std::string& operation,
               std::optional<std::string_view> cursor = std::nullopt, bool apply = false,
               const std::optional<nlohmann::json>& event = std::nullopt) {
    return store().shared_apply("S", payload, revision, operation, cursor, apply, event);
  }
  // Looks at the next due change without removing it, so two calls in a row give the same id. A
  // store error is recorded as a test failure and then reads like an empty queue.
  std::optional<std::string> next_pending(const std::string& owner = "S") {
    auto next = store().shared_pending(owner);
    EXPECT_TRUE(next.ok()) << next.message();
    if (!next.ok() || !*next) return std::nullopt;
    return (*next)->id;
  }
};

// ---- a change the service reports ----

TEST_F(ReplicationTest, OwnOperationRemovesItAndOlderChangesOfItsEntity) {
  const std::string fp(64, 'a');
  // Acknowledging op-2 also settles op-1, which was queued earlier for the same entity. op-3 was
  // queued later and stays, although its base 2 is below revision 9; a change from another device
  // would have dropped it. The change of the other fingerprint is not touched.
  pending(record_of(fp, true, false), 0, "op-1");
  pending(record_of(fp, false, false), 1, "op-2");
  pending(record_of(std::string(64, 'b'), true, false), 0, "other");
  pending(record_of(fp, true, false), 2, "op-3");
  ASSERT_TRUE(apply(record_of(fp, false, false), 9, "op-2").ok());
  EXPECT_EQ(outbox_ids(), "other,op-3");
  EXPECT_EQ(text_scalar(db(), "SELECT revision||'/'||operation FROM shared_cache"), "9/op-2");
}

TEST_F(ReplicationTest, RemoteChangeDropsOnlyChangesMadeWithoutIt) {
  struct Case {
    std::vector<std::int64_t> bases;
    bool dropped;
  };
  // The reported revision is 7. A base of 6 means the change was made without knowing it, while 7
  // and 8 build on it. One such base is enough to drop the whole chain, as in {8, 6}, since the
  // later changes rest on the earlier ones.
  const Case cases[] = {{{6}, true}, {{7, 8}, false}, {{8, 6}, true}};
  for (const Case& c : cases) {
    exec(db(), "DELETE FROM items; DELETE FROM shared_outbox; DELETE FROM shared_cache");
    const std::string id = add("remote wins");
    const std::string fp = fingerprint_of(id);
    // Nothing here protects the record, so only the conflict rule can bring it back.
    cache(record_of(fp, false, false), 5);
    // The deletion is written directly and has no outbox entry of its own. The record becomes live
    // again when the chain is dropped and stays deleted at 1 when the chain is kept, so the result
    // shows which way the rule went.
    exec(db(), "UPDATE items SET deleted_at=1");
    int n = 0;
    for (std::int64_t base : c.bases) {
      pending(record_of(fp, false, false), base, "p" + std::to_string(n++));
    }
    ASSERT_TRUE(apply(record_of(fp, false, false), 7, "remote", std::nullopt, true).ok());
    EXPECT_EQ(count("shared_outbox"), c.dropped ? 0 : static_cast<std::int64_t>(c.bases.size()));
    EXPECT_EQ(scalar(db(), "SELECT revision FROM shared_cache"), 7);
    EXPECT_EQ(state_of(id), c.dropped ? "0|-|" : "0|1|") << c.bases.size();
  }
}

TEST_F(ReplicationTest, AChainWithAGapFollowsTheRevisionTheServiceAnswers) {
  // A chain an older build left with a gap is refused with the current row; the answer
  // renumbers it so the next pass is taken.
  const std::string fp(64, 'a');
  cache(record_of(fp, false, false), 5);
  pending(record_of(fp, true, false), 7, "p0");
  pending(record_of(fp, false, false), 8, "p1");
  // The operation matches neither waiting id, so nothing is acknowledged. Both bases are at or
  // above the answered revision 5, so nothing is dropped either. The chain is renumbered from 5 in
  // queue order: 7 becomes 5 and 8 becomes 6.
  ASSERT_TRUE(apply(record_of(fp, false, false), 5, "op").ok());
  EXPECT_EQ(text_scalar(db(),
                        "SELECT group_concat(id||'@'||base) FROM (SELECT id,base FROM "
                        "shared_outbox ORDER BY rowid)"),
            "p0@5,p1@6");
}

TEST_F(ReplicationTest, AnOlderRevisionLeavesTheCacheAsItIs) {
  const std::string fp(64, 'a');
  cache(record_of(fp, true, false), 5, "S", "op-5");
  // Revision 3 is below the cached 5, so the call succeeds but leaves revision, operation and
  // payload alone. The equal revision 5 further down does replace the row, which means the
  // comparison refuses strictly older revisions and not repeated ones.
  ASSERT_TRUE(apply(record_of(fp, false, true), 3, "op-3").ok());
  EXPECT_EQ(text_scalar(db(), "SELECT revision||'/'||operation||'/'||payload FROM shared_cache"),
            "5/op-5/" + clipboard_core::write_json(record_of(fp, true, false)));
  ASSERT_TRUE(apply(record_of(fp, false, true), 5, "op-5b").ok());
  EXPECT_EQ(text_scalar(db(), "SELECT revision||'/'||operation FROM shared_cache"), "5/op-5b");
}

TEST_F(ReplicationTest, MetadataCursorOnlyRises) {
  const auto payload = record_of(std::string(64, 'a'), true, false);
  // The values are picked so that text order would give the wrong answer: "12" sorts before "9"
  // and "8" sorts after "12". The cursor moves from 9 to 12 and then ignores 8, so it has to be
  // compared as a number. A call without a cursor leaves it as it is.
  ASSERT_TRUE(store().set_sync_value("metadata-cursor:S", "9").ok());
  ASSERT_TRUE(apply(payload, 1, "o1", "12").ok());
  EXPECT_EQ(value("metadata-cursor:S"), "12");
  ASSERT_TRUE(apply(payload, 2, "o2", "8").ok());
  EXPECT_EQ(value("metadata-cursor:S"), "12");
  ASSERT_TRUE(apply(payload, 3, "o3").ok());
  EXPECT_EQ(value("metadata-cursor:S"), "12");
}

TEST_F(ReplicationTest, AnInvalidChangeWritesNothing) {
  struct Case {
    SharedPayload payload;
    const char* sentence;
  };
  SharedPayload::Groups too_many;
  too_many.groups.resize(257);
  // Each payload breaks one rule: a fingerprint in upper-case hex, a group id that is only the
  // prefix, and a catalog of 257 groups.
  const Case cases[] = {{record_of(std::string(64, 'A'), true, false), "无效的记录元数据"},
                        {record_of(std::string(64, 'a'), true, false, {"group-"}), "无效的分组标识"},
                        {SharedPayload{too_many}, "不支持的分组数据"}};
  // This id equals the operation passed below, so an accepted change would have removed it. The
  // call also carries a cursor and an event, which gives every table checked afterwards a reason
  // to change if validation came after the first write.
  pending(record_of(std::string(64, 'a'), true, false), 0, "mine");
  for (const Case& c : cases) {
    EXPECT_EQ(apply(c.payload, 9, "mine", "5", true, nlohmann::json{{"id", "e"}}).message(), c.sentence);
  }
  EXPECT_EQ(count("shared_cache"), 0);
  EXPECT_EQ(count("sync_state"), 0);
  EXPECT_EQ(outbox_ids(), "mine");
}

TEST_F(ReplicationTest, BackfillMarkerFollowsTheRecord) {
  const std::string fp(64, 'c');
  const std::string key = "metadata-backfill:S:item:" + fp;
  const nlohmann::json event = {{"id", "e7"}, {"cursor", "41"}};
  // nlohmann::json keeps object keys sorted, so the stored text has "cursor" before "id" although
  // the event above is written the other way round.
  const std::string marker = "{\"event\":{\"cursor\":\"41\",\"id\":\"e7\"},\"fingerprint\":\"" + fp + "\"}";
  struct Case {
    const char* name;
    SharedPayload payload;
    std::optional<nlohmann::json> event;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  // The four outcomes are: a live record with an event writes the marker, one without an event
  // keeps the old marker, a deletion removes it even when an event comes along, and a catalog
  // never touches the marker of an item.
  const Case cases[] = {
      {"live record with event", record_of(fp, true, false), event, std::nullopt, marker},
      {"live record without event", record_of(fp, true, false), std::nullopt, "kept", "kept"},
      {"deleted record", record_of(fp, true, true), event, "kept", std::nullopt},
      {"catalog", catalog_of({}), event, "kept", "kept"},
  };
  // The cache is not cleared between the cases, so the revision has to rise each time; otherwise a
  // later case would count as an older change of the same record.
  std::int64_t revision = 0;
  for (const Case& c : cases) {
    exec(db(), "DELETE FROM sync_state");
    if (c.before) {
      ASSERT_TRUE(store().set_sync_value(key, *c.before).ok());
    }
    ASSERT_TRUE(apply(c.payload, ++revision, "o", std::nullopt, false, c.event).ok()) << c.name;
    EXPECT_EQ(value(key), c.after) << c.name;
  }
}

TEST_F(ReplicationTest, AnUnreadableCachedPayloadRollsTheChangeBack) {
  const std::string fp(64, 'd');
  // The cached JSON breaks off after its first key, so reading it fails. The row is inserted by
  // hand because the cache helper can only write a payload that serialises properly.
  exec(db(), "INSERT INTO shared_cache VALUES('S','item:" + fp + "',4,'{\"kind\":','op')");
  pending(record_of(fp, true, false), 2, "waiting");
  ASSERT_TRUE(store().set_sync_value("metadata-cursor:S", "3").ok());
  const std::string expected = clipboard_core::sync::parse_shared_payload(std::string_view("{\"kind\":")).message();
  // Without the failure this change would have raised the cursor from 3 to 10, dropped the waiting
  // change with base 2 and moved the cache from 4 to 9. All three keep their old values, and
  // autocommit shows that no transaction was left open.
  EXPECT_EQ(apply(record_of(fp, false, false), 9, "remote", "10", true).message(), expected);
  EXPECT_EQ(value("metadata-cursor:S"), "3");
  EXPECT_EQ(outbox_ids(), "waiting");
  EXPECT_EQ(scalar(db(), "SELECT revision FROM shared_cache"), 4);
  EXPECT_TRUE(db().autocommit());
}

// ---- what is sent, and when ----

TEST_F(ReplicationTest, TwoTogglesOfOneRecordAreSentOneAfterTheOther) {
  const std::string id = add("toggled");
  enable_sync("S");
  // The acknowledged revision is 4, so the first toggle is based on 4. The second builds on the
  // result the first will have and is based on 5, before the service has confirmed anything.
  cache(record_of(fingerprint_of(id), false, false), 4);
  ASSERT_TRUE(store().favorite(id, true).ok());
  ASSERT_TRUE(store().favorite(id, false).ok());
  EXPECT_EQ(text_scalar(db(),
                        "SELECT group_concat(base) FROM (SELECT base FROM shared_outbox "
                        "ORDER BY rowid)"),
            "4,5");
  auto first = store().shared_pending("S");
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ((*first)->base, 4);
  EXPECT_EQ((*first)->entity, "item:" + fingerprint_of(id));
  EXPECT_EQ(next_pending(), (*first)->id);  // offered again until acknowledged
  auto payload = clipboard_core::sync::parse_shared_payload(std::string_view((*first)->payload));
  ASSERT_TRUE(payload.ok());
  // Passing the change's own id as the operation is what acknowledges it. The cache then stands at
  // 5, the base of the second toggle, and that one becomes the next to be offered.
  ASSERT_TRUE(apply(*payload, 5, (*first)->id).ok());
  auto second = store().shared_pending("S");
  ASSERT_TRUE(second.ok() && *second);
  EXPECT_EQ((*second)->base, 5);
  EXPECT_NE((*second)->id, (*first)->id);
  // The remaining change belongs to scope "S", so another scope is offered nothing.
  EXPECT_EQ(next_pending("T"), std::nullopt);
}

TEST_F(ReplicationTest, ADeletionWaitsItsDelayAndHoldsBackLaterChangesOfItsRecord) {
  const std::string deleted = add("deleted soon");
  const std::string other = add("other record");
  enable_sync("S");
  const std::int64_t t = clock_.now_ms();
  ASSERT_TRUE(store().delete_item(deleted).ok());
  // The deletion is the single outbox row at this point, so the query needs no condition. Its id
  // has to be read before further changes are queued.
  const std::string deletion = *text_scalar(db(), "SELECT id FROM shared_outbox");
  clock_.advance(1);
  // Queues a later change for the same fingerprint as the deletion. If it could overtake the
  // waiting deletion, it would reach the service out of its revision order.
  ASSERT_TRUE(shared::queue(db(), record_of(fingerprint_of(deleted), true, false), 0, clock_.now_ms()).ok());
  ASSERT_TRUE(store().favorite(other, true).ok());
  const std::string favourite = *text_scalar(db(),
                                             "SELECT id FROM shared_outbox WHERE "
                                             "entity='item:" +
                                                 fingerprint_of(other) + "'");

  // Deletions wait ten seconds. At 9,999 ms the deletion is not due and its follower is held back
  // as well, which leaves the other record's favourite. At 10,000 ms the deletion becomes due, so
  // the limit itself counts as due.
  clock_.set(t + 9'999);
  EXPECT_EQ(next_pending(), favourite);  // another record's change is not held back
  ASSERT_TRUE(store()
                  .shared_apply("S", record_of(fingerprint_of(other), true, false), 1, favourite, std::nullopt, false,
                                std::nullopt)
                  .ok());
  EXPECT_EQ(next_pending(), std::nullopt);
  // The queue still counts as waiting although nothing can be sent yet. A caller that looked only
  // at the next due change would take the scope for settled.
  auto waiting = store().shared_has_pending("S");
  ASSERT_TRUE(waiting.ok());
  EXPECT_TRUE(*waiting);
  clock_.set(t + 10'000);
  EXPECT_EQ(next_pending(), deletion);
}

// A service that takes a change only on its entity's current revision and answers any other
// base with the current row, as the development service does.
class ServiceRuleTest : public ReplicationTest {
 protected:
  // A fresh row has revision 0 and no payload, which stands for an entity the service has not
  // seen. The first change of such an entity must therefore have base 0.
  struct Row {
    std::int64_t revision = 0;
    std::string payload;
    std::string operation;
  };

  // One pass's put; false when nothing is due.
  bool put_next() {
    auto next = store().shared_pending("S");
    EXPECT_TRUE(next.ok()) << next.message();
    if (!next.ok() || !*next) return false;
    Row& row = service_[(*next)->entity];
    // A matching base stores the change and raises the revision by one. With any other base the
    // row stays as it is, and the answer below carries its old revision and operation, so the
    // device sees a current state and not an acknowledgement of its change.
    if ((*next)->base == row.revision) {
      row = Row{row.revision + 1, (*next)->payload, (*next)->id};
    }
    // An empty payload is possible only when the very first change of an entity had a base other
    // than 0. The failure is recorded here, and the parse below then ends the pass.
    EXPECT_FALSE(row.payload.empty()) << "refused before the entity has a row";
    auto payload = clipboard_core::sync::parse_shared_payload(std::string_view(row.payload));
    EXPECT_TRUE(payload.ok()) << payload.message();
    if (!payload.ok()) return false;
    // Accepted and refused changes take the same path. The row's operation tells them apart: it
    // equals the sent id only when the change was taken. The flag is true, so local items follow
    // each answer.
    const Status applied = apply(*payload, row.revision, row.operation, std::nullopt, true);
    EXPECT_TRUE(applied.ok()) << applied.message();
    return applied.ok();
  }
  // Passes until nothing is waiting; the number taken, or -1 when `limit` did not drain it.
  int settle(int limit = 12) {
    // Moves past the ten-second wait of a deletion, so changes queued before this call are due at
    // once and an empty answer from put_next means the queue is stuck.
    clock_.advance(10'001);
    for (int passes = 0; passes < limit; ++passes) {
      if (count("shared_outbox") == 0) return passes;
      if (!put_next()) return -1;
    }
    // The last permitted pass may have emptied the queue, which the loop no longer looks at, so
    // the count is taken once more.
    return count("shared_outbox") == 0 ? limit : -1;
  }
  // "live|favourite|group ids" of the content, as this device and as the service hold it.
  std::string local_state(const std::string& fingerprint) {
    // Finds the record by content instead of by id and writes it in the same form as served_state,
    // so the two strings can be compared directly.
    return *text_scalar(db(),
                        "SELECT (deleted_at IS NULL)||'|'||favorite||'|'||COALESCE((SELECT "
                        "group_concat(group_id) FROM (SELECT group_id FROM item_groups WHERE "
                        "item_id=items.id ORDER BY group_id)),'') FROM items WHERE fingerprint='" +
                            fingerprint + "'");
  }
  std::string served_state(const std::string& fingerprint) {
    auto payload =
        clipboard_core::sync::parse_shared_payload(std::string_view(service_["item:" + fingerprint].payload));
    // Asking for an unknown entity creates an empty row in the map, whose payload does not parse;
    // the answer is then "none". Group ids are joined in payload order, whereas local_state sorts
    // them, so with several groups equality also needs a sorted payload.
    if (!payload.ok() || payload->record() == nullptr) return "none";
    const auto& record = *payload->record();
    std::string groups;
    for (const std::string& id : record.group_ids) groups += (groups.empty() ? "" : ",") + id;
    return std::string(record.deleted ? "0" : "1") + "|" + (record.favorite ? "1" : "0") + "|" + groups;
  }

  std::map<std::string, Row> service_;
};

TEST_F(ServiceRuleTest, NoOrderOfEditsLeavesAChangeTheServiceNeverTakes) {
  struct Case {
    const char* name;
    int groups;
    std::vector<const char*> steps;
  };
  const Case cases[] = {
      {"delete, delete its group, copy again", 1, {"delete", "delete groups", "copy"}},
      {"delete, undo", 1, {"delete", "undo"}},
      {"delete, delete its group, undo", 1, {"delete", "delete groups", "undo"}},
      {"delete, undo, copy again", 1, {"delete", "undo", "copy"}},
      {"two groups: delete, delete both, copy again", 2, {"delete", "delete groups", "copy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The device and the simulated service have to be emptied together. Old revisions left on one
    // side would make the next case start with refused changes.
    exec(db(),
         "DELETE FROM items; DELETE FROM item_groups; DELETE FROM groups; DELETE FROM "
         "shared_outbox; DELETE FROM shared_cache; DELETE FROM sync_outbox");
    service_.clear();
    enable_sync("S");
    const std::string x = add("x");
    const std::string other = add("another record");
    const std::string fp = fingerprint_of(x);
    std::vector<std::string> group_ids;
    for (int g = 0; g < c.groups; ++g) {
      auto group = store().create_group("G" + std::to_string(g), {x});
      ASSERT_TRUE(group.ok()) << group.message();
      group_ids.push_back(group->id);
    }
    // Brings the service up to date first, so the steps work on entities that already have
    // revisions instead of on a first upload.
    ASSERT_GE(settle(), 0);

    for (const std::string step : c.steps) {
      // The steps are one second apart and there are at most three, so the delayed deletion is
      // still in the outbox when the undo or the new copy arrives. Those overlaps are what the
      // cases are about.
      clock_.advance(1'000);
      if (step == "delete") {
        ASSERT_TRUE(store().delete_item(x).ok());
      } else if (step == "delete groups") {
        for (const std::string& id : group_ids) ASSERT_TRUE(store().delete_group(id).ok());
      } else if (step == "undo") {
        ASSERT_TRUE(store().undo(x).ok());
      } else {
        add("x");
      }
    }
    // An edit of an unrelated record is queued last. It must reach the service too, so a blocked
    // chain of the first record may not hold up the others.
    ASSERT_TRUE(store().favorite(other, true).ok());
    const std::int64_t waiting = count("shared_outbox");
    // One pass handles one change, so the waiting count is the plain minimum when each is taken
    // singly. Two more passes leave room for a refused change that is renumbered and sent again.
    EXPECT_GE(settle(static_cast<int>(waiting) + 2), 0) << "a change stuck";
    EXPECT_EQ(local_state(fp).substr(0, 2), "1|");
    EXPECT_EQ(served_state(fp), local_state(fp));
    EXPECT_EQ(served_state(fingerprint_of(other)), "1|1|");
  }
}

TEST_F(ReplicationTest, SealKeepsTheFirstEnvelopeAndPendingQueriesAreScoped) {
  const std::string fp(64, 'e');
  // The change becomes due only 50 seconds after the start, so the queries below show that pending
  // and capture checks count it before it can be sent. They also have to match scope and
  // fingerprint exactly.
  pending(record_of(fp, true, false), 0, "c1", kStart + 50'000);
  ASSERT_TRUE(store().shared_seal("c1", "first").ok());
  ASSERT_TRUE(store().shared_seal("c1", "second").ok());
  // Sealing an id that is not in the outbox succeeds and writes nothing.
  EXPECT_TRUE(store().shared_seal("none", "x").ok());
  EXPECT_EQ(text_scalar(db(), "SELECT envelope FROM shared_outbox"), "first");
  EXPECT_TRUE(*store().shared_has_pending("S"));
  EXPECT_FALSE(*store().shared_has_pending("T"));
  EXPECT_TRUE(*store().shared_wait_capture("S", fp));
  EXPECT_FALSE(*store().shared_wait_capture("T", fp));
  EXPECT_FALSE(*store().shared_wait_capture("S", std::string(64, 'f')));
  clock_.set(kStart + 50'000);
  auto next = store().shared_pending("S");
  ASSERT_TRUE(next.ok() && *next);
  EXPECT_EQ((*next)->envelope, "first");
}

// ---- rebuilding the local state ----

TEST_F(ReplicationTest, ACatalogReplacesTheGroupsAndRecordsLinkOnlyToExistingOnes) {
  const std::string kept = add("in the replicated state");
  const std::string loose = add("not in the replicated state");
  add_group(group_id(1), "Old");
  link(kept, group_id(1));
  link(loose, group_id(1));
  cache(catalog_of({{group_id(2), "Ärger", 7}, {group_id(3), "Work", 8}}), 1);
  // The record names group 3 from the new catalog and group 9, which is in no catalog. Only the
  // link to 3 is made. The loose record has no replicated state and simply loses its link when the
  // old group goes.
  cache(record_of(fingerprint_of(kept), false, false, {group_id(3), group_id(9)}), 1);
  ASSERT_TRUE(store().shared_rebuild("S").ok());
  EXPECT_EQ(text_scalar(db(),
                        "SELECT group_concat(id||'/'||name||'/'||name_key||'/'||created_at) "
                        "FROM (SELECT * FROM groups ORDER BY created_at)"),
            group_id(2) + "/Ärger/ärger/7," + group_id(3) + "/Work/work/8");
  EXPECT_EQ(state_of(kept), "0|-|" + group_id(3));
  EXPECT_EQ(state_of(loose), "0|-|");
  // The missing id stays in the record.
  EXPECT_NE(text_scalar(db(), "SELECT payload FROM shared_cache WHERE entity LIKE 'item:%'")->find(group_id(9)),
            std::string::npos);
}

TEST_F(ReplicationTest, WithoutACatalogTheGroupsStay) {
  const std::string reached = add("reached");
  const std::string untouched = add("untouched");
  add_group(group_id(1), "One");
  add_group(group_id(2), "Two");
  link(reached, group_id(1));
  link(untouched, group_id(1));
  // The cached record lists just group 2, so its link to group 1 is replaced and not added to. The
  // other record has no cached state and keeps its link, because without a catalog no group is
  // removed.
  cache(record_of(fingerprint_of(reached), true, false, {group_id(2)}), 1);
  ASSERT_TRUE(store().shared_rebuild("S").ok());
  EXPECT_EQ(count("groups"), 2);
  EXPECT_EQ(state_of(reached), "1|-|" + group_id(2));
  EXPECT_EQ(state_of(untouched), "0|-|" + group_id(1));
}

TEST_F(ReplicationTest, DeletionsKeepTheirTimeAndProtectedRecordsComeBack) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> local_deleted_at;
    SharedPayload::Record remote;
    std::string after;  // favourite|deleted_at|groups
  };
  const std::int64_t now = kStart + 1'000;
  // A local deletion time survives a remote deletion (500 stays 500), while a record still live
  // here is deleted at the current time. A remote favourite or a record in an existing group
  // brings the local one back; a plain live record does not, so the local deletion at 500 stands.
  const Case cases[] = {
      {"deleted here at d", 500, {1, "", false, {}, true, "explicit"}, "0|500|"},
      {"live here", std::nullopt, {1, "", false, {}, true, "expired"}, "0|" + std::to_string(now) + "|"},
      {"favourite remote", 500, {1, "", true, {}, false, ""}, "1|-|"},
      {"grouped remote", 500, {1, "", false, {group_id(1)}, false, ""}, "0|-|" + group_id(1)},
      {"plain remote", 500, {1, "", false, {}, false, ""}, "0|500|"},
  };
  for (const Case& c : cases) {
    exec(db(), "DELETE FROM items; DELETE FROM shared_cache; DELETE FROM groups");
    add_group(group_id(1), "One");
    clock_.set(kStart);
    const std::string id = add(std::string("record ") + c.name);
    if (c.local_deleted_at) {
      ASSERT_TRUE(db().execute("UPDATE items SET deleted_at=?1", *c.local_deleted_at).ok());
    }
    // The fingerprint is known only after the item has been added, so it is filled into a copy of
    // the constant case.
    SharedPayload::Record remote = c.remote;
    remote.fingerprint = fingerprint_of(id);
    cache(SharedPayload{remote}, 1);
    // Moving the clock between adding and rebuilding separates the two times, so the expected
    // deletion time can only come from the rebuild.
    clock_.set(now);
    ASSERT_TRUE(store().shared_rebuild("S").ok()) << c.name;
    EXPECT_EQ(state_of(id), c.after) << c.name;
  }
}

TEST_F(ReplicationTest, ARecordFiledUnderAnotherKeyStillReachesItsOwnContent) {
  const std::string id = add("filed elsewhere");
  const std::string other = add("the key's content");
  const auto payload = record_of(fingerprint_of(id), true, false);
  // The cache helper would derive the key from the payload, so this row is inserted directly. The
  // key names one item and the payload another; the rebuild has to go by the fingerprint in the
  // payload.
  ASSERT_TRUE(db().execute("INSERT INTO shared_cache VALUES('S',?1,1,?2,'op')", "item:" + fingerprint_of(other),
                           clipboard_core::write_json(payload))
                  .ok());
  ASSERT_TRUE(store().shared_rebuild("S").ok());
  EXPECT_EQ(state_of(id), "1|-|");
  EXPECT_EQ(state_of(other), "0|-|");
}

TEST_F(ReplicationTest, RebuildIsWholeOrNothing) {
  add_group(group_id(1), "Kept");
  // Two names equal without regard to case: the second group cannot be stored.
  exec(db(), "INSERT INTO shared_cache VALUES('S','groups',1,'" +
                 clipboard_core::write_json(catalog_of({{group_id(2), "Same", 1}, {group_id(3), "same", 2}})) +
                 "','op')");
  EXPECT_FALSE(store().shared_rebuild("S").ok());
  EXPECT_TRUE(db().autocommit());
  // The catalog would have replaced this group. That it is still here shows that the removal of
  // the old groups and the insertion of the first new one were undone together with the failing
  // second.
  EXPECT_EQ(text_scalar(db(), "SELECT group_concat(name) FROM groups"), "Kept");

  // Inside a caller's transaction the rebuild neither commits nor ends it.
  exec(db(), "DELETE FROM shared_cache");
  cache(catalog_of({{group_id(2), "New", 1}}), 1);
  exec(db(), "BEGIN");
  // The new group is visible inside the open transaction, and the caller's ROLLBACK brings the old
  // one back. A rebuild that issued its own COMMIT would make that rollback impossible.
  ASSERT_TRUE(store().shared_rebuild("S").ok());
  EXPECT_FALSE(db().autocommit());
  EXPECT_EQ(text_scalar(db(), "SELECT group_concat(name) FROM groups"), "New");
  exec(db(), "ROLLBACK");
  EXPECT_EQ(text_scalar(db(), "SELECT group_concat(name) FROM groups"), "Kept");
}

TEST_F(ReplicationTest, AnUnreadablePayloadFailsTheRebuildWithTheReadersMessage) {
  add_group(group_id(1), "Kept");
  // The empty catalog is valid and would remove all groups on its own. The unreadable outbox row,
  // with its repeated "kind" key, must stop the rebuild without that removal taking effect.
  cache(catalog_of({}), 1);
  exec(db(),
       "INSERT INTO shared_outbox(id,owner,entity,base,payload,due) VALUES('x','S','item:a',"
       "0,'{\"kind\":\"record\",\"kind\":\"record\"}',0)");
  EXPECT_EQ(store().shared_rebuild("S").message(),
            clipboard_core::sync::parse_shared_payload(std::string_view("{\"kind\":\"record\",\"kind\":\"record\"}"))
                .message());
  EXPECT_EQ(count("groups"), 1);
}

// ---- the first start of a scope ----

class InitializeTest : public ReplicationTest {
 protected:
  // Three favourites (the first also in "Work"), a record in "Work" and "Home", and a
  // soft-deleted favourite; sync is off.
  void SetUp() override {
    ReplicationTest::SetUp();
    for (int i = 0; i < 3; ++i) favourites_.push_back(add("favourite " + std::to_string(i)));
    grouped_ = add("grouped");
    deleted_ = add("deleted favourite");
    auto work = store().create_group("Work", {favourites_[0], grouped_});
    ASSERT_TRUE(work.ok());
    auto home = store().create_group("Home", {grouped_});  // same time: ordered by id
    ASSERT_TRUE(home.ok());
    groups_ = {*work, *home};
    // Both groups have the same creation time, so the expected catalog order is by id. Sorting
    // here lets the test compare the queued catalog as text.
    std::sort(groups_.begin(), groups_.end(), [](const Group& a, const Group& b) { return a.id < b.id; });
    for (const auto& id : favourites_) ASSERT_TRUE(store().favorite(id, true).ok());
    ASSERT_TRUE(store().favorite(deleted_, true).ok());
    ASSERT_TRUE(store().delete_item(deleted_).ok());
  }
  // Turns groups, items and links into one JSON text with fixed ordering, so two states can be
  // compared with a single string. The creation time and name key are part of it, which also
  // catches a group that was removed and added again with new values.
  std::string local_state() {
    return *text_scalar(db(),
                        "SELECT json_object('groups',(SELECT json_group_array(id||name||"
                        "name_key||created_at) FROM (SELECT * FROM groups ORDER BY id)),"
                        "'items',(SELECT json_group_array(id||favorite||COALESCE(deleted_at,"
                        "'-')) FROM (SELECT * FROM items ORDER BY id)),'links',(SELECT "
                        "json_group_array(item_id||group_id) FROM (SELECT * FROM item_groups "
                        "ORDER BY item_id,group_id)))");
  }
  std::string everything() {
    // Adds the sync state and both outboxes to the local state. The cached replicated rows are not
    // included, so an equal string says nothing about them.
    return local_state() + *text_scalar(db(),
                                        "SELECT json_array((SELECT json_group_array(key||"
                                        "value) FROM sync_state),(SELECT json_group_array("
                                        "id||payload) FROM shared_outbox),(SELECT "
                                        "json_group_array(id) FROM sync_outbox))");
  }
  std::vector<std::string> favourites_;
  std::string grouped_;
  std::string deleted_;
  std::vector<Group> groups_;
};

TEST_F(InitializeTest, ANewAccountKeepsAndQueuesTheLocalFavouritesAndGroups) {
  const std::string before = local_state();
  ASSERT_TRUE(store().shared_initialize("S").ok());
  EXPECT_EQ(local_state(), before);
  EXPECT_EQ(value("metadata-ready:S"), "1");
  auto snapshot = clipboard_core::parse_strict_json(*value("metadata-backup:S"));
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ((*snapshot)["groups"].size(), 2u);
  // The snapshot holds all five items: three favourites, the grouped record and the soft-deleted
  // favourite. The last one is saved here but not queued below.
  EXPECT_EQ((*snapshot)["records"].size(), 5u);

  // Queued under the given scope, though "active_owner" names none.
  EXPECT_EQ(count("shared_outbox"), 5);
  // The five rows are one catalog, three favourites and the grouped record. The owner must be the
  // scope passed in.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM shared_outbox WHERE owner='S'"), 5);
  ASSERT_EQ(groups_[0].created_at, groups_[1].created_at);  // so the id decides
  EXPECT_EQ(text_scalar(db(), "SELECT payload FROM shared_outbox WHERE entity='groups'"),
            clipboard_core::write_json(catalog_of(groups_)));
  std::vector<std::string> entities;
  for (const auto& id : favourites_) entities.push_back("item:" + fingerprint_of(id));
  entities.push_back("item:" + fingerprint_of(grouped_));
  // Fingerprints come in no useful order, so the expected list is sorted to match the query's
  // ORDER BY.
  std::sort(entities.begin(), entities.end());
  auto queued = db().texts("SELECT entity FROM shared_outbox WHERE entity<>'groups' ORDER BY entity");
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(*queued, entities);
  // One history-only copy goes out for each of the four live protected records. The total count
  // below equals this one, so no ordinary upload was queued beside them.
  EXPECT_EQ(scalar(db(),
                   "SELECT count(*) FROM sync_outbox WHERE owner='S' AND "
                   "json_extract(payload,'$.historyOnly')=1"),
            4);
  EXPECT_EQ(count("sync_outbox"), 4);

  // Once ready, a second start changes nothing.
  const std::string after = everything();
  ASSERT_TRUE(store().shared_initialize("S").ok());
  EXPECT_EQ(everything(), after);
}

TEST_F(InitializeTest, ADeviceJoiningAnAccountTakesTheAccountsState) {
  const std::string x = fingerprint_of(grouped_);
  cache(catalog_of({{group_id(5), "Shared", 3}}), 2);
  // The account knows one record, as a favourite without groups. Everything else local gives way:
  // the three favourites lose their mark, the old groups and links go, and nothing is queued that
  // could push the old state to the account.
  cache(record_of(x, true, false), 4);
  ASSERT_TRUE(store().shared_initialize("S").ok());
  EXPECT_EQ(text_scalar(db(), "SELECT group_concat(name) FROM groups"), "Shared");
  EXPECT_EQ(text_scalar(db(), "SELECT group_concat(id) FROM items WHERE favorite=1"), grouped_);
  EXPECT_EQ(count("item_groups"), 0);
  EXPECT_EQ(count("shared_outbox"), 0);
  EXPECT_EQ(count("sync_outbox"), 0);
  EXPECT_TRUE(value("metadata-backup:S").has_value());
}

TEST_F(InitializeTest, ALocalStateThatFailsValidationChangesNothing) {
  // With "Work" and "Home" this makes 257 groups, the count that validation refuses. Creation goes
  // through the table directly, and ids from 100 on do not collide with other generated ones.
  for (int i = 0; i < 255; ++i) add_group(group_id(100 + i), "g" + std::to_string(i), i);
  const std::string before = everything();
  EXPECT_EQ(store().shared_initialize("S").message(), "不支持的分组数据");
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(value("metadata-ready:S"), std::nullopt);
  EXPECT_EQ(value("metadata-backup:S"), std::nullopt);
}

TEST_F(InitializeTest, AnUnreadableReplicatedStateRollsEverythingBack) {
  exec(db(), "INSERT INTO shared_cache VALUES('S','groups',1,'{\"kind\":\"groups\"','op')");
  const std::string before = everything();
  EXPECT_EQ(store().shared_initialize("S").message(),
            clipboard_core::sync::parse_shared_payload(std::string_view("{\"kind\":\"groups\"")).message());
  // The compared text includes the sync state, so this also shows that neither the snapshot nor
  // the ready mark was left behind by the failed start.
  EXPECT_EQ(everything(), before);
  EXPECT_TRUE(db().autocommit());
}

TEST_F(InitializeTest, AnEarlierSnapshotIsNeverReplaced) {
  ASSERT_TRUE(store().set_sync_value("metadata-backup:S", "earlier").ok());
  // Anything but "1" counts as not ready, so the start runs in full and sets the mark. The
  // snapshot already stored must survive that, or a repeated start would overwrite the earlier
  // state with a later one.
  ASSERT_TRUE(store().set_sync_value("metadata-ready:S", "0").ok());  // not "1": starts again
  ASSERT_TRUE(store().shared_initialize("S").ok());
  EXPECT_EQ(value("metadata-backup:S"), "earlier");
  EXPECT_EQ(value("metadata-ready:S"), "1");
}

// ---- the history-only copy ----

TEST_F(ReplicationTest, AProtectedRecordGetsNoHistoryCopyWhileAnUploadOfItsContentWaits) {
  for (bool upload_waits : {true, false}) {
    exec(db(),
         "DELETE FROM items; DELETE FROM sync_outbox; DELETE FROM shared_outbox; "
         "DELETE FROM capture_recent");
    enable_sync("S");
    const std::string id = add("x");
    auto first = store().sync_pending("S");
    ASSERT_TRUE(first.ok() && *first);
    // Acknowledging the first upload empties the queue, so the row counted after the second
    // capture can only come from that capture.
    ASSERT_TRUE(store().sync_ack("S", (*first)->id).ok());
    clock_.advance(12'000);
    const auto again = text_item("x");  // a new capture id, the same content
    ASSERT_TRUE(store().capture(again).ok());
    ASSERT_EQ(count("sync_outbox"), 1);
    // In the second round the waiting upload is removed before the record is protected. Only then
    // is a history-only copy queued; in the first round the waiting upload already carries the
    // content.
    if (!upload_waits) exec(db(), "DELETE FROM sync_outbox");
    ASSERT_TRUE(store().favorite(id, true).ok());
    EXPECT_EQ(scalar(db(),
                     "SELECT count(*) FROM sync_outbox WHERE "
                     "json_extract(payload,'$.historyOnly')=1"),
              upload_waits ? 0 : 1);
  }
}

// ---- backfill and protection ----

TEST_F(ReplicationTest, BackfillReturnsTheEventsOfProtectedContentMissingHere) {
  const std::string live_fp = fingerprint_of(add("live here"));
  const std::string missing(64, 'b');
  const std::string unprotected(64, 'c');
  cache(record_of(missing, true, false), 1);
  // The record's group 4 does not exist on this device, so membership in it gives no protection
  // and its marker is dropped like that of the live record.
  cache(record_of(unprotected, false, false, {group_id(4)}), 1);
  auto marker = [](const std::string& event_id, const std::string& fp) {
    return "{\"event\":{\"id\":\"" + event_id + "\",\"cursor\":\"5\"},\"fingerprint\":\"" + fp + "\"}";
  };
  ASSERT_TRUE(store().set_sync_value("metadata-backfill:S:item:" + live_fp, marker("e1", live_fp)).ok());
  ASSERT_TRUE(store().set_sync_value("metadata-backfill:S:item:" + missing, marker("e2", missing)).ok());
  ASSERT_TRUE(store().set_sync_value("metadata-backfill:S:item:" + unprotected, marker("e3", unprotected)).ok());
  // The event was recorded as skipped earlier. Handing it out for backfill must clear that entry,
  // as checked below, while the marker itself stays until the content has arrived.
  ASSERT_TRUE(store().set_sync_value("event:S:e2", "skipped:expired-window").ok());
  // Other scopes that a pattern would also match.
  for (const char* other : {"metadata-backfill:Sx:item:1", "metadata-backfill:s:item:1"}) {
    // Reading either value would fail as JSON, so a successful call proves that keys of other
    // scopes were not picked up.
    ASSERT_TRUE(store().set_sync_value(other, "not json").ok());
  }

  auto events = store().shared_backfill("S");
  ASSERT_TRUE(events.ok()) << events.message();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0], (nlohmann::json{{"id", "e2"}, {"cursor", "5"}, {"_expectedFingerprint", missing}}));
  EXPECT_EQ(value("event:S:e2"), std::nullopt);
  EXPECT_TRUE(value("metadata-backfill:S:item:" + missing).has_value());
  EXPECT_EQ(value("metadata-backfill:S:item:" + live_fp), std::nullopt);
  EXPECT_EQ(value("metadata-backfill:S:item:" + unprotected), std::nullopt);

  // Once the content is live here its marker goes too.
  auto item = text_item("arrived");
  // Gives the new item the fingerprint the marker waits for, so its capture counts as the arrival
  // of the missing content.
  item.fingerprint = missing;
  ASSERT_TRUE(store().capture(item).ok());
  events = store().shared_backfill("S");
  ASSERT_TRUE(events.ok());
  EXPECT_TRUE(events->empty());
  EXPECT_EQ(value("metadata-backfill:S:item:" + missing), std::nullopt);
}

TEST_F(ReplicationTest, BackfillFailsOnAMarkerWithoutItsIdentityOrEvent) {
  const std::string live_fp = fingerprint_of(add("live here"));
  const std::string missing(64, 'f');  // read after the live one: keys ascend
  cache(record_of(missing, true, false), 1);
  struct Case {
    std::string value;
    std::string message;
  };
  // The identity must be a string, so the number 5 is treated like a missing one. An event without
  // an id is treated like no event at all, and text that is not JSON returns the reader's own
  // message.
  const Case cases[] = {
      {"{\"event\":{\"id\":\"e\"}}", "Missing backfill identity"},
      {"{\"event\":{\"id\":\"e\"},\"fingerprint\":5}", "Missing backfill identity"},
      {"{\"event\":{},\"fingerprint\":\"" + missing + "\"}", "Missing backfill event"},
      {"{\"fingerprint\":\"" + missing + "\"}", "Missing backfill event"},
      {"[1", clipboard_core::parse_strict_json("[1").message()},
  };
  for (const Case& c : cases) {
    // The marker of the live record is set again for each case because the call before has removed
    // it. That removal outlasts the error, so the backfill does not undo its work as a whole.
    ASSERT_TRUE(store()
                    .set_sync_value("metadata-backfill:S:item:" + live_fp,
                                    "{\"event\":{\"id\":\"e1\"},\"fingerprint\":\"" + live_fp + "\"}")
                    .ok());
    ASSERT_TRUE(store().set_sync_value("metadata-backfill:S:item:" + missing, c.value).ok());
    EXPECT_EQ(store().shared_backfill("S").message(), c.message) << c.value;
    // The deletion made before the failure stays.
    EXPECT_EQ(value("metadata-backfill:S:item:" + live_fp), std::nullopt);
  }
}

TEST_F(ReplicationTest, MissingProtectedCountsOnlyCachedProtectedRecordsWithoutALiveRecord) {
  const std::string fp(64, 'a');
  // Returns false when the query fails, after recording the failure, so a broken query cannot pass
  // for missing content.
  auto missing = [&] {
    auto result = store().shared_missing_protected("S");
    EXPECT_TRUE(result.ok()) << result.message();
    return result.ok() && *result;
  };
  pending(record_of(fp, true, false), 0, "waiting");
  EXPECT_FALSE(missing());  // an unacknowledged change does not count
  cache(record_of(fp, true, false), 1, "T");
  EXPECT_FALSE(missing());  // nor another scope's cache
  cache(record_of(fp, true, false), 1);
  EXPECT_TRUE(missing());
  auto item = text_item("now here");
  item.fingerprint = fp;
  ASSERT_TRUE(store().capture(item).ok());
  EXPECT_FALSE(missing());
  exec(db(), "UPDATE items SET deleted_at=1");
  EXPECT_TRUE(missing());  // a soft-deleted record is no live record

  struct Case {
    SharedPayload payload;
    bool missing;
  };
  add_group(group_id(1), "One");
  // The item is soft-deleted at this point, so the answer depends on protection alone. One
  // existing group among several is enough, an unknown group is not, and a deleted record is not
  // protected even when marked as favourite.
  const Case cases[] = {{record_of(fp, false, false, {group_id(9), group_id(1)}), true},
                        {record_of(fp, false, false, {group_id(9)}), false},
                        {record_of(fp, false, false), false},
                        {record_of(fp, true, true), false},
                        {catalog_of({{group_id(1), "One", 1}}), false}};
  for (const Case& c : cases) {
    exec(db(), "DELETE FROM shared_cache");
    cache(c.payload, 2);
    EXPECT_EQ(missing(), c.missing) << clipboard_core::write_json(c.payload);
  }
}

TEST_F(ReplicationTest, ProtectionAndDeletionReadTheLatestKnownPayload) {
  const std::string fp(64, 'a');
  add_group(group_id(1), "One");
  struct Case {
    std::vector<SharedPayload> cached_then_pending;
    bool is_protected;
    bool deleted;
  };
  // In each list the first payload is cached and the rest wait in the outbox. With two entries the
  // waiting one decides: a new favourite lifts a cached deletion, and a waiting deletion ends the
  // protection of a cached favourite.
  const Case cases[] = {
      {{}, false, false},
      {{record_of(fp, true, false)}, true, false},
      {{record_of(fp, false, false, {group_id(1)})}, true, false},
      {{record_of(fp, false, false, {group_id(2)})}, false, false},
      {{record_of(fp, true, true)}, false, true},
      {{record_of(fp, true, true), record_of(fp, true, false)}, true, false},
      {{record_of(fp, true, false), record_of(fp, false, true)}, false, true},
  };
  for (const Case& c : cases) {
    exec(db(), "DELETE FROM shared_cache; DELETE FROM shared_outbox");
    for (std::size_t i = 0; i < c.cached_then_pending.size(); ++i) {
      if (i == 0) {
        cache(c.cached_then_pending[i], 1);
      } else {
        pending(c.cached_then_pending[i], 1, "p" + std::to_string(i));
      }
    }
    EXPECT_EQ(*store().shared_is_protected("S", fp), c.is_protected);
    EXPECT_EQ(*store().shared_deleted("S", fp), c.deleted);
    EXPECT_FALSE(*store().shared_is_protected("T", fp));
  }
}

TEST_F(ReplicationTest, ProtectionFailsWhenTheGroupQueryFails) {
  const std::string fp(64, 'a');
  cache(record_of(fp, false, false, {group_id(1)}), 1);
  // Renaming the table makes the group lookup fail without losing the schema. The call has to
  // report an error, because a plain false would pass the record off as unprotected. Once the name
  // is restored the same call gives a real false, since group 1 does not exist.
  exec(db(), "ALTER TABLE groups RENAME TO groups_away");
  EXPECT_FALSE(store().shared_is_protected("S", fp).ok());
  exec(db(), "ALTER TABLE groups_away RENAME TO groups");
  EXPECT_FALSE(*store().shared_is_protected("S", fp));
}

}  // namespace
}  // namespace clipboard_store::testing
