/*
 * Drives `load_key_into` against a fake store and pins the order of its steps. A find that misses
 * is followed by the creation lock, a second find, one add and a third find, whose value is the
 * answer. Tests hook the numbered finds to change the store between steps, and read its counters
 * to see what was attempted. A failed load must leave the caller's buffer as it was and hold no
 * lock.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "fake_services.hpp"
#include "platform_services/keychain.hpp"

namespace platform_services {
namespace {

using fake::FakeKeyStore;

const std::string kAccount = "directory-v1-" + std::string(64, 'a');

std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t byte) { return std::vector<std::uint8_t>(size, byte); }

std::int32_t load(FakeKeyStore& store, bool exists, std::array<std::uint8_t, 32>& out,
                  const std::string& account = kAccount) {
  return load_key_into(store, account.c_str(), exists ? 1 : 0, out.data());
}

TEST(KeychainLoad, CreatesOnFirstUseAndReturnsTheSameKeyAfterwards) {
  FakeKeyStore store;
  std::array<std::uint8_t, 32> first{}, second{};
  ASSERT_EQ(load(store, false, first), 0);
  EXPECT_EQ(store.adds, 1);
  EXPECT_EQ(store.locks_taken, 1);
  EXPECT_EQ(store.locks_held, 0) << "the creation lock is released";
  // The caller's bytes must equal the stored item; a key returned but not stored would be lost at
  // the next start.
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.end()), store.items.at(kAccount));

  // The next start finds it, even with its database now present.
  ASSERT_EQ(load(store, true, second), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(store.adds, 1);
  EXPECT_EQ(store.locks_taken, 1) << "a found key needs no lock";
}

// One row of the failure table: `setup` prepares a fresh store before the load. `adds` counts
// attempts, so a refused store still expects 1 although nothing was kept.
struct FailureCase {
  const char* name;
  std::function<void(FakeKeyStore&)> setup;
  bool database_exists;
  std::int32_t code;
  int adds;  // items the load tried to create
};

class KeychainFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(KeychainFailures, AnswerTheCodeAndLeaveTheBufferAlone) {
  const FailureCase& c = GetParam();
  FakeKeyStore store;
  c.setup(store);
  std::array<std::uint8_t, 32> out, untouched;
  // A pattern other than zero, so that even a buffer cleared on failure would be noticed.
  untouched.fill(0xEE);
  out = untouched;
  EXPECT_EQ(load(store, c.database_exists, out), c.code);
  EXPECT_EQ(store.adds, c.adds);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(store.locks_held, 0);
}

// Statuses from the store come back unchanged, as with -9 from the random source. An absent key
// beside a database answers 1, and a stored value of the wrong length answers 2. The rows
// expecting no add fail before anything is written; those expecting one fail in the add or in the
// read-back after it.
INSTANTIATE_TEST_SUITE_P(
    Table, KeychainFailures,
    testing::Values(
        FailureCase{"absent_with_database_creates_nothing", [](FakeKeyStore&) {}, true, 1, 0},
        FailureCase{"sixteen_bytes_stored", [](FakeKeyStore& s) { s.items[kAccount] = filled(16, 7); }, false, 2, 0},
        FailureCase{"thirty_three_bytes_stored", [](FakeKeyStore& s) { s.items[kAccount] = filled(33, 7); }, false, 2,
                    0},
        FailureCase{"locked_collection_is_not_no_key", [](FakeKeyStore& s) { s.find_status = kStatusLocked; }, false,
                    kStatusLocked, 0},
        FailureCase{"no_secret_service", [](FakeKeyStore& s) { s.find_status = kStatusNoService; }, false,
                    kStatusNoService, 0},
        FailureCase{"random_source_fails", [](FakeKeyStore& s) { s.random_status = -9; }, false, -9, 0},
        FailureCase{"store_refused", [](FakeKeyStore& s) { s.add_status = kStatusLocked; }, false, kStatusLocked, 1},
        FailureCase{"creation_lock_unavailable", [](FakeKeyStore& s) { s.lock_status = kStatusFailed; }, false,
                    kStatusFailed, 0},
        FailureCase{"stored_but_gone_on_read_back",
                    [](FakeKeyStore& s) {
                      // The third find is the read-back after the add. An item gone by then
                      // answers `kStatusDuplicate`, not success with a key that nobody stored.
                      s.before_find = [&s](int n) {
                        if (n == 3) s.items.clear();
                      };
                    },
                    false, kStatusDuplicate, 1},
        FailureCase{"locked_on_read_back",
                    [](FakeKeyStore& s) {
                      // Same moment, but the store reports itself locked; that status is passed on
                      // although the add went through.
                      s.before_find = [&s](int n) {
                        if (n == 3) s.find_status = kStatusLocked;
                      };
                    },
                    false, kStatusLocked, 1}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(KeychainLoad, EmptyOrMissingAccountAnswersTwo) {
  FakeKeyStore store;
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(load(store, false, out, ""), 2);
  EXPECT_EQ(load_key_into(store, nullptr, 0, out.data()), 2);
  EXPECT_EQ(load_key_into(store, "x", 0, nullptr), 2);
  // 0xFF makes the account invalid UTF-8, which is refused like an empty one.
  EXPECT_EQ(load(store, false, out, "bad\xff"), 2);
  // No find was counted, so bad arguments are turned away before the store is consulted.
  EXPECT_EQ(store.finds, 0);
  EXPECT_EQ(store.adds, 0);
}

TEST(KeychainLoad, AnotherCreatorInBetweenWinsWithItsKey) {
  FakeKeyStore store;
  // The first look finds nothing; by the time the lock is held, another process has made one.
  store.before_find = [&](int n) {
    // The second find is the repeat under the lock. Without it the load would go on to add a key
    // over the other process's; here it answers 0x5A bytes and adds nothing.
    if (n == 2) store.items[kAccount] = filled(32, 0x5A);
  };
  std::array<std::uint8_t, 32> out{};
  ASSERT_EQ(load(store, false, out), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), filled(32, 0x5A));
  EXPECT_EQ(store.adds, 0);
}

TEST(KeychainLoad, AnswersTheValueReadBackNotTheBytesJustMade) {
  FakeKeyStore store;
  // A creator that ignored the lock replaced the item right after this one stored it.
  store.before_find = [&](int n) {
    // Changing the item before the third find separates the generated bytes from the stored ones.
    // The answer must be the 0x11 bytes, the key that later starts will find.
    if (n == 3) store.items[kAccount] = filled(32, 0x11);
  };
  std::array<std::uint8_t, 32> out{};
  ASSERT_EQ(load(store, false, out), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), filled(32, 0x11));
}

// Two kinds share code 2, so a caller cannot tell a bad key from a bad account. The status kind
// hands its own number through.
TEST(KeychainLoad, CodesOfTheErrorKinds) {
  using Kind = KeychainError::Kind;
  EXPECT_EQ(load_key_code({Kind::missingKeyForExistingDatabase, 0}), 1);
  EXPECT_EQ(load_key_code({Kind::invalidKey, 0}), 2);
  EXPECT_EQ(load_key_code({Kind::invalidAccount, 0}), 2);
  EXPECT_EQ(load_key_code({Kind::status, -25308}), -25308);
}

}  // namespace
}  // namespace platform_services
