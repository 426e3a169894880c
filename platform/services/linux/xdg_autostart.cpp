/*
 * Switches start at login on and off by writing, checking and deleting one desktop entry file. The
 * constructor fills in the config directory and executable once, and the later calls rely on these
 * values. register_item builds the text, creates the directory and replaces the file, and status
 * reads it back and compares its command with the executable. No state is cached, so changes made
 * by other programs show up at the next status call.
 */
#include "xdg_autostart.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "desktop_entry.hpp"

namespace platform_services::linux_os {
namespace {

constexpr const char* kFileName = "com.quillnest.desktop.desktop";

Failure autostart_failure(const std::string& what, int error) {
  return system_failure(ServicesCode::autostartFailed, what + "：" + std::strerror(error));
}

// A relative XDG_CONFIG_HOME is ignored, as the XDG specification demands. Without HOME the user
// database supplies the home directory.
std::string default_config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    if (const passwd* user = ::getpwuid(::getuid()); user != nullptr) home = user->pw_dir;
  }
  return std::string(home != nullptr ? home : "") + "/.config";
}

std::string own_executable() {
  char path[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink adds no terminating zero, so the string is built from the returned length. A failure
  // gives an empty path.
  if (length <= 0) return {};
  return std::string(path, static_cast<std::size_t>(length));
}

// mkdir -p for the directories below an existing ancestor.
int make_directories(const std::string& path) {
  // Each round cuts the path at the next slash: "/home/u/.config" gives "/home", "/home/u" and
  // finally the whole path, when find returns npos and the loop ends. Directories that exist
  // already are passed over through EEXIST.
  for (std::size_t slash = 1; slash != std::string::npos;) {
    slash = path.find('/', slash + 1);
    std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// A missing key is neither true nor false, so an entry without Hidden or X-GNOME-Autostart-enabled
// is not treated as switched off. The comparison is exact and case-sensitive.
bool is_true(const std::map<std::string, std::string>& keys, const char* key) {
  auto it = keys.find(key);
  return it != keys.end() && it->second == "true";
}

bool is_false(const std::map<std::string, std::string>& keys, const char* key) {
  auto it = keys.find(key);
  return it != keys.end() && it->second == "false";
}

}  // namespace

std::optional<std::string> autostart_entry_text(const std::string& executable) {
  std::optional<std::string> exec = exec_value(executable);
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quill Nest\n"
         // A start at login stays in the tray instead of opening the panel over the desktop.
         "Exec=" +
         *exec +
         " --background\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

XdgAutostart::XdgAutostart() : XdgAutostart(Options{}) {}

// Empty options are replaced by the defaults; given ones are used unchanged, which lets a caller
// point the item at another directory.
XdgAutostart::XdgAutostart(Options options) : options_(std::move(options)) {
  if (options_.config_home.empty()) options_.config_home = default_config_home();
  if (options_.executable.empty()) options_.executable = own_executable();
}

std::string XdgAutostart::file_path() const { return options_.config_home + "/autostart/" + kFileName; }

LoginItemStatus XdgAutostart::status() {
  std::ifstream file(file_path(), std::ios::binary);
  if (!file) {
    // Only a file that is really absent counts as not registered. One that exists but cannot be
    // opened is reported as notFound.
    struct stat info {};
    return ::stat(file_path().c_str(), &info) != 0 && errno == ENOENT ? LoginItemStatus::notRegistered
                                                                      : LoginItemStatus::notFound;
  }
  std::ostringstream text;
  text << file.rdbuf();
  std::optional<std::map<std::string, std::string>> keys = desktop_entry_keys(text.str());
  if (!keys || is_true(*keys, "Hidden") || is_false(*keys, "X-GNOME-Autostart-enabled")) {
    return LoginItemStatus::notFound;
  }
  auto exec = keys->find("Exec");
  if (exec == keys->end()) return LoginItemStatus::notFound;
  std::optional<std::vector<std::string>> arguments = exec_arguments(exec->second);
  // An entry for another path, such as one left after the program was moved, does not count as
  // enabled.
  if (!arguments || arguments->empty() || arguments->front() != options_.executable) return LoginItemStatus::notFound;
  return LoginItemStatus::enabled;
}

Done XdgAutostart::register_item() {
  std::optional<std::string> text = autostart_entry_text(options_.executable);
  if (!text) {
    return system_failure(ServicesCode::autostartFailed, "程序路径含有控制字符或不是 UTF-8，无法写入开机启动项");
  }
  const std::string dir = options_.config_home + "/autostart";
  if (int error = make_directories(dir); error != 0) return autostart_failure("无法创建开机启动目录", error);

  // A sibling temporary file, synced, then renamed over the old one, so a crash leaves either
  // the old file or the new one.
  std::string temp = file_path() + ".XXXXXX";
  // mkostemp replaces the X characters in temp itself, so temp then holds the real name that the
  // rename and the unlink need.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return autostart_failure("无法写入开机启动项", errno);
  const char* data = text->data();
  std::size_t left = text->size();
  int error = 0;
  // write may accept only part of the data, so the loop advances by what was written. An
  // interrupted call is retried, and any other error ends the loop.
  while (left > 0 && error == 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // mkostemp creates the file with mode 0600; this gives it the usual permissions of a readable
  // config file.
  if (error == 0 && ::fchmod(fd, 0644) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The descriptor is closed even after an earlier error, and that first error is the one kept for
  // the message.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), file_path().c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return autostart_failure("无法写入开机启动项", error);
  }
  // Syncing the directory makes the rename itself durable. A failure here is ignored, since the
  // new file is already in place.
  if (int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

Done XdgAutostart::unregister_item() {
  // A file that is already gone is the wanted result, so ENOENT counts as success and repeated
  // calls do no harm.
  if (::unlink(file_path().c_str()) != 0 && errno != ENOENT) return autostart_failure("无法移除开机启动项", errno);
  return {};
}

}  // namespace platform_services::linux_os
