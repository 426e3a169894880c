// The data directory's lock: one holder at a time, released with its holder, and never kept by
// a program started while it was held.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core_test_support.hpp"
#include "quill_nest_app/data_dir_lock.hpp"

extern char** environ;

namespace {

using quill_nest_app::DataDirLock;

TEST(DataDirLock, OneHolderAtATimeAndAProgramStartedMeanwhileDoesNotKeepIt) {
  core_test::TempDir dir;
  std::optional<DataDirLock> first;
  {
    auto acquired = DataDirLock::acquire(dir.path());
    ASSERT_TRUE(acquired) << acquired.message();
    first.emplace(std::move(*acquired));
  }
  auto second = DataDirLock::acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.message(),
            "另一个 Quill Nest 正在使用数据目录 " + dir.path().string() + "，请先退出它，再启动这一个");

  // A program the holder starts (a browser for a link) may outlive it.
  pid_t child = -1;
  char sleep_name[] = "sleep";
  char seconds[] = "300";
  char* argv[] = {sleep_name, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  first.reset();
  auto after = DataDirLock::acquire(dir.path());
  EXPECT_TRUE(after) << after.message();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
