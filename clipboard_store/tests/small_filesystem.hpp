// A real filesystem of a few MiB that a test can fill and free: a tmpfs mounted in a mount
// namespace of the test process's own, so the machine's mounts never see it and a crashed test
// leaves nothing mounted. Programs the test starts afterwards inherit the namespace.
//
// Making the namespace needs CAP_SYS_ADMIN and a process without other threads; without it,
// make() answers none with the reason, and the test skips.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace store_testing {

class SmallFilesystem {
 public:
  static std::optional<SmallFilesystem> make(const std::filesystem::path& at, std::size_t bytes, std::string& why) {
    if (!own_namespace(why)) return std::nullopt;
    std::filesystem::create_directories(at);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("qn-small", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
      return std::nullopt;
    }
    return SmallFilesystem(at);
  }

  SmallFilesystem(SmallFilesystem&& other) noexcept : root_(std::move(other.root_)) { other.root_.clear(); }
  SmallFilesystem& operator=(SmallFilesystem&& other) noexcept {
    if (this != &other) {
      unmount();
      root_ = std::move(other.root_);
      other.root_.clear();
    }
    return *this;
  }
  ~SmallFilesystem() { unmount(); }

  const std::filesystem::path& root() const { return root_; }

  // Writes a filler file until the filesystem refuses another byte.
  void fill() const {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::vector<char> block(64 * 1024, 'f');
    for (std::size_t size = block.size(); size >= 1; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);
  }

  void free_space() const { std::filesystem::remove(filler()); }

 private:
  explicit SmallFilesystem(std::filesystem::path root) : root_(std::move(root)) {}

  std::filesystem::path filler() const { return root_ / "filler"; }

  void unmount() {
    if (!root_.empty()) ::umount2(root_.c_str(), MNT_DETACH);
  }

  // Once per process: a namespace of its own whose mounts do not propagate back.
  static bool own_namespace(std::string& why) {
    static const std::string failure = [] {
      if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("the mounts cannot be made private: ") + std::strerror(errno);
      }
      return std::string();
    }();
    why = failure;
    return failure.empty();
  }

  std::filesystem::path root_;
};

}  // namespace store_testing
