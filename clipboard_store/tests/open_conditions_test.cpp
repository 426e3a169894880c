// Opening and writing under the conditions a desktop meets: a full filesystem, files left with
// loose modes, another connection writing the same file.
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "small_filesystem.hpp"
#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

using store_testing::SmallFilesystem;

constexpr const char* kDiskFull = "database or disk is full";

unsigned mode_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

class FullDiskTest : public StoreTest {
 protected:
  // An 8 MiB filesystem holding the history file; the test skips where none can be mounted.
  bool mount_small() {
    std::string why;
    fs_ = SmallFilesystem::make(dir_.path() / "fs", 8 * 1024 * 1024, why);
    if (!fs_) {
      skip_reason_ = why;
      return false;
    }
    file_ = fs_->root() / "history.sqlite3";
    return true;
  }

  std::optional<SmallFilesystem> fs_;
  std::string skip_reason_;
};

TEST_F(FullDiskTest, AHistoryWhoseLastCloseCouldNotCheckpointOpensReadableAndWritesResumeOnceFreed) {
  if (!mount_small()) GTEST_SKIP() << skip_reason_;
  open_store();
  // Enough writes that the full-text indexes have segments to merge at the next open.
  for (int i = 0; i < 10; ++i) {
    auto stored = store().capture(text_item("kept record " + std::to_string(i) + std::string(400, 'x')));
    ASSERT_TRUE(stored.ok()) << stored.message();
  }
  fs_->fill();
  auto refused = store().capture(text_item("while full"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), kDiskFull);
  store_.reset();
  ASSERT_TRUE(std::filesystem::exists(file_.string() + "-wal")) << "the close found room to fold the -wal in";

  open_store();
  ASSERT_TRUE(store().upkeep_error().has_value());
  EXPECT_EQ(store().upkeep_error()->message, kDiskFull);
  auto kept = store().id_for_fingerprint(text_item("kept record 9" + std::string(400, 'x')).fingerprint);
  ASSERT_TRUE(kept.ok()) << kept.message();
  auto item = store().get(*kept);
  ASSERT_TRUE(item.ok()) << item.message();
  EXPECT_EQ(count("items"), 10);
  EXPECT_EQ(store().capture(text_item("still full")).message(), kDiskFull);

  fs_->free_space();
  EXPECT_TRUE(store().capture(text_item("after freeing")).ok());
  EXPECT_EQ(count("items"), 11);
}

TEST_F(FullDiskTest, WhatKeepsAFileFromOpeningAtAllIsNamed) {
  if (!mount_small()) GTEST_SKIP() << skip_reason_;
  {
    // A file of a newer layout is refused for what it is, on a roomy disk.
    const auto newer = dir_.path() / "newer.sqlite3";
    ASSERT_TRUE(Store::open(newer.string(), key_, clock_).ok());
    auto raw = open_raw(newer, key_literal(key_));
    exec(raw, "PRAGMA user_version = 11");
  }
  struct Case {
    const char* name;
    std::filesystem::path file;
    Key key;
    OpenFault fault;
  };
  fs_->fill();
  const Case cases[] = {
      {"a new file on a full disk", fs_->root() / "new.sqlite3", key_, OpenFault::kNoSpace},
      {"a missing directory", dir_.path() / "missing" / "history.sqlite3", key_, OpenFault::kNoAccess},
      {"a newer layout", dir_.path() / "newer.sqlite3", key_, OpenFault::kOther},
      {"a wrong key", dir_.path() / "newer.sqlite3", test_key(0x55), OpenFault::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_ = c.file;
    auto opened = try_open(c.key);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(open_fault(opened.error()), c.fault) << opened.message();
  }
}

TEST_F(StoreTest, AFileAndWalLeftReadableByOthersAreMadeTheOwnersOnly) {
  const auto source = dir_.path() / "source.sqlite3";
  auto writer = Store::open(source.string(), key_, clock_);
  ASSERT_TRUE(writer.ok()) << writer.message();
  ASSERT_TRUE(writer->capture(text_item("left by an older version")).ok());
  std::filesystem::copy_file(source, file_);
  std::filesystem::copy_file(source.string() + "-wal", file_.string() + "-wal");
  for (const char* suffix : {"", "-wal"}) ASSERT_EQ(::chmod((file_.string() + suffix).c_str(), 0644), 0);

  open_store();
  EXPECT_EQ(count("items"), 1);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(mode_of(file_.string() + suffix), 0600u) << "history.sqlite3" << suffix;
  }
}

// The other connection commits between the capture's first read and its first write, which a
// transaction begun deferred cannot survive: its snapshot is stale and it fails at once.
TEST_F(StoreTest, ACaptureIsNotFailedByAnotherConnectionWritingDuringIt) {
  open_store();
  add("first");
  auto other = open_raw(file_, key_literal(key_));
  ASSERT_TRUE(other.busy_timeout(0).ok());
  struct Interleave {
    sql::Connection* other = nullptr;
    bool inside = false;  // the capture's transaction has begun
    bool done = false;
    std::optional<std::string> other_result;
  } interleave;
  interleave.other = &other;
  sqlite3_trace_v2(
      db().handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* data, void*, void* sql) -> int {
        auto* in = static_cast<Interleave*>(data);
        const std::string text = static_cast<const char*>(sql);
        if (text.rfind("BEGIN", 0) == 0) {
          in->inside = true;
        } else if (in->inside && !in->done) {
          in->done = true;
          auto wrote = in->other->execute("INSERT INTO sync_state(key,value) VALUES('other-tool','wrote')");
          in->other_result = wrote ? std::string("wrote") : wrote.message();
        }
        return 0;
      },
      &interleave);

  auto stored = store().capture(text_item("second"));
  sqlite3_trace_v2(db().handle(), 0, nullptr, nullptr);
  ASSERT_TRUE(interleave.done);
  EXPECT_TRUE(stored.ok()) << stored.message();
  // The other connection met the capture's write lock instead, and gets it once it is done.
  EXPECT_EQ(interleave.other_result, "database is locked");
  EXPECT_TRUE(other.execute("INSERT INTO sync_state(key,value) VALUES('other-tool','later')").ok());
  EXPECT_EQ(count("items"), 2);
}

}  // namespace
}  // namespace clipboard_store::testing
