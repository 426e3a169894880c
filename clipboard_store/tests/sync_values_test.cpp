// Sync values, the upload outbox, the recent captures, the feed cursors and the remembered
// capture origins.
#include <optional>
#include <string>
#include <vector>

#include "../src/sync_cursor.hpp"
#include "clipboard_core/sync_records.hpp"
#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

using clipboard_core::sync::CaptureOrigin;

// Drives a real store through its public sync calls and checks the outcome with those calls or
// with raw SQL on the same connection. Most tests are tables of cases that reset or overwrite the
// rows under test, call one method, then compare both the status and the stored text. Scopes are
// plain owner strings, mostly "S", with "T" as the neighbour that must stay untouched. Time comes
// from the fixture's manual clock, so age limits are exact. The capture origin tests build on the
// same fixture and add one stored record.
class SyncValuesTest : public StoreTest {
 protected:
  // The base set-up must come first, and the store must be open before any helper runs, because
  // store() and db() dereference an optional without checking it.
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
  }
  // Nullopt normally means the key is absent. A failed read also returns nullopt but records a
  // test failure first, so an expected absence cannot hide an error.
  std::optional<std::string> value(const std::string& key) {
    auto stored = store().sync_value(key);
    EXPECT_TRUE(stored.ok()) << stored.message();
    return stored.ok() ? *stored : std::nullopt;
  }
  // ASSERT_TRUE leaves only this helper; after a failed write the calling test still runs on,
  // already marked as failed.
  void set(const std::string& key, const std::string& text) { ASSERT_TRUE(store().set_sync_value(key, text).ok()); }
  // Writes the row directly, so a test can choose any last-seen time and origin cursor. Repeating
  // an owner and fingerprint replaces the earlier row, which lets the case tables reuse "f".
  void sighting(const std::string& fingerprint, std::int64_t last_seen, std::optional<std::int64_t> origin_cursor,
                const std::string& owner = "S") {
    ASSERT_TRUE(db().execute("INSERT OR REPLACE INTO capture_recent VALUES(?1,?2,?3,?4)", owner, fingerprint, last_seen,
                             origin_cursor)
                    .ok());
  }
  // Looks up by fingerprint alone, which is enough while a test keeps each fingerprint in one
  // scope. EXPECT is used because gtest's ASSERT macros cannot return from a function that has a
  // value.
  std::optional<std::int64_t> origin_cursor_of(const std::string& fingerprint) {
    auto row = db().query_row("SELECT origin_cursor FROM capture_recent WHERE fingerprint=?1", fingerprint);
    EXPECT_TRUE(row.ok());
    return *row->optional_int64(0);
  }
};

// ---- cursors ----

TEST(CursorTextTest, AcceptsSignedDecimalsWithinRangeOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // The two ends of the 64-bit range must be read exactly, and one step beyond either end is
  // refused, not clamped. One leading sign and leading zeros are fine; spaces, a second sign, a
  // fraction or trailing letters refuse the whole text.
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_cursor(c.text), c.value) << '"' << c.text << '"';
  }
}

// Both feed cursors move only forward, compared as numbers.
TEST_F(SyncValuesTest, CursorsRiseByNumericMaximumAndRefuseWhatIsNoNumber) {
  struct Case {
    std::optional<std::string> stored;
    std::string given;
    std::optional<std::string> after;  // none: refused, the stored value unchanged
  };
  // "9" against "10" catches a text comparison, which would rank "9" higher. A stored "abc" gives
  // way to any valid number, while a given "abc" is refused. A winning "+7" is stored as "7", so
  // the number is written back in plain form.
  const std::vector<Case> cases = {
      {"9", "10", "10"},
      {"10", "9", "10"},
      {"abc", "5", "5"},
      {"3", "+7", "7"},
      {"9", "+7", "9"},
      {"5", "-3", "5"},
      {std::nullopt, "0", "0"},
      {"4", "", std::nullopt},
      {"4", "+", std::nullopt},
      {"4", "-", std::nullopt},
      {"4", "12a", std::nullopt},
      {"4", "9223372036854775808", std::nullopt},
      {std::nullopt, "abc", std::nullopt},
  };
  struct Method {
    const char* prefix;
    // A member pointer lets both advance methods run through the same table, so their rules cannot
    // drift apart unnoticed.
    Status (Store::*advance)(std::string_view, std::string_view);
  };
  const Method methods[] = {{"cursor:", &Store::advance_sync_cursor},
                            {"origin-cursor:", &Store::advance_origin_cursor}};
  for (const Method& method : methods) {
    const std::string key = std::string(method.prefix) + "S";
    for (const Case& c : cases) {
      // Clears what the previous case left; without it the cases with no stored value would start
      // from an old cursor.
      exec(db(), "DELETE FROM sync_state");
      if (c.stored) set(key, *c.stored);
      // The parentheses are required, since a call binds more tightly than the member-pointer
      // operator.
      const auto status = (store().*method.advance)("S", c.given);
      const std::string label = key + " " + c.stored.value_or("(none)") + " + \"" + c.given + "\"";
      if (c.after) {
        EXPECT_TRUE(status.ok()) << label << ": " << status.message();
        EXPECT_EQ(value(key), c.after) << label;
      } else {
        // A successful Status has an empty message, so a cursor accepted by mistake shows up here
        // as a plain mismatch.
        EXPECT_EQ(status.message(), kInvalidCursor) << label;
        EXPECT_EQ(value(key), c.stored) << label;
      }
      // The other scope's cursor is never touched.
      EXPECT_EQ(value(std::string(method.prefix) + "T"), std::nullopt);
    }
  }
}

TEST_F(SyncValuesTest, OriginCursorSequenceNeverMovesBack) {
  ASSERT_TRUE(store().advance_origin_cursor("S", "10").ok());
  // A lower cursor is not an error: the call succeeds and 10 stays. Only text that is no number
  // fails.
  ASSERT_TRUE(store().advance_origin_cursor("S", "9").ok());
  EXPECT_EQ(value("origin-cursor:S"), "10");
  EXPECT_FALSE(store().advance_origin_cursor("S", "abc").ok());
  EXPECT_EQ(value("origin-cursor:S"), "10");
}

TEST_F(SyncValuesTest, RetryForgetsOnlySkippedMarkers) {
  struct Case {
    const char* marker;
    bool removed;
  };
  // The prefix counts in either letter case and with nothing after it, but only at the very start:
  // "not skipped:x" stays. Other markers, such as a deletion or a JSON origin, must survive a
  // retry.
  const Case cases[] = {{"skipped:expired-window", true},
                        {"SKIPPED:too-large", true},
                        {"skipped:", true},
                        {"deleted", false},
                        {"{\"capturedAt\":1,\"device\":\"desk\"}", false},
                        {"not skipped:x", false}};
  for (const Case& c : cases) {
    set("event:S:e1", c.marker);
    set("event:T:e1", "skipped:x");
    ASSERT_TRUE(store().retry_skipped_event("S", "e1").ok());
    EXPECT_EQ(value("event:S:e1").has_value(), !c.removed) << c.marker;
    EXPECT_EQ(value("event:T:e1"), "skipped:x");
  }
  // Retrying an event that has no marker succeeds, so callers need not look first.
  EXPECT_TRUE(store().retry_skipped_event("S", "missing").ok());
}

TEST_F(SyncValuesTest, SyncValueReadsWhatWasSet) {
  EXPECT_EQ(value("active_owner"), std::nullopt);
  set("active_owner", "");
  EXPECT_EQ(value("active_owner"), "");
  set("active_owner", "S");
  EXPECT_EQ(value("active_owner"), "S");
}

// ---- the upload outbox ----

TEST_F(SyncValuesTest, OutboxServesEachScopeOldestFirstUntilTheLastAck) {
  // Payloads are JSON texts: the outbox indexes a key inside them.
  for (const char* row :
       {"('u1','S','[1]',NULL)", "('t1','T','[0]',NULL)", "('u2','S','[2]',NULL)", "('u3','S','[3]','sealed-3')"}) {
    // Insertion order is the order under test. The row of T sits between those of S, so serving by
    // position alone would hand S a foreign payload.
    exec(db(), std::string("INSERT INTO sync_outbox(id,owner,payload,envelope) VALUES") + row);
  }
  std::vector<std::string> served;
  for (;;) {
    auto pending = store().sync_pending("S");
    ASSERT_TRUE(pending.ok()) << pending.message();
    // The outer result reports errors; the inner optional is empty once the scope has nothing left
    // to send.
    if (!*pending) break;
    served.push_back((*pending)->id + "/" + (*pending)->payload + "/" + (*pending)->envelope.value_or("-"));
    // An ack under another scope removes nothing.
    ASSERT_TRUE(store().sync_ack("T", (*pending)->id).ok());
    // Reading the pending entry does not remove it. Only this ack, under the owning scope, lets
    // the next one come up.
    ASSERT_TRUE(store().sync_ack("S", (*pending)->id).ok());
    // Scope S has three rows, so a fourth serving means an ack removed nothing; stopping here
    // prevents an endless loop.
    ASSERT_LT(served.size(), 4u);
  }
  EXPECT_EQ(served, (std::vector<std::string>{"u1/[1]/-", "u2/[2]/-", "u3/[3]/sealed-3"}));
  auto other = store().sync_pending("T");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(*other);
  EXPECT_EQ((*other)->id, "t1");
  EXPECT_TRUE(store().sync_ack("S", "missing").ok());
}

TEST_F(SyncValuesTest, SealKeepsTheFirstEnvelope) {
  exec(db(), "INSERT INTO sync_outbox(id,owner,payload) VALUES('u1','S','{}')");
  ASSERT_TRUE(store().sync_seal("u1", "first").ok());
  // The second seal reports success yet changes nothing, so repeating the step cannot swap an
  // envelope that is already stored.
  ASSERT_TRUE(store().sync_seal("u1", "second").ok());
  EXPECT_TRUE(store().sync_seal("missing", "x").ok());
  EXPECT_EQ(text_scalar(db(), "SELECT envelope FROM sync_outbox WHERE id='u1'"), "first");
}

// ---- recent captures ----

TEST_F(SyncValuesTest, RecentMeansWithinTheLastTenSecondsInclusive) {
  const std::int64_t now = clock_.now_ms();
  struct Case {
    std::int64_t last_seen;
    bool recent;
  };
  // The window is closed at its old end: an age of 10,000 ms is recent, 10,001 is not. A sighting
  // 1 ms in the future does not count either.
  const Case cases[] = {
      {now, true}, {now - 10'000, true}, {now - 10'001, false}, {now + 1, false}, {now - 5'000, true}};
  for (const Case& c : cases) {
    sighting("f", c.last_seen, std::nullopt);
    auto recent = store().is_recent_capture("S", "f");
    ASSERT_TRUE(recent.ok());
    EXPECT_EQ(*recent, c.recent) << now - c.last_seen;
    EXPECT_FALSE(*store().is_recent_capture("T", "f"));
  }
  EXPECT_FALSE(*store().is_recent_capture("S", "unknown"));
}

TEST_F(SyncValuesTest, TouchRenewsOnlyAnExistingSighting) {
  sighting("f", kStart - 60'000, 4);
  // Moves the clock off its start, so the renewed time, kStart + 5, can only come from the clock
  // at the moment of the touch.
  clock_.advance(5);
  ASSERT_TRUE(store().touch_recent_capture("S", "f").ok());
  ASSERT_TRUE(store().touch_recent_capture("S", "g").ok());
  EXPECT_EQ(scalar(db(), "SELECT last_seen FROM capture_recent WHERE fingerprint='f'"), kStart + 5);
  EXPECT_EQ(origin_cursor_of("f"), 4);
  // Touching the unknown "g" succeeded but must not have created a row.
  EXPECT_EQ(count("capture_recent"), 1);
}

TEST_F(SyncValuesTest, ConfirmOnlyLowersTheOriginCursor) {
  struct Case {
    std::optional<std::int64_t> stored;
    std::int64_t confirmed;
    std::optional<std::int64_t> after;
  };
  // The smaller cursor is kept: 5 with 7 stays 5, and 7 with 5 drops to 5. A row without a cursor
  // takes the confirmed one.
  const Case cases[] = {{5, 7, 5}, {7, 5, 5}, {std::nullopt, 7, 7}, {5, 5, 5}};
  for (const Case& c : cases) {
    sighting("f", kStart, c.stored);
    ASSERT_TRUE(store().confirm_capture_origin("S", "f", c.confirmed).ok());
    EXPECT_EQ(origin_cursor_of("f"), c.after);
  }
  ASSERT_TRUE(store().confirm_capture_origin("S", "none", 1).ok());
  EXPECT_EQ(count("capture_recent"), 1);
}

// ---- capture origins ----

class OriginTest : public SyncValuesTest {
 protected:
  void SetUp() override {
    SyncValuesTest::SetUp();
    // A record first captured here at 5,000.
    auto item = text_item("origin content");
    // Both times are set before the capture, giving a fixed 5,000 that the origins below fall
    // before or after.
    item.created_at = 5'000;
    item.captured_at = 5'000;
    ASSERT_TRUE(store().capture(item).ok());
    fingerprint_ = item.fingerprint;
    key_ = "origin:S:" + fingerprint_;
  }
  // Each descriptive text is derived from the device id, so an origin applied only in part shows
  // as a mismatch.
  CaptureOrigin origin(std::int64_t captured_at, const std::string& device_id) const {
    return CaptureOrigin{
        1, fingerprint_, captured_at, device_id, "phone-" + device_id, "Notes " + device_id, "org.notes." + device_id};
  }
  // Joins the fields that an origin may change into one string, in the same order as record_of. It
  // reads created_at, since that is where the origin's captured_at ends up.
  std::string record() {
    return *text_scalar(db(),
                        "SELECT source||'|'||source_id||'|'||device||'|'||created_at FROM "
                        "items WHERE fingerprint='" +
                            fingerprint_ + "'");
  }
  static std::string record_of(const CaptureOrigin& o) {
    return o.source + "|" + o.source_id + "|" + o.device + "|" + std::to_string(o.captured_at);
  }
  std::string fingerprint_;
  // Hides the 32-byte key_ of StoreTest; code in the base class still sees its own.
  std::string key_;
};

TEST_F(OriginTest, TheEarlierOriginWins) {
  struct Case {
    std::int64_t stored_at;
    const char* stored_device;
    std::int64_t new_at;
    const char* new_device;
    bool applied;
  };
  // The earlier time wins whatever the device: 999 from "z" beats 1000 from "b". At equal times
  // the smaller device id wins, so "a" beats both "b" and "ab", and an identical pair changes
  // nothing.
  const Case cases[] = {
      {1000, "b", 999, "z", true},   {1000, "b", 1001, "a", false},  {1000, "b", 1000, "a", true},
      {1000, "a", 1000, "a", false}, {1000, "a", 1000, "ab", false}, {1000, "ab", 1000, "a", true},
  };
  for (const Case& c : cases) {
    exec(db(), "DELETE FROM sync_state");
    // The previous case lowered this time. Left at 999, the record would count as older than a
    // stored origin at 1000, and the set-up check below would fail.
    exec(db(), "UPDATE items SET created_at=5000");
    const CaptureOrigin stored = origin(c.stored_at, c.stored_device);
    ASSERT_TRUE(store().apply_capture_origin("S", stored).ok());
    ASSERT_EQ(value(key_), clipboard_core::write_json(stored));
    ASSERT_EQ(record(), record_of(stored));

    const CaptureOrigin offered = origin(c.new_at, c.new_device);
    auto status = store().apply_capture_origin("S", offered);
    // Losing is a normal outcome, so the call must succeed in every case.
    ASSERT_TRUE(status.ok()) << status.message();
    const CaptureOrigin& winner = c.applied ? offered : stored;
    EXPECT_EQ(value(key_), clipboard_core::write_json(winner))
        << c.stored_at << c.stored_device << " vs " << c.new_at << c.new_device;
    EXPECT_EQ(record(), record_of(winner));
  }
}

TEST_F(OriginTest, AnOriginLaterThanTheRecordIsRememberedButChangesNothing) {
  const std::string before = record();
  // 6,000 is later than the record's 5,000, so the origin is kept under its key while the record
  // stays as captured.
  ASSERT_TRUE(store().apply_capture_origin("S", origin(6'000, "d")).ok());
  EXPECT_EQ(value(key_), clipboard_core::write_json(origin(6'000, "d")));
  EXPECT_EQ(record(), before);
  ASSERT_TRUE(store().restore_capture_origin("S", fingerprint_).ok());
  EXPECT_EQ(record(), before);
  // Another scope's origin is another key.
  EXPECT_EQ(value("origin:T:" + fingerprint_), std::nullopt);
}

TEST_F(OriginTest, RestoreGivesTheRememberedOriginToARecordStoredLater) {
  set(key_, clipboard_core::write_json(origin(4'000, "d")));
  // The origin was written straight to its key, so the record still has its own values until this
  // call. As 4,000 is before 5,000, the remembered origin then replaces them.
  ASSERT_TRUE(store().restore_capture_origin("S", fingerprint_).ok());
  EXPECT_EQ(record(), record_of(origin(4'000, "d")));
  // Nothing remembered: nothing to do.
  EXPECT_TRUE(store().restore_capture_origin("S", std::string(64, 'e')).ok());
}

TEST_F(OriginTest, ARememberedOriginThatDoesNotReadFailsBothAndChangesNothing) {
  const std::string before = record();
  for (const std::string& stored : {std::string("not json"), std::string("{\"version\":1}")}) {
    set(key_, stored);
    // The expected sentence is taken from the parser itself, so rewording it does not break the
    // test.
    const std::string expected = clipboard_core::sync::parse_capture_origin(std::string_view(stored)).message();
    // An empty sentence would also match a successful Status, and the comparisons below would
    // prove nothing.
    ASSERT_FALSE(expected.empty());
    // An origin at 1 would win on time, so only the unreadable stored text can stop it.
    EXPECT_EQ(store().apply_capture_origin("S", origin(1, "a")).message(), expected);
    EXPECT_EQ(store().restore_capture_origin("S", fingerprint_).message(), expected);
    EXPECT_EQ(value(key_), stored);
    EXPECT_EQ(record(), before);
  }
}

TEST_F(OriginTest, AFailureInsideTheTransactionKeepsRecordAndOrigin) {
  // One trigger refuses the change to the record, the other the write of the origin. Between them
  // they fail each half of the update, and both halves must then be undone.
  const char* triggers[] = {
      "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON items BEGIN SELECT RAISE(ABORT,'refused'); END",
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON sync_state BEGIN SELECT "
      "RAISE(ABORT,'refused'); END",
  };
  const CaptureOrigin stored = origin(3'000, "b");
  for (const char* trigger : triggers) {
    // The trigger of the previous round must go first, or it would refuse the set-up of this one.
    exec(db(), "DROP TRIGGER IF EXISTS temp.refuse");
    exec(db(), "DELETE FROM sync_state");
    ASSERT_TRUE(store().apply_capture_origin("S", stored).ok());
    const std::string before = record();
    exec(db(), trigger);
    // 2,000 is earlier than the stored 3,000, so this origin would be applied if the trigger did
    // not abort it. The trigger's own text reaches the caller as the message.
    EXPECT_EQ(store().apply_capture_origin("S", origin(2'000, "a")).message(), "refused");
    EXPECT_EQ(value(key_), clipboard_core::write_json(stored)) << trigger;
    EXPECT_EQ(record(), before) << trigger;
    // Autocommit is on again only when no transaction is left open, so the failure was rolled back
    // and later writes can start their own.
    EXPECT_TRUE(db().autocommit());
  }
}

}  // namespace
}  // namespace clipboard_store::testing
