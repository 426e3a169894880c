/*
 * Keeps a data directory to one holder at a time through an flock on a file inside it. The lock
 * lasts as long as the DataDirLock that owns the descriptor, and moving the object hands that
 * ownership on.
 */
#include "quill_nest_app/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quill_nest_app {

std::string data_dir_in_use(const std::filesystem::path& dir) {
  return "另一个 Quill Nest 正在使用数据目录 " + dir.string() + "，请先退出它，再启动这一个";
}

clipboard_core::Result<DataDirLock> DataDirLock::acquire(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / kLockFile;
  // O_CLOEXEC matters because a descriptor inherited by a started program would keep the lock
  // after this one closes its own.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return clipboard_core::fail("无法在数据目录 " + dir.string() + " 中创建锁文件（" + std::strerror(errno) +
                                "），请检查该目录的权限和磁盘空间");
  }
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return clipboard_core::fail(data_dir_in_use(dir));
    return clipboard_core::fail("无法锁定数据目录 " + dir.string() + "（" + std::strerror(error) +
                                "），请检查该目录所在的文件系统");
  }
  return DataDirLock(fd);
}

// The source is left with -1, so its destructor does not close the descriptor and drop the lock.
DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the only descriptor of the lock file releases the lock.
DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quill_nest_app
