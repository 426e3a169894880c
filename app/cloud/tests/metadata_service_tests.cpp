// The metadata step between two devices of one account against the development service over
// HTTPS (scripts/with-cloud-service.sh): the first device's favourites and groups start the
// account's replicated state, later changes reach the other device, and the reply's limits.
#include <gtest/gtest.h>

#include "clipboard_core/random.hpp"
#include "cloud/engine.hpp"
#include "cloud/transport.hpp"
#include "cloud_fixture.hpp"
#include "control_api.hpp"

namespace cloud {
namespace {

using nlohmann::json;
using testing::ControlApi;
using testing::Device;
using testing::FakeEngineClock;
using testing::TempDir;

const char* const kFunction = "/neondb/rest/v1/rpc/clipboard_metadata_v1";

std::string fresh_email() { return "t-" + clipboard_core::new_uuid_v4() + "@quillnest.test"; }

class MetadataService : public ::testing::Test {
 protected:
  void SetUp() override {
    control_.clear_faults();
    control_.clear_log();
  }
  void TearDown() override { control_.clear_faults(); }

  std::unique_ptr<Device> device(const std::filesystem::path& dir, const std::string& name) {
    auto made = std::make_unique<Device>(dir, clock_, testing::service_config(), name);
    auto started = made->start();
    EXPECT_TRUE(started) << (started ? "" : started.message());
    return made;
  }
  void sign_in(Device& d, const std::string& email) {
    ASSERT_EQ(d.call("cloud_send_code", {{"email", email}}).text(), "null");
    auto answer = d.call("cloud_login", {{"email", email}, {"code", control_.otp(email)}});
    ASSERT_FALSE(answer.is_error()) << answer.text();
  }
  // Turns sync on (with the account's key when given) and sends a heartbeat, which tells the
  // service which device this sign-in speaks for.
  std::string enable(Device& d, const std::optional<std::string>& key = std::nullopt) {
    json args = json::object();
    if (key) args["recoveryKey"] = *key;
    auto answer = d.call("cloud_enable", args);
    EXPECT_FALSE(answer.is_error()) << answer.text();
    auto runtime = d.cloud()->runtime.lock();
    (*runtime)->next_heartbeat = (*runtime)->now();
    auto beat = (*runtime)->directory(d.app, *d.state, *d.cloud());
    EXPECT_TRUE(beat) << (beat ? "" : beat.message());
    return key ? *key : json::parse(answer.text()).get<std::string>();
  }
  clipboard_core::Result<std::vector<WipingJson>> step(Device& d) {
    auto runtime = d.cloud()->runtime.lock();
    return (*runtime)->metadata_sync(d.app, *d.state);
  }
  // Metadata steps until one leaves nothing to send; fails the test after ten.
  void settle(Device& d) {
    for (int i = 0; i < 10; ++i) {
      auto done = step(d);
      ASSERT_TRUE(done) << done.message();
      if (!pending(d)) return;
    }
    FAIL() << "the metadata outbox did not empty";
  }
  bool pending(Device& d) {
    auto inner = d.state->inner->lock();
    return *(*inner)->store.shared_has_pending(*(*inner)->store.sync_value("active_owner").value());
  }
  template <class F>
  static auto with_store(Device& d, F&& body) {
    auto inner = d.state->inner->lock();
    return body((*inner)->store);
  }
  static std::string add(Device& d, const std::string& text) {
    const auto item = clipboard_core::ClipboardItem::from_text(text, "Editor", "org.example.editor", "desk");
    EXPECT_TRUE(with_store(d, [&](clipboard_store::Store& store) { return store.capture(item); }));
    return item.fingerprint;
  }
  static std::string id_of(Device& d, const std::string& fp) {
    return *with_store(d, [&](clipboard_store::Store& store) { return store.id_for_fingerprint(fp); });
  }
  static bool favourite(Device& d, const std::string& fp) {
    return with_store(d, [id = id_of(d, fp)](clipboard_store::Store& store) { return store.get(id); })->favorite;
  }
  static std::vector<std::string> group_names(Device& d) {
    auto groups = with_store(d, [](clipboard_store::Store& store) { return store.groups(); });
    std::vector<std::string> names;
    for (const auto& g : *groups) names.push_back(g.name);
    return names;
  }
  static std::vector<std::string> groups_of(Device& d, const std::string& fp) {
    return *with_store(d, [id = id_of(d, fp)](clipboard_store::Store& store) { return store.item_group_ids(id); });
  }
  static std::string cached_revision(Device& d, const std::string& entity) {
    auto texts = with_store(d, [&](clipboard_store::Store& store) {
      return store.connection().texts("SELECT CAST(revision AS TEXT) FROM shared_cache WHERE entity=?1", entity);
    });
    return texts && !texts->empty() ? texts->front() : "";
  }

  static std::string scope(Device& d) {
    auto runtime = d.cloud()->runtime.lock();
    return (*runtime)->scoped_owner();
  }
  static std::optional<std::pair<std::string, std::string>> reread(Device& d) {
    auto runtime = d.cloud()->runtime.lock();
    return (*runtime)->protected_backfill;
  }
  // The "after" of every metadata "pull" logged since the log was cleared; the log is cleared.
  std::vector<std::string> pulls() {
    std::vector<std::string> after;
    for (const auto& entry : control_.log()) {
      if (entry["path"] == kFunction && entry.value("action", "") == "pull") {
        after.push_back(entry["request"]["p_data"]["after"]);
      }
    }
    control_.clear_log();
    return after;
  }

  std::size_t finishes() {
    std::size_t n = 0;
    for (const auto& entry : control_.log())
      n += entry["path"] == kFunction && entry.value("action", "") == "finish" ? 1 : 0;
    return n;
  }

  ControlApi control_;
  std::shared_ptr<FakeEngineClock> clock_ = std::make_shared<FakeEngineClock>();
};

TEST_F(MetadataService, FavouritesAndGroupsMadeOnOneDeviceReachTheOther) {
  TempDir a_dir, b_dir;
  auto a = device(a_dir.path(), "A");
  auto b = device(b_dir.path(), "B");
  const std::string email = fresh_email();

  // A holds a favourite and a group before sync is on.
  const std::string liked = add(*a, "liked on A"), filed = add(*a, "filed on A");
  ASSERT_TRUE(with_store(*a, [id = id_of(*a, liked)](clipboard_store::Store& s) { return s.favorite(id, true); }));
  auto work =
      with_store(*a, [id = id_of(*a, filed)](clipboard_store::Store& s) { return s.create_group("工作", {id}); });
  ASSERT_TRUE(work) << work.message();
  sign_in(*a, email);
  const std::string key = enable(*a);

  // A is the account's first device: it starts replication with what it holds at once, and
  // finishes only when all of it is out.
  auto first = step(*a);
  ASSERT_TRUE(first) << first.message();
  EXPECT_EQ(control_.logged(kFunction), 2u);  // "pull" and the catalog's "put"
  settle(*a);
  EXPECT_TRUE(favourite(*a, liked));
  EXPECT_EQ(group_names(*a), std::vector<std::string>{"工作"});
  EXPECT_EQ(groups_of(*a, filed), std::vector<std::string>{work->id});
  EXPECT_EQ(cached_revision(*a, "groups"), "1");  // the service took the put
  EXPECT_EQ(finishes(), 0u);                      // the two contents still wait for their uploads
  // Only the metadata step runs here, and B holds both contents: their uploads are let go.
  ASSERT_TRUE(
      with_store(*a, [](clipboard_store::Store& s) { return s.connection().execute("DELETE FROM sync_outbox"); }));
  ASSERT_TRUE(step(*a));
  EXPECT_EQ(finishes(), 1u);

  // B holds the same contents, joins and takes the account's state.
  add(*b, "liked on A");
  add(*b, "filed on A");
  add(*b, "liked later");
  sign_in(*b, email);
  enable(*b, key);
  settle(*b);
  EXPECT_TRUE(favourite(*b, liked));
  EXPECT_EQ(group_names(*b), std::vector<std::string>{"工作"});
  EXPECT_EQ(groups_of(*b, filed), std::vector<std::string>{work->id});
  EXPECT_GE(b->app.count("groups_changed"), 1u);

  // Later changes on A: a new favourite, a renamed group.
  const std::string later = add(*a, "liked later");
  ASSERT_TRUE(with_store(*a, [id = id_of(*a, later)](clipboard_store::Store& s) { return s.favorite(id, true); }));
  ASSERT_TRUE(with_store(*a, [&](clipboard_store::Store& s) { return s.rename_group(work->id, "项目"); }));
  settle(*a);
  EXPECT_EQ(cached_revision(*a, "groups"), "2");
  settle(*b);
  EXPECT_TRUE(favourite(*b, later));
  EXPECT_EQ(group_names(*b), std::vector<std::string>{"项目"});
  EXPECT_FALSE(pending(*b));

  // The group deleted on A: gone on B, and with it the membership.
  ASSERT_TRUE(with_store(*a, [&](clipboard_store::Store& s) { return s.delete_group(work->id); }));
  settle(*a);
  settle(*b);
  EXPECT_TRUE(group_names(*b).empty());
  EXPECT_TRUE(groups_of(*b, filed).empty());
  EXPECT_TRUE(favourite(*b, liked));
}

// Deleting a grouped record and its group, then copying the record again, removes a change
// from the middle of the record's queue: what is left must still follow the service's revision,
// or it is refused on every pass and holds back every later change.
TEST_F(MetadataService, ACopyAgainAfterDeletingARecordAndItsGroupLeavesNothingStuck) {
  TempDir a_dir, b_dir;
  auto a = device(a_dir.path(), "A");
  auto b = device(b_dir.path(), "B");
  const std::string email = fresh_email();
  const std::string x = add(*a, "x"), other = add(*a, "another record");
  auto g = with_store(*a, [id = id_of(*a, x)](clipboard_store::Store& s) { return s.create_group("G", {id}); });
  ASSERT_TRUE(g) << g.message();
  sign_in(*a, email);
  const std::string key = enable(*a);
  settle(*a);
  ASSERT_TRUE(
      with_store(*a, [](clipboard_store::Store& s) { return s.connection().execute("DELETE FROM sync_outbox"); }));
  ASSERT_TRUE(step(*a));
  add(*b, "x");
  add(*b, "another record");
  sign_in(*b, email);
  enable(*b, key);
  settle(*b);
  ASSERT_EQ(groups_of(*b, x), std::vector<std::string>{g->id});

  // Within the deletion's ten seconds: delete x, delete G, copy x again; then a favourite.
  ASSERT_TRUE(with_store(*a, [id = id_of(*a, x)](clipboard_store::Store& s) { return s.delete_item(id); }));
  ASSERT_TRUE(with_store(*a, [&](clipboard_store::Store& s) { return s.delete_group(g->id); }));
  add(*a, "x");
  ASSERT_TRUE(with_store(*a, [id = id_of(*a, other)](clipboard_store::Store& s) { return s.favorite(id, true); }));

  // Four changes wait: the group list, x's deletion by its group, x copied again, the
  // favourite. The service takes one a pass; none is refused.
  auto waiting = with_store(*a, [](clipboard_store::Store& s) {
    return s.connection().texts("SELECT CAST(count(*) AS TEXT) FROM shared_outbox");
  });
  ASSERT_TRUE(waiting) << waiting.message();
  ASSERT_EQ(waiting->front(), "4");
  for (int pass = 0; pass < 4; ++pass) ASSERT_TRUE(step(*a));
  EXPECT_FALSE(pending(*a));
  settle(*b);
  EXPECT_TRUE(favourite(*b, other));
  for (Device* d : {a.get(), b.get()}) {
    SCOPED_TRACE(d == a.get() ? "A" : "B");
    auto live = with_store(*d, [&](clipboard_store::Store& s) {
      return s.connection().query_flag("SELECT deleted_at IS NULL FROM items WHERE fingerprint=?1", x);
    });
    ASSERT_TRUE(live) << live.message();
    EXPECT_TRUE(*live);
    EXPECT_TRUE(groups_of(*d, x).empty());
    EXPECT_TRUE(group_names(*d).empty());
  }
}

// The service says "initialized" only once the initializer has finished: until then a second
// device caches the account's rows without applying them, and applies them in the pass that
// hears it, though that pass brings no new row.
TEST_F(MetadataService, RowsPulledBeforeTheInitializerHasFinishedAreAppliedInThePassThatHearsIt) {
  TempDir a_dir, b_dir;
  auto a = device(a_dir.path(), "A");
  auto b = device(b_dir.path(), "B");
  const std::string email = fresh_email();
  const std::string liked = add(*a, "A 收藏的文字");
  ASSERT_TRUE(with_store(*a, [id = id_of(*a, liked)](clipboard_store::Store& s) { return s.favorite(id, true); }));
  sign_in(*a, email);
  const std::string key = enable(*a);
  settle(*a);
  ASSERT_EQ(finishes(), 0u);  // the record's content waits in A's outbox

  add(*b, "A 收藏的文字");
  sign_in(*b, email);
  enable(*b, key);
  const std::size_t before = b->app.count("history_changed");
  ASSERT_TRUE(step(*b));
  EXPECT_FALSE(favourite(*b, liked));
  EXPECT_EQ(b->sync_value("metadata-ready:" + scope(*b)), std::nullopt);
  EXPECT_EQ(b->app.count("history_changed"), before + 1);  // rows arrived
  // Nothing new and still not initialised: no reload of the page.
  ASSERT_TRUE(step(*b));
  EXPECT_EQ(b->app.count("history_changed"), before + 1);
  EXPECT_FALSE(favourite(*b, liked));

  ASSERT_TRUE(
      with_store(*a, [](clipboard_store::Store& s) { return s.connection().execute("DELETE FROM sync_outbox"); }));
  ASSERT_TRUE(step(*a));
  ASSERT_EQ(finishes(), 1u);
  const std::size_t groups_before = b->app.count("groups_changed");
  ASSERT_TRUE(step(*b));
  EXPECT_TRUE(favourite(*b, liked));
  EXPECT_EQ(b->sync_value("metadata-ready:" + scope(*b)), "1");
  EXPECT_EQ(b->app.count("history_changed"), before + 2);
  EXPECT_EQ(b->app.count("groups_changed"), groups_before + 1);
  EXPECT_EQ(finishes(), 1u);  // B is not the initializer
}

// The service pages its feed by 100 rows. A device joining an account of 250 records lacks every
// one's content: it starts replication only with the page that is not full, re-reads the feed
// for the missing contents a page a pass alongside, and starts the re-read again only 3 s later.
TEST_F(MetadataService, AFeedOf250RowsIsReadAPageAPassAndReReadForMissingContentAt3sIntervals) {
  control_.request("POST", "/metadata", {{"initializedFromStart", true}});
  struct Reset {
    ControlApi& control;
    ~Reset() { control.request("POST", "/metadata", {{"initializedFromStart", false}}); }
  } reset{control_};
  TempDir a_dir, b_dir;
  auto a = device(a_dir.path(), "A");
  const std::string email = fresh_email();
  sign_in(*a, email);
  const std::string key = enable(*a);
  ASSERT_TRUE(step(*a));
  for (int i = 0; i < 250; ++i) {
    const std::string fp = add(*a, "收藏 " + std::to_string(i));
    ASSERT_TRUE(with_store(*a, [id = id_of(*a, fp)](clipboard_store::Store& s) { return s.favorite(id, true); }));
  }
  for (int i = 0; i < 300 && pending(*a); ++i) ASSERT_TRUE(step(*a));
  ASSERT_FALSE(pending(*a));

  auto b = device(b_dir.path(), "B");
  sign_in(*b, email);
  enable(*b, key);
  const std::string owner = scope(*b);
  pulls();
  // Each pass: the feed's next page, and the re-read's page from the same place.
  std::string after = "0";
  for (int page = 1; page <= 3; ++page) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(step(*b));
    EXPECT_EQ(pulls(), (std::vector<std::string>{after, after}));
    const std::string cursor = b->sync_value("metadata-cursor:" + owner).value_or("");
    ASSERT_NE(cursor, after);
    if (page < 3) {
      EXPECT_EQ(b->sync_value("metadata-ready:" + owner), std::nullopt);  // a full page
      EXPECT_EQ(reread(*b), std::make_optional(std::make_pair(owner, cursor)));
    } else {
      EXPECT_EQ(b->sync_value("metadata-ready:" + owner), "1");
      EXPECT_EQ(reread(*b), std::nullopt);
    }
    after = cursor;
  }
  // The re-read starts from "0" again no sooner than 3 s after its last page.
  ASSERT_TRUE(step(*b));
  EXPECT_EQ(pulls(), std::vector<std::string>{after});
  clock_->advance(Millis(2'999));
  ASSERT_TRUE(step(*b));
  EXPECT_EQ(pulls(), std::vector<std::string>{after});
  clock_->advance(Millis(1));
  ASSERT_TRUE(step(*b));
  EXPECT_EQ(pulls(), (std::vector<std::string>{after, "0"}));
}

TEST_F(MetadataService, RepliesAreReadUpTo2MiBAndFailuresAreWordedForMetadata) {
  TempDir dir;
  auto d = device(dir.path(), "A");
  sign_in(*d, fresh_email());
  enable(*d);
  ASSERT_TRUE(step(*d));  // the token is cached from here on
  // The service's reply grown by a patch: 1.5 MiB is read, past 2 MiB is refused.
  const json pad = std::string(1'572'864, 'a');
  struct Case {
    const char* name;
    json rule;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"1.5 MiB", {{"patch", json::array({{{"op", "add"}, {"path", "/pad"}, {"value", pad}}})}}, std::nullopt},
      {"3 MiB",
       {{"patch", json::array({{{"op", "add"}, {"path", "/pad"}, {"value", pad}},
                               {{"op", "copy"}, {"from", "/pad"}, {"path", "/pad2"}}})}},
       "云端响应超过限制"},
      {"dropped before the status", {{"close", true}}, "无法同步收藏与分组"},
  };
  for (const auto& c : cases) {
    json rule = c.rule;
    rule["path"] = kFunction;
    rule["count"] = 1;
    control_.add_fault(rule);
    auto done = step(*d);
    if (c.error) {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.message(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(done) << c.name << ": " << (done ? "" : done.message());
    }
    control_.clear_faults();
  }
  // A 401 drops the cached token: the next step fetches a new one.
  control_.clear_log();
  control_.add_fault({{"path", kFunction}, {"status", 401}, {"count", 1}});
  EXPECT_FALSE(step(*d));
  ASSERT_TRUE(step(*d));
  EXPECT_EQ(control_.logged("/get-session"), 1u);
}

}  // namespace
}  // namespace cloud
