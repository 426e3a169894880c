/*
 * Checks a link and then hands it to the configured opener program, run as a child process.
 * open_web_link passes on the address rebuilt by the parser, not the raw text. The program is
 * started directly with an argument list, without a shell, and the call blocks until the child
 * exits so that its exit code can decide the result.
 */
#include "commands/web_link.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "clipboard_core/unicode.hpp"
#include "clipboard_core/utf8.hpp"
#include "url/url.hpp"

extern char** environ;

namespace commands {

using clipboard_core::fail;
using clipboard_core::Result;
using clipboard_core::Status;

namespace {

// Decodes code points because a byte scan would misfire on UTF-8: "É" is C3 89, and 89 lies inside
// the 7F to 9F range tested here.
bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = clipboard_core::next_code_point(text, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// Owns the spawn attributes for one call.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool quiet_stdio() {
    return ok_ && posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0;
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

Result<std::string> web_link_target(std::string_view raw) {
  // Runs before trimming, so a trailing newline is refused while surrounding spaces are merely
  // removed later.
  if (raw.size() > kMaxLinkBytes || has_control_character(raw)) return fail(std::string(kLinkNotFull));
  auto parsed = url::parse(clipboard_core::trim_white_space(raw));
  if (!parsed) return fail(std::string(kLinkUnparsable));
  if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty()) {
    return fail(std::string(kLinkNotWeb));
  }
  return parsed->href();
}

Status run_link_opener(const LinkOpener& opener, const std::string& url) {
  FileActions actions;
  if (!actions.quiet_stdio()) return fail(std::string(kBrowserNotStarted));
  // posix_spawn wants mutable char pointers, so each argument gets a local string that must
  // outlive the call.
  std::string program = opener.program.string();
  std::string open = "open";
  std::string end_of_options = "--";
  std::string target = url;
  std::vector<char*> argv = {program.data(), open.data(), end_of_options.data(), target.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) {
    return fail(std::string(kBrowserNotStarted));
  }
  int status = 0;
  pid_t waited;
  // A signal can interrupt the wait; without the retry the child would be reported as failed and
  // left unreaped.
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // A child ended by a signal counts as failed too.
  if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(std::string(kBrowserFailed));
  return {};
}

Status open_web_link(std::string_view raw, const LinkOpener& opener) {
  auto target = web_link_target(raw);
  if (!target) return target.error();
  return run_link_opener(opener, *target);
}

}  // namespace commands
