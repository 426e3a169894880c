/*
 * Helpers for tests that need real processes, temporary directories and GIO's view of desktop
 * files. Programs are started through GLib with the current environment plus overrides, either in
 * the background as a Child or to completion with run. A Child owns its process and ends it when
 * destroyed. Waiting is done by polling, which also keeps the GLib main loop turning.
 */
#include "desktop_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gdesktopappinfo.h>
#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace platform_services::desktop_support {
namespace {

// An override with an empty value removes the variable, so a test cannot use this to set one to
// the empty string.
std::vector<std::string> environment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Only the first equals sign splits: "A=b=c" gives the key A and the value "b=c".
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : overrides) {
    if (value.empty()) {
      merged.erase(key);
    } else {
      merged[key] = value;
    }
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : merged) out.push_back(key + "=" + value);
  return out;
}

// The pointers refer into the given strings, which must stay alive and unchanged while the list is
// in use. The final null ends the list, as exec-style calls require.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// The condition is tested before the deadline, so even a zero timeout tries it once.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Other processes give no event to wait on here: look again shortly, running the main
    // loop meanwhile.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Input is written before the constructor returns, and closing the pipe afterwards gives the child
// its end of file, even when there was no input.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& input) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = environment(env);
  std::vector<char*> arg_ptrs = pointers(args), env_ptrs = pointers(envs);
  GPid pid = 0;
  gint stdin_fd = -1;
  GError* error = nullptr;
  // Without DO_NOT_REAP_CHILD GLib would reap the process itself, and the waitpid calls in kill
  // and stop would have nothing to collect.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH |
                                              G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_async_with_pipes(nullptr, arg_ptrs.data(), env_ptrs.data(), flags, nullptr, nullptr, &pid, &stdin_fd,
                                nullptr, nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "spawn failed";
    g_clear_error(&error);
    throw std::runtime_error(message);
  }
  pid_ = pid;
  if (!input.empty()) {
    std::size_t written = 0;
    while (written < input.size()) {
      // A write may take only part of the data, so the loop goes on from where it stopped; an
      // error ends it and the rest is not sent.
      ssize_t n = ::write(stdin_fd, input.data() + written, input.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  ::close(stdin_fd);
}

// The source gives up its id, so that only one object signals and reaps the process.
Child::Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended first; otherwise nothing would be left to stop or reap it.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() { stop(); }

void Child::kill() {
  // Besides marking an empty Child, this matters because kill with 0 or -1 would signal a whole
  // group or every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Asks with SIGTERM and polls for up to five seconds before using SIGKILL, so destroying a Child
// can block that long.
void Child::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // With WNOHANG, 0 means still running; a reaped child or an error ends the loop.
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

// Blocks until the program ends and captures only its standard output; if it cannot be started,
// the output holds GLib's message instead.
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = environment(env);
  std::vector<char*> arg_ptrs = pointers(args), env_ptrs = pointers(envs);
  gchar* out = nullptr;
  gint status = -1;
  GError* error = nullptr;
  RunResult result;
  if (g_spawn_sync(nullptr, arg_ptrs.data(), env_ptrs.data(), G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                   &status, &error)) {
    // A program ended by a signal has no exit code and gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = out != nullptr ? out : "";
  } else {
    result.output = error != nullptr ? error->message : "";
  }
  g_free(out);
  g_clear_error(&error);
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qn-services-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code does not throw for a file that cannot be removed, which
  // matters in a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Failures come back as marker arguments, so a comparison in a test fails and shows which stage
// went wrong.
std::vector<std::string> gio_arguments(const std::string& desktop_file) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(desktop_file.c_str());
  if (info == nullptr) return {"(unreadable)"};
  const char* commandline = g_app_info_get_commandline(G_APP_INFO(info));
  gchar** argv = nullptr;
  std::vector<std::string> arguments{"(unparsable)"};
  if (commandline != nullptr && g_shell_parse_argv(commandline, nullptr, &argv, nullptr)) {
    arguments.assign(argv, argv + g_strv_length(argv));
    g_strfreev(argv);
  }
  // The command line belongs to info, so info is released only after the parsing.
  g_object_unref(info);
  return arguments;
}

}  // namespace platform_services::desktop_support
