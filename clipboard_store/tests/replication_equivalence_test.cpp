// The rebuild skips records already in their applied state and keeps an unchanged catalog; it
// must end exactly where applying every latest payload in turn ends. Stored payloads are read
// by a scanner when they are in the writer's form; it must agree with the full reader.
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../src/stored_payload.hpp"
#include "clipboard_core/sync_records.hpp"
#include "clipboard_core/unicode.hpp"
#include "clipboard_store/shared.hpp"
#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

using clipboard_core::Group;
using clipboard_core::sync::parse_shared_payload;
using clipboard_core::sync::SharedPayload;

// n has to be a single digit, so that the last block of the id keeps its length.
std::string group_id(int n) { return "group-00000000-0000-4000-8000-00000000000" + std::to_string(n); }

// Groups take the names at 1 to 6. Alpha, at 0, is only a prefix for changed names, so that Alpha3
// or Alphabeta does not equal another group's name. The capitals outside ASCII need full lower
// casing for name_key.
const char* const kNames[] = {"Alpha", "beta", "Gamma", "Δelta", "Ärger", "Zed", "Work"};

// Applying every latest payload in turn, a catalog first replacing all groups and links.
void reference_rebuild(sql::Connection& db, const std::string& owner, std::int64_t now) {
  // The latest payload of each entity: the newest outbox row if the owner has one, else the cached
  // one. With one cached and three waiting payloads, only the outbox row with the highest rowid is
  // read.
  auto texts = db.texts(
      "SELECT payload FROM shared_cache c WHERE owner=?1 AND NOT EXISTS(SELECT 1 FROM "
      "shared_outbox o WHERE o.owner=c.owner AND o.entity=c.entity) UNION ALL SELECT payload FROM "
      "shared_outbox o WHERE owner=?1 AND rowid=(SELECT max(rowid) FROM shared_outbox n WHERE "
      "n.owner=o.owner AND n.entity=o.entity)",
      owner);
  ASSERT_TRUE(texts.ok()) << texts.message();
  std::vector<SharedPayload> payloads;
  for (const std::string& text : *texts) {
    auto payload = parse_shared_payload(std::string_view(text));
    ASSERT_TRUE(payload.ok()) << payload.message();
    payloads.push_back(std::move(payload.value()));
  }
  // Catalogs go first, wherever the query returned them, because the records applied below can
  // only be linked to groups that exist.
  for (const SharedPayload& payload : payloads) {
    if (payload.groups() == nullptr) continue;
    exec(db, "DELETE FROM item_groups; DELETE FROM groups");
    for (const Group& group : payload.groups()->groups) {
      ASSERT_TRUE(db.execute("INSERT INTO groups(id,name,name_key,created_at) VALUES(?1,?2,?3,?4)", group.id,
                             group.name, clipboard_core::lower_case_full(group.name), group.created_at)
                      .ok());
    }
  }
  for (const SharedPayload& payload : payloads) {
    ASSERT_TRUE(shared::apply_record(db, payload, false, now).ok());
  }
}

// Joins items, groups and links into one JSON text. Each part is sorted in a subquery, so equal
// states give equal texts whatever order the rows were written in. A null deleted_at becomes a
// dash, as joining NULL with || would make the whole entry NULL.
std::string local_state(sql::Connection& db) {
  return *text_scalar(db,
                      "SELECT json_array((SELECT json_group_array(id||'/'||favorite||'/'||COALESCE(deleted_at,'-')) "
                      "FROM (SELECT * FROM items ORDER BY id)),(SELECT json_group_array(id||'/'||name||'/'||"
                      "name_key||'/'||created_at) FROM (SELECT * FROM groups ORDER BY id)),(SELECT "
                      "json_group_array(item_id||'/'||group_id) FROM (SELECT * FROM item_groups ORDER BY "
                      "item_id,group_id)))");
}

// One random replicated and local state, written the same into any store.
class RandomState {
 public:
  // All random draws happen here and write() is const, so both stores get the same state from one
  // object. A draw added or moved changes the states of the seeds, and the standard distributions
  // may give other values in another standard library.
  explicit RandomState(std::uint32_t seed) : rng_(seed) {
    for (int g = 1; g <= 6; ++g) {
      if (chance(0.6)) local_groups_.push_back({group_id(g), kNames[g], pick(1, 5)});
    }
    // The catalog: none, the local groups exactly (in another order), the local groups with
    // one change, or others.
    const int catalog = pick(0, 3);
    if (catalog == 1 || catalog == 2) {
      catalog_ = local_groups_;
      std::shuffle(catalog_->begin(), catalog_->end(), rng_);
      if (catalog == 2) tweak(*catalog_);
    } else if (catalog == 3) {
      catalog_.emplace();
      for (int g = 1; g <= 6; ++g) {
        if (chance(0.5)) {
          catalog_->push_back({group_id(g), chance(0.7) ? kNames[g] : kNames[0] + std::to_string(g), pick(1, 5)});
        }
      }
    }
    for (int i = 0; i < 10; ++i) {
      const std::string fp = fingerprint(i);
      const int local = pick(0, 9);  // 0-1 absent, 2-6 live, 7-9 soft-deleted
      if (local >= 2) {
        Item item{"id-" + std::to_string(i),
                  fp,
                  chance(0.4),
                  local >= 7 ? std::optional<std::int64_t>(pick(100, 900)) : std::nullopt,
                  {}};
        for (const Group& group : local_groups_) {
          if (chance(0.3)) item.links.push_back(group.id);
        }
        items_.push_back(std::move(item));
      }
      if (chance(0.7)) cache_.push_back({"S", random_record(fp)});
      // Up to three payloads wait for the same fingerprint, so the rebuild has to choose the
      // latest of them and let it win over the cached one.
      const int waiting = chance(0.4) ? pick(1, 3) : 0;
      for (int w = 0; w < waiting; ++w) outbox_.push_back({"S", random_record(fp)});
      // Payloads of a second owner for the same fingerprints: the rebuild of S must not be swayed
      // by them.
      if (chance(0.2)) cache_.push_back({"T", random_record(fp)});
      if (chance(0.2)) outbox_.push_back({"T", random_record(fp)});
    }
    if (catalog_ && chance(0.8)) {
      (chance(0.5) ? cache_ : outbox_).push_back({"S", SharedPayload{SharedPayload::Groups{1, *catalog_}}});
      if (chance(0.3)) outbox_.push_back({"S", SharedPayload{SharedPayload::Groups{1, local_groups_}}});
    }
    if (chance(0.3)) cache_.push_back({"T", SharedPayload{SharedPayload::Groups{1, {}}}});
    // The latest payload of an entity is the one with the highest rowid, so the shuffle decides
    // which of several waiting ones counts.
    std::shuffle(outbox_.begin(), outbox_.end(), rng_);
  }

  // Empties the tables first, as one store takes all the seeds in turn, and writes in one
  // transaction. Groups go in before the links that name them.
  void write(sql::Connection& db) const {
    exec(db,
         "BEGIN; DELETE FROM items; DELETE FROM groups; DELETE FROM shared_cache; DELETE FROM "
         "shared_outbox");
    for (const Group& group : local_groups_) {
      ASSERT_TRUE(db.execute("INSERT INTO groups VALUES(?1,?2,?3,?4)", group.id, group.name,
                             clipboard_core::lower_case_full(group.name), group.created_at)
                      .ok());
    }
    for (const Item& item : items_) {
      ASSERT_TRUE(db.execute("INSERT INTO items(id,text,kind,source,source_id,device,captured_at,"
                             "created_at,favorite,fingerprint,deleted_at) VALUES(?1,?1,'text','s',"
                             "'s','d',1,1,?2,?3,?4)",
                             item.id, item.favorite, item.fingerprint, item.deleted_at)
                      .ok());
      for (const std::string& group : item.links) {
        ASSERT_TRUE(db.execute("INSERT INTO item_groups VALUES(?1,?2)", item.id, group).ok());
      }
    }
    std::int64_t revision = 0;
    for (const auto& [owner, payload] : cache_) {
      ASSERT_TRUE(db.execute("INSERT OR REPLACE INTO shared_cache VALUES(?1,?2,?3,?4,'op')", owner, payload.identity(),
                             ++revision, clipboard_core::write_json(payload))
                      .ok());
    }
    int n = 0;
    // Rows go in in the order of the vector, so a later one gets a higher rowid and is the newer
    // payload. The counter runs across both owners, which keeps the ids apart.
    for (const auto& [owner, payload] : outbox_) {
      ASSERT_TRUE(db.execute("INSERT INTO shared_outbox(id,owner,entity,base,payload,due) "
                             "VALUES(?1,?2,?3,0,?4,0)",
                             "row-" + std::to_string(n++), owner, payload.identity(),
                             clipboard_core::write_json(payload))
                      .ok());
    }
    exec(db, "COMMIT");
  }

 private:
  struct Item {
    std::string id;
    std::string fingerprint;
    bool favorite;
    std::optional<std::int64_t> deleted_at;
    std::vector<std::string> links;
  };

  static std::string fingerprint(int i) {
    std::string fp(64, '0');
    fp.back() = static_cast<char>('a' + i);
    return fp;
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  // Makes one change to the catalog: a later time, another name, a group less or a group more. An
  // empty list can only gain one, and no position is drawn for it, as the remainder by a size of 0
  // is undefined.
  void tweak(std::vector<Group>& groups) {
    const int change = groups.empty() ? 3 : pick(0, 3);
    const std::size_t at = groups.empty() ? 0 : rng_() % groups.size();
    auto has = [&](int g) {
      return std::any_of(groups.begin(), groups.end(), [&](const Group& group) { return group.id == group_id(g); });
    };
    switch (change) {
      case 0: groups[at].created_at += 1; break;
      case 1: groups[at].name = kNames[0] + groups[at].name; break;
      case 2: groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(at)); break;
      default:
        // Adds the first group missing: with 1, 2 and 4 present it is 3. With all six present
        // nothing is added and the catalog stays as it was.
        for (int g = 1; g <= 6; ++g) {
          if (!has(g)) {
            groups.push_back({group_id(g), kNames[g], pick(1, 5)});
            break;
          }
        }
    }
  }

  // The group ids come from all six, so a record can name a group that is in neither the catalog
  // nor the local list. A reason is set only for a deleted record.
  SharedPayload random_record(const std::string& fp) {
    SharedPayload::Record record{1, fp, chance(0.4), {}, chance(0.4), ""};
    for (int g = 1; g <= 6; ++g) {
      if (chance(0.25)) record.group_ids.push_back(group_id(g));
    }
    if (record.deleted) record.reason = chance(0.5) ? "explicit" : "expired";
    return SharedPayload{std::move(record)};
  }

  std::mt19937 rng_;
  std::vector<Group> local_groups_;
  std::optional<std::vector<Group>> catalog_;
  std::vector<Item> items_;
  std::vector<std::pair<std::string, SharedPayload>> cache_;
  std::vector<std::pair<std::string, SharedPayload>> outbox_;
};

class RebuildEquivalenceTest : public StoreTest {
 protected:
  // The reference is a second store with the same key and clock but its own file. Only its
  // connection is used: reference_rebuild() writes there, and the store's own rebuild is not
  // called on it.
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
    auto other = Store::open((dir_.path() / "reference.sqlite3").string(), key_, clock_);
    ASSERT_TRUE(other.ok()) << other.message();
    reference_.emplace(std::move(other.value()));
    // Hundreds of states are written and rebuilt: durability is of no use here.
    exec(db(), "PRAGMA synchronous = OFF");
    exec(reference_->connection(), "PRAGMA synchronous = OFF");
  }
  std::optional<Store> reference_;
};

TEST_F(RebuildEquivalenceTest, EndsWhereApplyingEveryPayloadInTurnEnds) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    const RandomState state(seed);
    state.write(db());
    state.write(reference_->connection());
    // Set before both rebuilds, so that a time either of them stores is the same in both.
    clock_.set(kStart + seed);
    exec(reference_->connection(), "BEGIN");
    reference_rebuild(reference_->connection(), "S", clock_.now_ms());
    exec(reference_->connection(), "COMMIT");
    auto rebuilt = store().shared_rebuild("S");
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.message();
    ASSERT_EQ(local_state(db()), local_state(reference_->connection())) << "seed " << seed;

    // A state already applied is written no further.
    const auto before = sqlite3_total_changes64(db().handle());
    // SQLite counts each row inserted, updated or deleted, even an update to the same value, so an
    // equal total proves that no row was written. The clock moves on because a later time alone
    // must be no reason to write.
    clock_.advance(1);
    ASSERT_TRUE(store().shared_rebuild("S").ok());
    ASSERT_EQ(sqlite3_total_changes64(db().handle()), before) << "seed " << seed;
  }
}

// ---- the scanner of stored payloads ----

void expect_same_reading(const std::string& text) {
  // read_stored_payload() has to match the full reader in everything, error text included. The
  // scanner is held to less: it may decline a text, but a record it does return has to be the one
  // the full reader finds.
  const auto full = parse_shared_payload(std::string_view(text));
  const auto read = read_stored_payload(text);
  ASSERT_EQ(read.ok(), full.ok()) << text;
  if (full.ok()) {
    EXPECT_EQ(*read, *full) << text;
  } else {
    EXPECT_EQ(read.message(), full.message()) << text;
  }
  if (auto scanned = scan_written_record(text)) {
    ASSERT_TRUE(full.ok()) << text;
    ASSERT_NE(full->record(), nullptr) << text;
    EXPECT_EQ(*scanned, *full->record()) << text;
  }
}

TEST(StoredPayloadTest, ScannerReadsTheWritersRecordsAndNothingElse) {
  const std::string fp(64, 'a');
  // The edges of the writer's form: the largest 32-bit version, empty strings, and JSON
  // punctuation inside a string, which must not end a field.
  const SharedPayload::Record written[] = {
      {1, fp, true, {}, false, ""},
      {1, fp, false, {"group-1", "group-2"}, true, "expired"},
      {0, "", false, {""}, false, "explicit"},
      {4294967295u, "x y", true, {"a b"}, true, "Odd {}[]:,"},
  };
  for (const auto& record : written) {
    const std::string text = clipboard_core::write_json(SharedPayload{record});
    auto scanned = scan_written_record(text);
    ASSERT_TRUE(scanned) << text;
    EXPECT_EQ(*scanned, record);
    expect_same_reading(text);
  }
  // Valid payloads outside the writer's exact form go to the full reader, and so do errors.
  const std::string base = clipboard_core::write_json(SharedPayload{written[0]});
  // Each text leaves the written form in one point: a trailing space, a leading zero, a version
  // one above 4294967295, a fraction, an escape, a letter outside ASCII, no reason, a catalog in
  // place of a record. The scanner only has to decline; whether the text is valid is the full
  // reader's decision.
  const std::string others[] = {
      base + " ",
      "{\"kind\":\"record\",\"version\":01,\"fingerprint\":\"a\",\"favorite\":true,\"groupIds\":[],"
      "\"deleted\":false,\"reason\":\"\"}",
      "{\"kind\":\"record\",\"version\":4294967296,\"fingerprint\":\"a\",\"favorite\":true,"
      "\"groupIds\":[],\"deleted\":false,\"reason\":\"\"}",
      "{\"kind\":\"record\",\"version\":1.0,\"fingerprint\":\"a\",\"favorite\":true,\"groupIds\":[],"
      "\"deleted\":false,\"reason\":\"\"}",
      "{\"kind\":\"record\",\"version\":1,\"fingerprint\":\"\\u0061\",\"favorite\":true,"
      "\"groupIds\":[],\"deleted\":false,\"reason\":\"\"}",
      "{\"kind\":\"record\",\"version\":1,\"fingerprint\":\"é\",\"favorite\":true,\"groupIds\":[],"
      "\"deleted\":false,\"reason\":\"\"}",
      "{\"kind\":\"record\",\"version\":1,\"fingerprint\":\"a\",\"favorite\":true,\"groupIds\":[],"
      "\"deleted\":false}",
      clipboard_core::write_json(SharedPayload{SharedPayload::Groups{1, {{group_id(1), "A", 1}}}}),
  };
  for (const std::string& text : others) {
    EXPECT_FALSE(scan_written_record(text)) << text;
    expect_same_reading(text);
  }
}

TEST(StoredPayloadTest, ScannerAgreesWithTheFullReaderOnEditedTexts) {
  // A fixed seed, and remainders in place of a distribution, give the same texts with every
  // standard library.
  std::mt19937 rng(7);
  // Punctuation and digits that can turn the text into another valid one or break it, a control
  // byte, and 0xc3, which opens a two-byte UTF-8 character and is invalid alone.
  const std::string pieces[] = {"\"", ",",  " ", "0", "9",    "}",   "]",    "[",
                                "x",  "\\", ":", "-", "true", "1e2", "\x01", "\xc3"};
  const SharedPayload::Record record{1, std::string(64, 'b'), false, {"group-1", "g2"}, true, "explicit"};
  const std::string written = clipboard_core::write_json(SharedPayload{record});
  for (int round = 0; round < 5000; ++round) {
    std::string text = written;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < text.size()) text.erase(at, 1);
          break;
        case 1: text.insert(at, pieces[rng() % std::size(pieces)]); break;
        default:
          if (at < text.size()) text.replace(at, 1, pieces[rng() % std::size(pieces)]);
      }
    }
    expect_same_reading(text);
    // Stops at the first text that differs, rather than reporting up to 5000.
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace clipboard_store::testing
