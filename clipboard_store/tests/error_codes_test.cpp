// What the store decides from an error comes from its code, never from its wording: the
// classification of an open failure and the reading of an absent row.
#include <sqlite3.h>

#include <string>

#include "clipboard_store/shared.hpp"
#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

using clipboard_core::ErrorCode;
using clipboard_core::fail;

TEST(OpenFaultTest, FollowsTheCodeWhateverTheSentence) {
  struct Case {
    const char* name;
    clipboard_core::Error error;
    OpenFault fault;
  };
  const Case cases[] = {
      {"full disk, reworded", fail(ErrorCode::kNoSpace, "no room left"), OpenFault::kNoSpace},
      {"read-only file, reworded", fail(ErrorCode::kReadOnly, "cannot write"), OpenFault::kNoAccess},
      {"unopenable file, reworded", fail(ErrorCode::kNoAccess, "cannot open"), OpenFault::kNoAccess},
      // The engine's own words without its code decide nothing.
      {"engine text alone", fail(sqlite3_errstr(SQLITE_FULL)), OpenFault::kOther},
      {"no rows", fail(ErrorCode::kNoRows, std::string(sql::kNoRowsMessage)), OpenFault::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(open_fault(c.error), c.fault) << c.name;
}

class AbsentRowTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
  }
};

TEST_F(AbsentRowTest, IsToldByItsCode) {
  auto missing = db().query_row("SELECT value FROM sync_state WHERE key='no such key'");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.code(), ErrorCode::kNoRows);

  ASSERT_TRUE(db().execute("DELETE FROM sync_state WHERE key='active_owner'").ok());
  auto owner = shared::active_owner(db());
  ASSERT_TRUE(owner) << owner.message();
  EXPECT_EQ(*owner, "");

  // A failing read is passed on, not taken for an absent owner.
  ASSERT_TRUE(db().execute("DROP TABLE sync_state").ok());
  EXPECT_FALSE(shared::active_owner(db()));
}

}  // namespace
}  // namespace clipboard_store::testing
