// The data directory as the harness's start meets it: held by another program, left with loose
// modes, on a full disk. Real X11 clipboard, real keyring, real encrypted store; the full disk
// is a real tmpfs in a mount namespace of this test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "harness_process.hpp"
#include "small_filesystem.hpp"

namespace {

using harness_test::HarnessProcess;
using harness_test::json;
using namespace std::chrono_literals;

// Compared whole with lastError, both for a save that fails while the program runs and for a start
// on a disk already full, so a change to the program's wording has to be repeated here.
constexpr const char* kSaveFailed = "保存失败，请检查磁盘空间和数据目录权限";

// mkdtemp rewrites the XXXXXX in place, so the pattern is the real path once it returns. A failure
// throws because the function returns a value and runs as a member initialiser, where ASSERT
// cannot be used.
std::string temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qn-data-dir-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Keeps only the permission bits, so a regular file's 0100600 compares as 0600. A file that cannot
// be examined gives 0, which matches none of the expected modes and so fails the test.
unsigned mode_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

class HarnessDataDir : public ::testing::Test {
 protected:
  void TearDown() override {
    // In the full-disk tests the data directory lies inside fs, so the process is let go first,
    // then the filesystem, and last the tree it was made under.
    harness.reset();
    fs.reset();
    std::filesystem::remove_all(root);
  }

  std::unique_ptr<HarnessProcess> launch() {
    return std::make_unique<HarnessProcess>(QN_HARNESS,
                                            std::vector<std::string>{"--background", "--data-dir", data_dir});
  }

  void start() {
    // Assigning alone would construct the new process before destroying the old one, and the new
    // one would find the directory still held.
    harness.reset();
    harness = launch();
    auto first = harness->started();
    ASSERT_TRUE(first) << "the harness did not start";
    ASSERT_TRUE(first->value("ready", false)) << first->dump();
  }

  json status() {
    json reply = harness->command("get_runtime_status");
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return reply["value"];
  }

  std::vector<std::string> texts() {
    json reply = harness->command("query_history", {{"query", {{"text", ""}, {"filter", "all"}, {"limit", 50}}}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    std::vector<std::string> found;
    for (const json& item : reply["value"]["items"]) found.push_back(item["text"]);
    return found;
  }

  void copy_and_wait(const std::string& text, const char* event = "history_changed") {
    // Counted before the copy, so an event that arrives before the wait begins still counts. A
    // copy that cannot be saved is waited for through capture_status_changed instead.
    const std::size_t before = harness->event_count(event);
    ASSERT_EQ(harness_test::run({"xclip", "-selection", "clipboard", "-i"}, text), 0);
    ASSERT_TRUE(harness->wait_event(event, before + 1, 20s)) << "no " << event << " after copying " << text;
  }

  // root has to stay declared before data_dir, which is built from it during initialisation.
  std::string root = temp_dir();
  std::string data_dir = root + "/com.quillnest.desktop";
  std::optional<store_testing::SmallFilesystem> fs;
  std::unique_ptr<HarnessProcess> harness;
};

TEST_F(HarnessDataDir, ASecondProgramOnTheSameDataDirIsRefusedAndTheFirstGoesOn) {
  start();
  auto second = launch();
  auto first_line = second->started();
  ASSERT_TRUE(first_line) << "the second harness said nothing";
  EXPECT_EQ(first_line->value("fatal", ""),
            "另一个 Quill Nest 正在使用数据目录 " + data_dir + "，请先退出它，再启动这一个");
  EXPECT_EQ(second->finish(), 1);

  // The refusal must leave the first program capturing, with no error in its status.
  copy_and_wait("captured once");
  EXPECT_EQ(texts(), std::vector<std::string>{"captured once"});
  json now = status();
  EXPECT_EQ(now["captureState"], "recording");
  EXPECT_TRUE(now["lastError"].is_null()) << now.dump();
  ASSERT_EQ(harness->finish(), 0);

  // Once the first has ended, the directory is free again.
  start();
  EXPECT_EQ(texts(), std::vector<std::string>{"captured once"});
}

TEST_F(HarnessDataDir, ADirectoryAndFilesLeftReadableByOthersAreMadeTheUsersOwn) {
  start();
  copy_and_wait("before the modes loosen");
  ASSERT_EQ(harness->finish(), 0);
  const std::string history = data_dir + "/history.sqlite3";
  ASSERT_EQ(::chmod(data_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(history.c_str(), 0644), 0);
  // A file the test makes itself shows that tightening the modes at the start reaches beyond the
  // history files.
  const std::string other_file = data_dir + "/cloud-session.keychain.tmp";
  std::ofstream(other_file) << "left by a copy";
  ASSERT_EQ(::chmod(other_file.c_str(), 0644), 0);

  start();
  // This copy makes the store write, so the -wal and -shm files are there to be examined while the
  // program runs.
  copy_and_wait("after the restart");
  EXPECT_EQ(mode_of(data_dir), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(mode_of(history + suffix), 0600u) << "history.sqlite3" << suffix;
  }
  EXPECT_EQ(mode_of(other_file), 0600u);
}

TEST_F(HarnessDataDir, AStartOnAFullDiskShowsTheHistoryAndCapturesOnceSpaceIsFreed) {
  std::string why;
  fs = store_testing::SmallFilesystem::make(root + "/fs", 16 * 1024 * 1024, why);
  if (!fs) GTEST_SKIP() << why;
  // launch() reads data_dir, so it has to point into the small filesystem before start().
  data_dir = (fs->root() / "com.quillnest.desktop").string();
  start();
  for (const char* text : {"one", "two", "three"}) copy_and_wait(text);
  fs->fill();
  copy_and_wait("while the disk is full", "capture_status_changed");
  EXPECT_EQ(status()["lastError"], kSaveFailed);
  ASSERT_EQ(harness->finish(), 0);
  // A -wal left behind means the close could not fold it into the main file, so the next start has
  // to read the history with the disk still full.
  ASSERT_TRUE(std::filesystem::exists(data_dir + "/history.sqlite3-wal")) << "the close found room after all";

  start();
  // The copy made while the disk was full is absent: it was never stored, and the three before it
  // come back newest first.
  EXPECT_EQ(texts(), (std::vector<std::string>{"three", "two", "one"}));
  json full = status();
  EXPECT_EQ(full["captureState"], "error");
  EXPECT_EQ(full["lastError"], kSaveFailed);

  fs->free_space();
  // No restart comes between: the next copy that is stored also clears the error.
  copy_and_wait("after freeing space");
  EXPECT_EQ(texts(), (std::vector<std::string>{"after freeing space", "three", "two", "one"}));
  json freed = status();
  EXPECT_EQ(freed["captureState"], "recording");
  EXPECT_TRUE(freed["lastError"].is_null()) << freed.dump();
}

TEST_F(HarnessDataDir, ANewHistoryOnAFullDiskEndsTheStartWithWhatToDo) {
  std::string why;
  fs = store_testing::SmallFilesystem::make(root + "/fs", 4 * 1024 * 1024, why);
  if (!fs) GTEST_SKIP() << why;
  data_dir = (fs->root() / "com.quillnest.desktop").string();
  // Made before the disk is filled, so that the start fails at opening the history and not at
  // creating its directory.
  std::filesystem::create_directory(data_dir);
  fs->fill();

  harness = launch();
  auto first = harness->started();
  ASSERT_TRUE(first) << "the harness said nothing";
  EXPECT_EQ(first->value("fatal", ""),
            "数据目录 " + data_dir + " 所在的磁盘已满，无法打开历史记录：请释放一些磁盘空间，然后重新启动 Quill Nest");
  EXPECT_EQ(harness->finish(), 1);
}

}  // namespace
