// The metadata step on a scripted feed: checking and applying rows, the first start of
// replication, one upload a pass sealed once, the initializer's "finish" and the re-read of
// protected content.
#include <gtest/gtest.h>

#include <map>

#include "clipboard_core/content_token.hpp"
#include "clipboard_core/random.hpp"
#include "clipboard_core/strict_json.hpp"
#include "cloud/envelope.hpp"
#include "cloud/recovery_key.hpp"
#include "cloud/runtime.hpp"
#include "cloud/session_file.hpp"
#include "cloud_fixture.hpp"
#include "fake_transport.hpp"

namespace cloud {
namespace {

using clipboard_core::sync::SharedPayload;
using nlohmann::json;
using testing::Device;
using testing::FakeEngineClock;
using testing::FakeTransport;
using testing::SentRequest;
using testing::TempDir;

const char* const kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const char* const kDevice = "7d0c2a4e-8f6b-4c1d-9a3e-2b5f6c7d8e9f";
const char* const kOtherDevice = "00000000-1111-4222-8333-444444444444";
const char* const kOwner = "owner-1";
const char* const kEnvironment = "quillnest-dev-project-0001:br-dev-main-001:v1";
// Replication state in the store is kept per scope: the tests read "metadata-ready:" and
// "metadata-cursor:" with this text appended. The harness builds its secrets from the same
// environment and owner, so a change to one has to be made in the other.
const std::string kScope = std::string(kEnvironment) + ":" + kOwner;

Config test_config() {
  Config config;
  config.rest_host = "rest.test";
  config.auth_host = "auth.test";
  config.environment = kEnvironment;
  return config;
}

// Pads with 'e' on the left to 64 characters, so different numbers give different fingerprints of
// equal length: 9 becomes 63 e's and "9", 250 becomes 61 e's and "250".
std::string fingerprint(int n) {
  const std::string digits = std::to_string(n);
  return std::string(64 - digits.size(), 'e') + digits;
}

SharedPayload record(const std::string& fp, bool favorite, std::vector<std::string> groups = {}) {
  return SharedPayload{SharedPayload::Record{1, fp, favorite, std::move(groups), false, ""}};
}

SharedPayload catalog(std::vector<clipboard_core::Group> groups) {
  return SharedPayload{SharedPayload::Groups{1, std::move(groups)}};
}

// The name a payload has on the feed. A record's is a token derived from the key, environment,
// owner and fingerprint, so it can be recomputed here and compared with what a put sent; the
// catalog has the one fixed name "groups".
std::string entity_of(const SharedPayload& payload) {
  const auto* r = payload.record();
  if (r == nullptr) return "groups";
  auto key = key_bytes(kKey);
  return clipboard_core::sync::content_token(key->bytes(), kEnvironment, kOwner, r->fingerprint);
}

// Ties an envelope to its entity and operation. Opening it with either one changed fails, which is
// what the rows with a swapped entity or a fresh operation rely on.
std::string aad_of(const std::string& entity, const std::string& operation) {
  return aad_text(kEnvironment, kOwner, "meta:" + entity + ":" + operation);
}

// Opens what the runtime sealed, so a test can compare the hidden payload with the clear members
// beside it. A failure throws with the underlying message, which fails the test at once instead of
// comparing an empty payload.
SharedPayload opened(const json& envelope, const std::string& entity, const std::string& operation) {
  auto plain = open(kKey, envelope.dump(), aad_of(entity, operation));
  if (!plain) throw std::runtime_error(plain.message());
  auto payload =
      clipboard_core::sync::parse_shared_payload(std::span<const std::uint8_t>(plain->data(), plain->size()));
  if (!payload) throw std::runtime_error(payload.message());
  return *payload;
}

// The service's metadata feed in memory: each entity listed once, at the cursor of its newest
// row; a re-sent operation gets its row back; a stale base gets the entity's current row.
class Feed {
 public:
  // A change made on another device; answers the stored row for the test to alter.
  json& add(const SharedPayload& payload, const std::optional<json>& event = std::nullopt,
            const std::optional<std::string>& sealed_entity = std::nullopt) {
    // With sealed_entity both the row and the authenticated text carry that entity while the
    // payload keeps its own fingerprint. The envelope then opens, and the mismatch shows up only
    // when the payload is compared with the row.
    const std::string entity = sealed_entity.value_or(entity_of(payload));
    const std::string operation = clipboard_core::new_uuid_v4();
    const std::string text = clipboard_core::write_json(payload);
    auto sealed = seal(kKey, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                       aad_of(entity, operation));
    json row = clear_of(payload);
    row["entity"] = entity;
    row["operation"] = operation;
    row["envelope"] = json::parse(*sealed);
    // The event lies beside the envelope, outside the sealed payload and the clear members.
    if (event) row["event"] = *event;
    // The reference points at the row that pull will serve, so an alteration reaches the device.
    // The copy kept by operation is made earlier and stays as it was. The reference holds until
    // the same entity is stored again, which erases the old row.
    return store(entity, operation, std::move(row), revision_of(entity) + 1);
  }

  // Answers rows with a cursor strictly above "after", in cursor order and at most 100. With 250
  // rows, "0" gives cursors 1 to 100, "100" gives 101 to 200 and "200" gives the last 50. Cursors
  // travel as decimal text.
  json pull(const json& data) {
    const std::int64_t after = std::stoll(data.at("after").get<std::string>());
    json changes = json::array();
    for (auto it = rows_.upper_bound(after); it != rows_.end() && changes.size() < 100; ++it)
      changes.push_back(it->second);
    return {{"changes", changes}, {"initialized", initialized}, {"initializer", initializer}};
  }

  json put(const json& data) {
    const std::string operation = data.at("operation");
    const std::string entity = data.at("entity");
    // This has to come before the base check. A put on base 1 is stored as revision 2; when it is
    // sent again its base is already behind, and the check below would treat the device's own
    // change as a conflict.
    if (auto seen = by_operation_.find(operation); seen != by_operation_.end())
      return {{"row", without_cursor(seen->second)}};
    const std::int64_t base = std::stoll(data.at("base").get<std::string>());
    // The check applies to entities the feed already has; the first put of a new entity is stored
    // whatever its base. A refused put changes nothing, and the caller can tell by the foreign
    // operation in the row it gets back.
    if (auto current = cursor_of_.find(entity); current != cursor_of_.end() && revision_of(entity) != base) {
      return {{"row", without_cursor(rows_.at(current->second))}};
    }
    json row = {{"entity", entity},
                {"operation", operation},
                {"envelope", data.at("envelope")},
                {"favorite", data.at("favorite")},
                {"groupIds", data.at("groupIds")},
                {"deleted", data.at("deleted")}};
    // The reply leaves out the cursor, so a put gives the device nothing to move its feed position
    // with. The row still comes back in a later pull.
    return {{"row", without_cursor(store(entity, operation, std::move(row), base + 1))}};
  }

  std::size_t size() const { return rows_.size(); }

  bool initialized = false;
  json initializer = nullptr;

 private:
  // The members a row shows outside its envelope. A catalog uses the same three: its groupIds are
  // the ids of its groups in order, and favorite and deleted are false.
  static json clear_of(const SharedPayload& payload) {
    if (const auto* r = payload.record())
      return {{"favorite", r->favorite}, {"groupIds", r->group_ids}, {"deleted", r->deleted}};
    json ids = json::array();
    for (const auto& g : payload.groups()->groups) ids.push_back(g.id);
    return {{"favorite", false}, {"groupIds", ids}, {"deleted", false}};
  }
  static json without_cursor(json row) {
    row.erase("cursor");
    return row;
  }
  // An entity without a row counts as revision 0, so the first row added for it gets revision 1.
  std::int64_t revision_of(const std::string& entity) const {
    auto it = cursor_of_.find(entity);
    return it == cursor_of_.end() ? 0 : std::stoll(rows_.at(it->second).at("revision").get<std::string>());
  }
  // Moves an entity to the end of the feed: its old row goes and the new one takes the next
  // cursor, which all entities share. A catalog at cursor 1 that is stored again may sit at cursor
  // 2 with nothing left at 1, so cursors can have gaps while each entity is listed once.
  json& store(const std::string& entity, const std::string& operation, json row, std::int64_t revision) {
    if (auto old = cursor_of_.find(entity); old != cursor_of_.end()) rows_.erase(old->second);
    const std::int64_t cursor = ++cursor_;
    row["revision"] = std::to_string(revision);
    row["cursor"] = std::to_string(cursor);
    cursor_of_[entity] = cursor;
    // Copied here because the next line moves the row away.
    by_operation_[operation] = row;
    return rows_[cursor] = std::move(row);
  }

  std::int64_t cursor_ = 0;
  std::map<std::int64_t, json> rows_;
  std::map<std::string, std::int64_t> cursor_of_;
  std::map<std::string, json> by_operation_;
};

// One metadata request as the service received it.
struct Call {
  std::string channel;  // "" for the REST function
  std::string action;
  json data;
  std::size_t rows = 0;  // rows in a pull's reply
};

// One device's runtime and store on the scripted feed; the metadata step is called directly.
struct Harness {
  using Fault = std::function<std::optional<clipboard_core::Result<HttpReply>>(const Call&)>;

  // The scripted service captures this object, so a harness has to stay where it was built. Feed
  // and fault are looked up at each request, which lets a test change them between passes.
  Harness() {
    device = std::make_unique<Device>(dir.path(), clock, test_config());
    transport->answer([this](const SentRequest& request) -> clipboard_core::Result<HttpReply> {
      if (request.url.ends_with("/get-session")) return testing::json_reply(200, R"({"user":{"id":"owner-1"}})");
      if (request.url.ends_with("/token")) return testing::api_token_reply("owner-1");
      if (request.url.ends_with("/token/anonymous")) return testing::json_reply(200, R"({"token":"anonymous"})");
      // An empty body would make the JSON parser throw, so it is answered before parsing.
      if (request.body.empty()) return testing::json_reply(404, "{}");
      const json body = json::parse(request.body);
      Call call;
      if (request.url.ends_with("/rest/v1/rpc/clipboard_metadata_v1")) {
        call = {"", body.at("p_action"), body.at("p_data")};
      } else if (request.url.ends_with("/rpc/clipboard_pairing_v2") && body.value("p_path", "") == "/grant/data") {
        // The grant request carries its action in the signed raw text.
        const json raw = json::parse(body.at("p_raw").get<std::string>());
        call = {raw.at("channel"), raw.at("action"), raw.at("data")};
      } else {
        return testing::json_reply(404, "{}");
      }
      // The fault is asked before the feed. A request it answers is recorded in sent but leaves
      // the feed untouched, as if the service had not stored it; nullopt lets the request through.
      if (fault) {
        if (auto reply = fault(call)) {
          sent.push_back(call);
          return *reply;
        }
      }
      // Other actions, "finish" among them, get an empty object. The feed does not set initialized
      // by itself when a device finishes; a test sets it by hand.
      json reply = json::object();
      if (call.action == "pull") {
        reply = feed.pull(call.data);
        call.rows = reply["changes"].size();
      } else if (call.action == "put") {
        reply = feed.put(call.data);
      }
      // Recorded after the reply is built so that a pull's row count is included.
      sent.push_back(call);
      return testing::json_reply(200, reply.dump());
    });
    runtime.engine = device->engine;
    runtime.client = transport;
    runtime.session_path = dir.path() / kSessionFileName;
    runtime.secrets.cookie = "a.session_token=c";
    runtime.secrets.owner = kOwner;
    runtime.secrets.email = "a@b.test";
    runtime.secrets.key = kKey;
    runtime.secrets.enabled = true;
    runtime.secrets.device = kDevice;
    runtime.secrets.environment = kEnvironment;
    // Makes the re-read of protected content due on the very first pass.
    runtime.protected_backfill_due = clock->now();
    // Has to name the scope that follows from the secrets above. The grant test changes the
    // secrets and therefore sets this value again.
    device->set_sync_value("active_owner", kScope);
  }

  clipboard_core::Result<std::vector<WipingJson>> pass() { return runtime.metadata_sync(device->app, *device->state); }
  // For passes that must succeed. A failure is recorded with its message and the test goes on with
  // an empty list of events.
  std::vector<WipingJson> pass_ok() {
    auto done = pass();
    EXPECT_TRUE(done) << done.message();
    return done ? std::move(*done) : std::vector<WipingJson>{};
  }

  // The data lock is held for as long as body runs. Body must not call with_store or start a pass,
  // since either would ask for the same lock again.
  template <class F>
  auto with_store(F&& body) {
    auto inner = device->state->inner->lock();
    return body((*inner)->store);
  }
  // A local text record; answers its fingerprint.
  std::string add(const std::string& text) {
    // Application and device names are fixed, so a test can build the same item elsewhere and
    // expect the same fingerprint. Capturing also leaves an upload waiting in sync_outbox, which
    // matters to the tests of "finish".
    const auto item = clipboard_core::ClipboardItem::from_text(text, "Editor", "org.example.editor", "desk");
    EXPECT_TRUE(with_store([&](clipboard_store::Store& store) { return store.capture(item); }));
    return item.fingerprint;
  }
  std::string id_of(const std::string& fp) {
    return *with_store([&](clipboard_store::Store& store) { return store.id_for_fingerprint(fp); });
  }
  // Runs the query as a subquery, so it must yield a single value. No row and NULL both come back
  // as "", which therefore cannot be told from an empty text. A failing query is reported and also
  // gives "".
  std::string scalar(const std::string& query) {
    auto texts = with_store([&](clipboard_store::Store& store) {
      return store.connection().texts("SELECT COALESCE(CAST((" + query + ") AS TEXT),'')");
    });
    EXPECT_TRUE(texts) << query;
    return texts && !texts->empty() ? texts->front() : "";
  }
  // A query that fails gives an empty text, on which stoll throws, so a misspelt table ends the
  // test instead of counting as 0.
  std::int64_t count(const std::string& table) { return std::stoll(scalar("SELECT count(*) FROM " + table)); }
  bool favourite(const std::string& fp) {
    return scalar("SELECT favorite FROM items WHERE fingerprint='" + fp + "'") == "1";
  }
  std::optional<std::string> value(const std::string& key) { return device->sync_value(key); }
  // Answers copies, so a list taken before a pass does not grow with it and has to be fetched
  // again afterwards.
  std::vector<Call> calls(const std::string& action) const {
    std::vector<Call> out;
    for (const auto& c : sent) {
      if (c.action == action) out.push_back(c);
    }
    return out;
  }
  // Page reloads so far; the two events always come together.
  std::size_t reloads() const {
    EXPECT_EQ(device->app.count("history_changed"), device->app.count("groups_changed"));
    return device->app.count("history_changed");
  }

  // Members are built in this order and destroyed in reverse. The directory, clock and transport
  // come first because the device and runtime use them.
  TempDir dir;
  std::shared_ptr<FakeEngineClock> clock = std::make_shared<FakeEngineClock>();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::unique_ptr<Device> device;
  Runtime runtime;
  Feed feed;
  std::vector<Call> sent;
  Fault fault;
};

TEST(MetadataStep, BeforeTheServiceIsInitialisedRowsAreOnlyCached) {
  Harness m;
  const std::string fp = m.add("first");
  // The feed is not initialised yet, and this row takes cursor 1. The item it names is already in
  // the history, so an early application would show as a favourite.
  m.feed.add(record(fp, true));
  m.pass_ok();
  ASSERT_EQ(m.calls("pull").size(), 1u);
  EXPECT_EQ(m.calls("pull")[0].data, json({{"after", "0"}}));
  EXPECT_EQ(m.calls("pull")[0].channel, "");
  EXPECT_FALSE(m.favourite(fp));  // cached, not applied
  EXPECT_EQ(m.count("shared_cache"), 1);
  EXPECT_EQ(m.value("metadata-ready:" + kScope), std::nullopt);
  EXPECT_EQ(m.value("metadata-cursor:" + kScope), "1");
  EXPECT_EQ(m.reloads(), 1u);
  EXPECT_TRUE(m.runtime.status.last_success);

  // Nothing new: no reload, nothing to put.
  m.runtime.status.last_success.reset();
  m.pass_ok();
  EXPECT_EQ(m.calls("pull").back().data, json({{"after", "1"}}));
  EXPECT_EQ(m.reloads(), 1u);
  EXPECT_FALSE(m.runtime.status.last_success);
  EXPECT_EQ(m.calls("put").size(), 0u);

  // Once the service is initialised the cached row reaches the history.
  m.feed.initialized = true;
  // This pull brings no new row, so the favourite can only come from the cache filled by the first
  // pass.
  m.pass_ok();
  EXPECT_EQ(m.value("metadata-ready:" + kScope), "1");
  EXPECT_TRUE(m.favourite(fp));
  EXPECT_GE(m.reloads(), 2u);
}

// A full page of 100 may have more behind it, so replication waits for a shorter one. With 99 rows
// the first pass starts it; with 100 the second pass pulls an empty page and starts it then.
TEST(MetadataStep, ReplicationStartsWithTheFirstPageThatIsNotFull) {
  struct Case {
    int rows;  // the account's catalog and favourites of rows - 1 contents
    bool starts;
    std::int64_t cached;
  };
  // An empty feed is a new account: the start queues this device's catalog, put at once.
  for (const Case c : {Case{0, true, 1}, Case{30, true, 30}, Case{99, true, 99}, Case{100, false, 100}}) {
    SCOPED_TRACE(c.rows);
    Harness m;
    const std::string fp = m.add("mine");
    if (c.rows > 0) m.feed.add(catalog({}));
    // The catalog counts as one row, so 30 means the catalog and 29 favourites. The first
    // favourite is this device's own item, which makes the application visible in the history; the
    // others have no content here.
    for (int i = 1; i < c.rows; ++i) m.feed.add(record(i == 1 ? fp : fingerprint(i), true));
    m.feed.initialized = true;
    m.pass_ok();
    EXPECT_EQ(m.value("metadata-ready:" + kScope).has_value(), c.starts);
    EXPECT_EQ(m.favourite(fp), c.starts && c.rows > 1);
    EXPECT_EQ(m.count("shared_cache"), c.cached);
    EXPECT_EQ(m.reloads(), 1u);  // also after the empty page that started replication
    m.pass_ok();
    EXPECT_EQ(m.value("metadata-ready:" + kScope), "1");
    EXPECT_EQ(m.favourite(fp), c.rows > 1);
    if (c.starts) {
      m.pass_ok();
      // Three passes leave room for one reload beyond the first, such as the one when this
      // device's own catalog returns through the feed.
      EXPECT_LE(m.reloads(), 2u);  // quiet once settled
    }
  }
}

// The clear members are open to change on the service, so each has to agree with the sealed
// payload, and the entity with its fingerprint. Revisions must be positive decimal text that fits
// 64 signed bits.
TEST(MetadataStep, ARowFailingItsChecksStopsTheStepAtThatRow) {
  struct Case {
    const char* name;
    std::function<void(json&)> alter;
    std::string error;
    std::optional<std::string> sealed_entity = std::nullopt;
  };
  // Each case spoils one property of an otherwise good row. The largest accepted range ends at
  // 9223372036854775807, so the case past 64 bits is one above it. A fresh UUID passes the format
  // check and fails later, when the envelope is opened.
  const Case cases[] = {
      {"sealed for another content", [](json&) {}, "元数据认证字段不一致", entity_of(record(fingerprint(9), true))},
      {"clear favourite differs", [](json& r) { r["favorite"] = false; }, "元数据认证字段不一致"},
      {"clear favourite missing", [](json& r) { r.erase("favorite"); }, "元数据认证字段不一致"},
      {"clear group ids differ", [](json& r) { r["groupIds"] = json::array(); }, "元数据认证字段不一致"},
      {"clear deletion differs", [](json& r) { r["deleted"] = true; }, "元数据认证字段不一致"},
      {"entity of another content", [](json& r) { r["entity"] = std::string(64, 'a'); }, "恢复密钥不匹配或内容已损坏"},
      {"revision 0", [](json& r) { r["revision"] = "0"; }, "元数据版本无效"},
      {"revision negative", [](json& r) { r["revision"] = "-3"; }, "元数据版本无效"},
      {"revision missing", [](json& r) { r.erase("revision"); }, "元数据版本缺失"},
      {"revision a number", [](json& r) { r["revision"] = 4; }, "元数据版本缺失"},
      {"revision not decimal", [](json& r) { r["revision"] = "4x"; }, "元数据版本不是有效的整数"},
      {"revision past 64 bits", [](json& r) { r["revision"] = "9223372036854775808"; }, "元数据版本不是有效的整数"},
      {"entity missing", [](json& r) { r.erase("entity"); }, "元数据标识缺失"},
      {"operation missing", [](json& r) { r.erase("operation"); }, "元数据操作标识缺失"},
      {"operation not a UUID", [](json& r) { r["operation"] = "op-1"; }, "元数据操作标识不是有效的 UUID"},
      {"sealed under another operation", [](json& r) { r["operation"] = clipboard_core::new_uuid_v4(); },
       "恢复密钥不匹配或内容已损坏"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness m;
    // Three good contents take cursors 1, 2 and 3 and only the middle row is spoilt. The saved
    // cursor must then read 1: a 2 would skip the bad row for good, and a missing value would mean
    // the good row was lost with it.
    const std::string before = m.add("before"), bad = m.add("bad"), after = m.add("after");
    m.feed.add(record(before, true));
    // The row starts as a favourite with one group and not deleted, so every altered clear member
    // really differs from what is sealed.
    c.alter(
        m.feed.add(record(bad, true, {"group-00000000-0000-4000-8000-000000000001"}), std::nullopt, c.sealed_entity));
    m.feed.add(record(after, true));
    auto done = m.pass();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.message(), c.error);
    // The row before stays recorded and the cursor stops there; the rest waits.
    EXPECT_EQ(m.count("shared_cache"), 1);
    EXPECT_EQ(m.value("metadata-cursor:" + kScope), "1");
    EXPECT_EQ(m.reloads(), 0u);
  }
}

TEST(MetadataStep, OneLocalChangeIsPutAPassWithItsClearMembers) {
  Harness m;
  // Takes cursor 1 and revision 1, which is why the catalog put below names base "1".
  m.feed.add(catalog({}));  // the account exists: this device joins it
  m.feed.initialized = true;
  const std::string fp = m.add("grouped");
  m.pass_ok();
  ASSERT_EQ(m.value("metadata-ready:" + kScope), "1");
  ASSERT_EQ(m.calls("put").size(), 0u);

  auto group =
      m.with_store([id = m.id_of(fp)](clipboard_store::Store& store) { return store.create_group("工作", {id}); });
  ASSERT_TRUE(group) << group.message();
  // Creating one group with one member makes two changes. A pass puts one of them, so two passes
  // are needed to empty the outbox.
  ASSERT_EQ(m.count("shared_outbox"), 2);  // the catalog, then the member's record
  const std::size_t reloads = m.reloads();

  m.pass_ok();
  auto puts = m.calls("put");
  ASSERT_EQ(puts.size(), 1u);
  const json catalog_put = puts[0].data;
  EXPECT_EQ(catalog_put["entity"], "groups");
  EXPECT_EQ(catalog_put["base"], "1");
  EXPECT_EQ(catalog_put["favorite"], false);
  EXPECT_EQ(catalog_put["deleted"], false);
  EXPECT_EQ(catalog_put["reason"], "");
  EXPECT_EQ(catalog_put["groupIds"], json::array({group->id}));
  EXPECT_EQ(catalog_put["device"], kDevice);
  // JSON objects list their members sorted by key, so the order is stable. Comparing the whole
  // list also catches an extra member sent outside the envelope.
  std::vector<std::string> keys;
  for (const auto& [key, v] : catalog_put.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"base", "deleted", "device", "entity", "envelope", "favorite", "groupIds",
                                            "operation", "reason"}));
  EXPECT_EQ(opened(catalog_put["envelope"], "groups", catalog_put["operation"]), catalog({*group}));
  EXPECT_EQ(m.count("shared_outbox"), 1);  // acknowledged and removed; the record waits
  // The acknowledged row is cached straight from the put's reply: base 1 plus one gives revision
  // 2.
  EXPECT_EQ(m.scalar("SELECT revision FROM shared_cache WHERE entity='groups'"), "2");
  EXPECT_EQ(m.reloads(), reloads + 1);

  m.pass_ok();
  puts = m.calls("put");
  ASSERT_EQ(puts.size(), 2u);
  const std::string entity = entity_of(record(fp, false));
  EXPECT_EQ(puts[1].data["entity"], entity);
  // The service has no row for this content yet, so the change builds on revision 0.
  EXPECT_EQ(puts[1].data["base"], "0");
  EXPECT_EQ(puts[1].data["favorite"], false);
  EXPECT_EQ(puts[1].data["groupIds"], json::array({group->id}));
  EXPECT_EQ(opened(puts[1].data["envelope"], entity, puts[1].data["operation"]), record(fp, false, {group->id}));
  EXPECT_EQ(m.count("shared_outbox"), 0);

  // The own rows come back in the feed; then the step is quiet.
  m.pass_ok();
  const std::size_t settled = m.reloads();
  m.pass_ok();
  EXPECT_EQ(m.reloads(), settled);
  EXPECT_EQ(m.calls("put").size(), 2u);
  EXPECT_EQ(m.scalar("SELECT name FROM groups"), "工作");
}

TEST(MetadataStep, AFailedPutSendsTheSameSealedEnvelopeOnTheNextPass) {
  struct Case {
    const char* name;
    std::optional<clipboard_core::Result<HttpReply>> reply;
    std::string error;
    std::size_t sessions;  // get-session requests after the retry
  };
  // A refused session has no fixed message here, so its empty error skips that comparison; instead
  // the retry must have asked for the session a second time.
  const Case cases[] = {
      {"not sent", clipboard_core::Result<HttpReply>(clipboard_core::fail("Couldn't connect to server")),
       "无法同步收藏与分组", 1},
      {"no row in the reply", testing::json_reply(200, "{}"), "云端未确认元数据版本", 1},
      {"401", testing::json_reply(401, "{}"), "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness m;
    m.feed.add(catalog({}));
    m.feed.initialized = true;
    const std::string fp = m.add("liked");
    m.pass_ok();
    // The id is looked up in the capture, before with_store takes the lock; inside the body the
    // lookup would need the lock already held.
    ASSERT_TRUE(m.with_store([id = m.id_of(fp)](clipboard_store::Store& store) { return store.favorite(id, true); }));
    bool failed = false;
    // Fails the first put and lets pulls and the retry through. The feed has not seen the failed
    // put, so the retry is stored as a new change and not answered from an earlier operation.
    m.fault = [&](const Call& call) -> std::optional<clipboard_core::Result<HttpReply>> {
      if (call.action != "put" || failed) return std::nullopt;
      failed = true;
      return c.reply;
    };
    auto first = m.pass();
    ASSERT_FALSE(first);
    if (!c.error.empty()) {
      EXPECT_EQ(first.message(), c.error);
    }
    // The sealed envelope is already in the outbox after the failure. The retry has to send it
    // with the same operation, so that a service that did store the first attempt recognises the
    // second.
    const std::string stored = m.scalar("SELECT envelope FROM shared_outbox");
    ASSERT_FALSE(stored.empty());
    m.pass_ok();
    auto puts = m.calls("put");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[1].data, puts[0].data);
    EXPECT_EQ(puts[1].data["envelope"], json::parse(stored));
    EXPECT_EQ(m.count("shared_outbox"), 0);
    EXPECT_EQ(m.transport->count("/get-session"), c.sessions);
  }
}

TEST(MetadataStep, OnlyTheInitializerFinishesAndOnlyWithNothingWaiting) {
  struct Case {
    const char* name;
    bool initialized;
    json initializer;
    bool capture_waits;
    bool finishes;
  };
  // In the first case the single pass starts replication, puts the empty catalog and finishes,
  // since nothing else waits. An upload still in sync_outbox holds the finish back.
  const Case cases[] = {
      {"this device, nothing waits", false, kDevice, false, true},
      {"this device, a capture waits", false, kDevice, true, false},
      {"another device", false, kOtherDevice, false, false},
      {"no initializer", false, nullptr, false, false},
      {"already initialised", true, kDevice, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness m;
    if (c.capture_waits) m.add("waiting upload");
    m.feed.initialized = c.initialized;
    m.feed.initializer = c.initializer;
    m.pass_ok();
    const auto finishes = m.calls("finish");
    ASSERT_EQ(finishes.size(), c.finishes ? 1u : 0u);
    if (c.finishes) {
      EXPECT_EQ(finishes[0].data, json({{"device", kDevice}}));
    }
  }
}

// The initializer's favourites must be out before "finish", or a device that starts on
// "initialized" meets an account without a catalog and sends an empty one.
TEST(MetadataStep, TheInitializerSendsItsFavouritesAndGroupsBeforeItFinishes) {
  Harness m;
  const std::string fp = m.add("liked before sync");
  const std::string id = m.id_of(fp);
  // Favourite and group are made before replication has started, so the start itself has to queue
  // them; they must also survive the start locally.
  ASSERT_TRUE(m.with_store([&](clipboard_store::Store& store) { return store.favorite(id, true); }));
  ASSERT_TRUE(m.with_store([&](clipboard_store::Store& store) { return store.create_group("工作", {id}); }));
  m.feed.initializer = kDevice;
  m.pass_ok();
  EXPECT_EQ(m.value("metadata-ready:" + kScope), "1");
  EXPECT_TRUE(m.favourite(fp));
  ASSERT_EQ(m.calls("put").size(), 1u);
  EXPECT_EQ(m.calls("put")[0].data["entity"], "groups");
  EXPECT_EQ(m.calls("put")[0].data["groupIds"].size(), 1u);
  m.pass_ok();
  ASSERT_EQ(m.calls("put").size(), 2u);
  EXPECT_EQ(m.calls("put")[1].data["favorite"], true);
  // The record's content still waits in the sync outbox: no "finish" yet.
  EXPECT_EQ(m.count("sync_outbox"), 1);
  EXPECT_TRUE(m.calls("finish").empty());
  // Stands in for the content upload, which the metadata step called here does not do.
  ASSERT_TRUE(m.with_store(
      [](clipboard_store::Store& store) { return store.connection().execute("DELETE FROM sync_outbox"); }));
  m.pass_ok();
  EXPECT_EQ(m.calls("finish").size(), 1u);
  EXPECT_TRUE(m.favourite(fp));
  EXPECT_EQ(m.scalar("SELECT count(*) FROM groups"), "1");

  // Another device, not the initializer, waits for "initialized" before it starts.
  Harness other;
  other.feed.initializer = kOtherDevice;
  other.pass_ok();
  EXPECT_EQ(other.value("metadata-ready:" + kScope), std::nullopt);
  EXPECT_TRUE(other.calls("put").empty());
}

// Each pass first reads the feed from the saved cursor. While a favourite's content is missing
// here, a second pull walks the feed again from its own position to find the event that can fetch
// it.
TEST(MetadataStep, ProtectedContentIsReReadAPageAPassAtMostEveryThreeSeconds) {
  Harness m;
  // Only the fingerprint is computed; nothing is captured, so the content is missing on this
  // device until it is added near the end.
  const std::string missing =
      clipboard_core::ClipboardItem::from_text("kept elsewhere", "Editor", "org.example.editor", "desk").fingerprint;
  const json event = {{"id", "ev-7"}, {"cursor", "7"}, {"digest", std::string(64, 'd')}};
  m.feed.add(catalog({}));  // a joining device: its start puts nothing, so the feed stays at 250
  m.feed.add(record(missing, true), event);
  // Fills cursors 3 to 250 with records that are not favourites. Two full pages and one of 50 make
  // the walk last three passes.
  for (int i = 3; i <= 250; ++i) m.feed.add(record(fingerprint(i), false));
  m.feed.initialized = true;
  // Pulls of each pass: the feed's, then the re-read's (after, rows).
  auto pass_pulls = [&](Millis later) {
    m.clock->advance(later);
    const std::size_t before = m.calls("pull").size();
    auto events = m.pass_ok();
    std::vector<std::pair<std::string, std::size_t>> pulls;
    const auto all = m.calls("pull");
    for (std::size_t i = before; i < all.size(); ++i) pulls.emplace_back(all[i].data["after"], all[i].rows);
    return std::pair(pulls, events);
  };
  using Pulls = std::vector<std::pair<std::string, std::size_t>>;

  auto [first, events] = pass_pulls(Millis(0));
  // Both pulls start at 0 because neither position has moved before this pass.
  EXPECT_EQ(first, (Pulls{{"0", 100}, {"0", 100}}));
  // The content's event goes to the pull with the fingerprint it must have.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text_member(events[0], "id")->c_str(), std::string("ev-7"));
  EXPECT_EQ(text_member(events[0], "_expectedFingerprint")->c_str(), missing);
  // The next position is kept with its scope: the page just read ended at cursor 100.
  EXPECT_EQ(m.runtime.protected_backfill, std::pair(kScope, std::string("100")));

  EXPECT_EQ(pass_pulls(Millis(500)).first, (Pulls{{"100", 100}, {"100", 100}}));
  EXPECT_EQ(pass_pulls(Millis(500)).first, (Pulls{{"200", 50}, {"200", 50}}));
  // The page of 50 was not full, so the walk is over and its position is dropped.
  EXPECT_EQ(m.runtime.protected_backfill, std::nullopt);
  EXPECT_EQ(m.value("metadata-cursor:" + kScope), "250");  // moved by the feed's pulls only
  // The last page was read at 1000 ms on the test's clock. The passes at 1500 and 3500 ms read the
  // feed alone; at 4000 ms three seconds have gone by and a new walk starts at 0.
  EXPECT_EQ(pass_pulls(Millis(500)).first.size(), 1u);
  EXPECT_EQ(pass_pulls(Millis(2'000)).first.size(), 1u);
  const auto again = pass_pulls(Millis(500)).first;  // 3 s after the last page
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1], std::pair(std::string("0"), std::size_t{100}));

  // The content arrives: nothing to re-read, nothing to fetch.
  ASSERT_EQ(m.add("kept elsewhere"), missing);
  // Five seconds are more than the wait between walks, so the missing second pull is due to the
  // content being here. The position left at 100 by the walk just begun is dropped too.
  auto [quiet, none] = pass_pulls(Millis(5'000));
  EXPECT_EQ(quiet.size(), 1u);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(m.runtime.protected_backfill, std::nullopt);
}

TEST(MetadataStep, AFailingEmitterIsIgnoredAndAPoisonedDataMutexIsReported) {
  Harness m;
  m.feed.add(record(m.add("liked"), true));
  m.device->app.fail_emit(true);
  m.pass_ok();
  EXPECT_TRUE(m.runtime.status.last_success);
  try {
    // The lock is still held when the exception leaves this block, and its release during
    // unwinding is what marks the data as poisoned. The empty catch keeps the test running.
    auto held = m.device->state->inner->lock();
    throw std::runtime_error("a holder unwinds");
  } catch (const std::runtime_error&) {
  }
  auto done = m.pass();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.message(), "数据锁不可用");
}

TEST(MetadataStep, UnderATemporaryGrantTheFeedIsReadOverTheGrantAndNothingIsPut) {
  Harness m;
  const std::string fp = m.add("liked");
  // Ends one millisecond before the clock's present time, so the grant has already run out on the
  // first pass.
  TemporaryGrant grant{"grant-1", "grant-token", WipedString(43, 'A'), m.clock->epoch_ms() - 1, 2};
  m.runtime.secrets.cookie.clear();
  m.runtime.secrets.temporary = grant;
  // Read after the grant is set, because the scope may depend on it; the store's values below have
  // to use this one and not kScope.
  const std::string scope = m.runtime.scoped_owner();
  m.device->set_sync_value("active_owner", scope);
  // Marks replication as started by hand, so that the favourite below is queued without a first
  // pass.
  m.device->set_sync_value("metadata-ready:" + scope, "1");
  ASSERT_TRUE(m.with_store([id = m.id_of(fp)](clipboard_store::Store& store) { return store.favorite(id, true); }));
  ASSERT_EQ(m.count("shared_outbox"), 1);

  // An ended grant: the request goes nowhere, least of all to the account's function.
  auto ended = m.pass();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.message(), "24 小时临时授权已到期，请重新扫码");
  EXPECT_EQ(m.transport->sent().size(), 0u);

  // One minute ahead makes the same grant valid again without changing anything else.
  m.runtime.secrets.temporary->expires_at = m.clock->epoch_ms() + 60'000;
  m.feed.initialized = true;
  m.feed.add(record(m.add("remote"), true));
  auto done = m.pass();
  ASSERT_TRUE(done) << done.message();
  ASSERT_FALSE(m.sent.empty());
  for (const auto& call : m.sent) {
    EXPECT_EQ(call.channel, "metadata");
    EXPECT_EQ(call.action, "pull");
  }
  // The local favourite stays queued; under the grant it is neither sent nor thrown away.
  EXPECT_EQ(m.count("shared_outbox"), 1);
  EXPECT_EQ(m.transport->count("/clipboard_metadata_v1"), 0u);
}

}  // namespace
}  // namespace cloud
