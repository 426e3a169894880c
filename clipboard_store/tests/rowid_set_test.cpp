// The rowid set and its SQL test: dense rowids kept as bits, sparse ones (past the bit array's
// reach) as a sorted list, and a statement without a bound set failing instead of answering.
#include "../src/rowid_set.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace clipboard_store {
namespace {

class RowidSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    ASSERT_TRUE(register_rowid_set_function(db_).ok());
    ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT rowid_in_set(?1, ?2)", -1, &stmt_, nullptr), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }

  // The function's answer for `rowid`, or -1 when the statement fails.
  int in_set(const RowidSet* set, std::int64_t rowid) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (set != nullptr) {
      EXPECT_TRUE(bind_rowid_set(stmt_, 1, set).ok());
    }
    sqlite3_bind_int64(stmt_, 2, rowid);
    if (sqlite3_step(stmt_) != SQLITE_ROW) return -1;
    return sqlite3_column_int(stmt_, 0);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

TEST_F(RowidSetTest, HoldsExactlyItsRowidsDenseOrSparse) {
  const std::int64_t far = std::int64_t{1} << 40;  // past the bit array: a sorted list
  struct Case {
    std::string name;
    std::vector<std::int64_t> rowids;
    std::vector<std::int64_t> held;
    std::vector<std::int64_t> not_held;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, {0, 1, -1, far}},
      {"dense", {1, 2, 63, 64, 1000}, {1, 2, 63, 64, 1000}, {0, 3, 62, 65, 999, 1001, 5000, -1}},
      {"sparse", {5, far, far + 64}, {5, far, far + 64}, {4, 6, far - 1, far + 1, far + 63}},
      {"negative", {-7, 3}, {-7, 3}, {-6, 0, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RowidSet set(c.rowids);
    for (std::int64_t r : c.held) {
      EXPECT_TRUE(set.contains(r)) << r;
      EXPECT_EQ(in_set(&set, r), 1) << r;
    }
    for (std::int64_t r : c.not_held) {
      EXPECT_FALSE(set.contains(r)) << r;
      EXPECT_EQ(in_set(&set, r), 0) << r;
    }
  }
}

TEST_F(RowidSetTest, AStatementWithoutASetFails) {
  EXPECT_EQ(in_set(nullptr, 1), -1);
  EXPECT_NE(std::string(sqlite3_errmsg(db_)).find("no set bound"), std::string::npos);
}

}  // namespace
}  // namespace clipboard_store
