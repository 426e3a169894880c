/*
 * Starts child processes with piped standard streams and talks to one of them in JSON lines. The
 * constructor spawns the child and a reader thread, which sorts each output line into events,
 * replies or the first message under one mutex and wakes the waiting callers. Requests write to
 * the child's input and then sleep on the same condition variable until their id shows up. Closing
 * the input asks the child to end; the end of its output sets the closed flag that the waits for a
 * reply and for the exit look at.
 */
#include "harness_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace harness_test {

namespace {

pid_t spawn(const std::vector<std::string>& argv, int in_read, int out_write) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec, but dup2 clears that flag on the copy, so the child keeps its
  // standard streams and none of the original descriptors.
  posix_spawn_file_actions_adddup2(&actions, in_read, STDIN_FILENO);
  if (out_write >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_write, STDOUT_FILENO);
  } else {
    // A helper that stays behind (xclip serving its selection) must not hold the test's output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  // The pointers borrow from `argv`, which outlives the spawn call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Returns an error number instead of -1, and searches PATH for a bare command name.
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A pipe may take just part of the text, so the loop goes on from the first unwritten byte.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) throw std::runtime_error("write to child failed");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

HarnessProcess::HarnessProcess(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The parent must then close its copies of the child's ends: while it held the write end of the
  // output, the reader would never see end of file.
  pid_ = spawn(argv, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // Started last, because the thread reads `out_` at once.
  reader_ = std::thread([this] { read_lines(); });
}

HarnessProcess::~HarnessProcess() {
  if (!status_) finish();
  // The reader still uses `out_`, so the descriptor is closed after the join.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void HarnessProcess::read_lines() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    // One read can hold several lines or part of one: `{"id":1}\n{"ev` yields one line and leaves
    // `{"ev` for the next read.
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      const auto at = std::chrono::steady_clock::now();
      // With exceptions off, bad JSON gives a discarded value, which is not an object.
      json value = json::parse(line, nullptr, false);
      std::lock_guard lock(mutex_);
      transcript_ += line;
      transcript_ += '\n';
      if (value.is_object() && value.contains("event")) {
        events_.push_back({value["event"].get<std::string>(), at});
      } else if (value.is_object() && value.contains("id")) {
        replies_.push_back(std::move(value));
      } else if (!first_) {
        first_ = std::move(value);
      }
      arrived_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  arrived_.notify_all();
}

std::optional<json> HarnessProcess::started(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, limit, [&] { return first_.has_value() || closed_; });
  return first_;
}

json HarnessProcess::request(json request, std::chrono::milliseconds limit) {
  std::int64_t id;
  {
    // The lock covers just the id; the write happens outside it, so the reader can keep taking
    // output meanwhile.
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  request["id"] = id;
  write_all(in_, request.dump() + "\n");
  std::unique_lock lock(mutex_);
  json found;
  // Replies are searched before `closed_`, so one that came just before the end is still found;
  // otherwise the result is null.
  arrived_.wait_for(lock, limit, [&] {
    for (const json& reply : replies_) {
      if (reply["id"] == id) {
        found = reply;
        return true;
      }
    }
    return closed_;
  });
  return found;
}

json HarnessProcess::command(const std::string& name, const json& args) {
  return request({{"command", name}, {"args", args}});
}

json HarnessProcess::harness(const std::string& op, json fields) {
  fields["harness"] = op;
  return request(std::move(fields));
}

std::size_t HarnessProcess::event_count(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const Event& e : events_) count += e.name == name;
  return count;
}

bool HarnessProcess::wait_event(const std::string& name, std::size_t times, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Counts from the child's start: to await a new emission, pass an earlier `event_count` plus
  // one.
  return arrived_.wait_for(lock, limit, [&] {
    std::size_t count = 0;
    for (const Event& e : events_) count += e.name == name;
    return count >= times;
  });
}

std::optional<std::chrono::steady_clock::time_point> HarnessProcess::event_time(const std::string& name,
                                                                                std::size_t times) {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const Event& e : events_) {
    // `count` grows on matching names alone; for a, b, a and `times` 2, the third entry answers.
    if (e.name == name && ++count == times) return e.at;
  }
  return std::nullopt;
}

std::string HarnessProcess::transcript() {
  std::lock_guard lock(mutex_);
  return transcript_;
}

int HarnessProcess::finish(std::chrono::milliseconds limit) {
  // The stored status keeps a second call from waiting on a process already reaped.
  if (status_) return *status_;
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  bool ended;
  {
    // It closes its output as it exits.
    std::unique_lock lock(mutex_);
    ended = arrived_.wait_for(lock, limit, [&] { return closed_; });
  }
  if (!ended) ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // An exit with 3 gives 3; death by a signal gives -1.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return *status_;
}

int run(const std::vector<std::string>& argv, const std::string& input) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, in[0], -1);
  ::close(in[0]);
  // Closing the write end afterwards gives the command its end of input; the wait then has no time
  // limit.
  write_all(in[1], input);
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace harness_test
