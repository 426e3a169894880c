// One program per data directory: an exclusive flock on "instance.lock" inside it, held for the
// life of the holder. A second holder of the same directory, in this process or another (a
// second login of the same user, a harness beside the program), is refused instead of writing
// the same history beside the first.
//
// The lock file is opened close-on-exec, so a program started from here (a browser for a link,
// a recognition tool) never keeps the directory locked after this process has ended.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "clipboard_core/result.hpp"

namespace quill_nest_app {

inline constexpr std::string_view kLockFile = "instance.lock";

class DataDirLock {
 public:
  // Locks `dir`, which must exist. Fails with a sentence for the user: another program holds the
  // directory, or the lock file cannot be made.
  static clipboard_core::Result<DataDirLock> acquire(const std::filesystem::path& dir);

  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The sentence of a directory that another program holds.
std::string data_dir_in_use(const std::filesystem::path& dir);

}  // namespace quill_nest_app
