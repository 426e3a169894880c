// What a capture reads does not grow with the history: no statement it runs, its triggers and
// the full-text tables' own included, steps through a whole table. A scan shows in SQLite's
// own count of full-scan steps of the statement that ran it.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

// The statements that stepped through a table while it was installed, with their steps.
class ScanRecorder {
 public:
  explicit ScanRecorder(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_PROFILE, &ScanRecorder::on_profile, this);
  }
  ~ScanRecorder() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  ScanRecorder(const ScanRecorder&) = delete;
  ScanRecorder& operator=(const ScanRecorder&) = delete;
  const std::vector<std::string>& scans() const { return scans_; }

 private:
  static int on_profile(unsigned, void* self, void* stmt_pointer, void*) {
    auto* stmt = static_cast<sqlite3_stmt*>(stmt_pointer);
    const int steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
    if (steps > 0) {
      static_cast<ScanRecorder*>(self)->scans_.push_back(std::to_string(steps) + " steps: " + sqlite3_sql(stmt));
    }
    return 0;
  }
  sqlite3* db_;
  std::vector<std::string> scans_;
};

class CaptureCostTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
    exec(db(), "PRAGMA synchronous = OFF");
    // A day of copies: every one of them is still among the recent sightings.
    for (int i = 0; i < 300; ++i) {
      clock_.advance(60'000);
      add("earlier copy " + std::to_string(i));
    }
  }

  std::vector<std::string> scans_of(const clipboard_core::ClipboardItem& item) {
    ScanRecorder recorder(db().handle());
    EXPECT_TRUE(store().capture(item).ok());
    return recorder.scans();
  }
};

TEST_F(CaptureCostTest, NoStatementOfACaptureScansATable) {
  struct Step {
    const char* name;
    std::int64_t advance_ms;
    std::string text;
    bool sync;
  };
  const std::vector<Step> steps = {
      {"a new text", 60'000, "a new text", false},
      {"the same again within 10 s", 5'000, "a new text", false},
      {"the same again later", 60'000, "a new text", false},
      {"an earlier copy again", 60'000, "earlier copy 7", false},
      {"a new text with sync on", 60'000, "sent text", true},
      {"the same again with sync on", 5'000, "sent text", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.sync) enable_sync();
    clock_.advance(step.advance_ms);
    EXPECT_EQ(scans_of(text_item(step.text)), std::vector<std::string>{});
  }
}

// A long text's index is written as leaves that each fit one encrypted page: a leaf larger
// than a page's room for a row takes an overflow page too, twice the pages to write and read.
// Both sizes of text: one whose trigrams keep their positions, and one past that.
TEST_F(CaptureCostTest, ALongTextsIndexLeavesEachFitOnePage) {
  for (const std::size_t size : {std::size_t{120'000}, std::size_t{300'000}}) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) text += "word" + std::to_string(i * 7919 % 100'003) + " ";
    ASSERT_TRUE(store().capture(text_item(text)).ok());
  }
  // 4,096-byte pages less SQLCipher's 80 reserved bytes, less 35 for the cell, less the row's
  // record header of 4 bytes around the block.
  constexpr std::int64_t kRoomForABlock = 4096 - 80 - 35 - 4;
  EXPECT_GT(scalar(db(), "SELECT count(*) FROM search_trigram_data"), 40);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM search_long"), 1);
  for (const std::string index : {"search_short", "search_trigram", "search_long"}) {
    EXPECT_LE(scalar(db(), "SELECT max(length(block)) FROM " + index + "_data"), kRoomForABlock) << index;
  }
}

}  // namespace
}  // namespace clipboard_store::testing
