/*
 * Runs a child process with pipes as its standard input and output and exchanges JSON lines with
 * it. The constructor throws if the child cannot be started, whereas call() reports a closed pipe,
 * a timeout or an unreadable answer as an object with "ok" false. Output that arrives beyond the
 * current line stays in pending_ for the next call. The destructor closes the pipes and then waits
 * for the child to exit.
 */
#include "json_lines_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace cloud::testing {

JsonLinesProcess::JsonLinesProcess(std::vector<std::string> argv, const std::filesystem::path& dir) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps these descriptors out of this child and any other; a stray copy of the
  // write end would keep the child from seeing end of input. The copies that dup2 makes on 0 and 1
  // do not carry the flag and stay open.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which therefore must stay unchanged until the spawn
  // call returns.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const int spawned = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  ::signal(SIGPIPE, SIG_IGN);
}

JsonLinesProcess JsonLinesProcess::simulator(const std::string& name) {
  return JsonLinesProcess({"node", "--import", "tsx", "test/sim/" + name + ".ts"}, QN_CLOUD_SERVICE_DIR);
}

JsonLinesProcess::JsonLinesProcess(JsonLinesProcess&& other) noexcept
    : pid_(other.pid_),
      in_(other.in_),
      out_(other.out_),
      pending_(std::move(other.pending_)),
      transcript_(std::move(other.transcript_)) {
  // Leaves the source with nothing to close or wait for, so its destructor does not touch the
  // child that now belongs to this object.
  other.pid_ = -1;
  other.in_ = -1;
  other.out_ = -1;
}

JsonLinesProcess::~JsonLinesProcess() {
  if (in_ >= 0) ::close(in_);  // end of input ends the script
  if (out_ >= 0) ::close(out_);
  // Reaps the child so that no zombie remains. The wait has no time limit, which is why the input
  // is closed first.
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

nlohmann::json JsonLinesProcess::call(const nlohmann::json& command) {
  const std::string line = command.dump() + "\n";
  // SIGPIPE is ignored since the constructor, so writing to a child that has ended returns -1 here
  // instead of killing the test process.
  if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return {{"ok", false}, {"error", "the simulator's input is closed"}};
  }
  // One deadline covers the whole call, so output trickling in without a newline does not extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // The buffer is searched before reading, as an earlier read may have brought more than one
    // line: after "A\nB" the call returns A and keeps B.
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      const std::string answer = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      transcript_ += answer + "\n";
      auto parsed = nlohmann::json::parse(answer, nullptr, false);
      if (parsed.is_discarded()) return {{"ok", false}, {"error", "not JSON: " + answer}};
      return parsed;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {{"ok", false}, {"error", "no answer within a minute"}};
    pollfd fd{out_, POLLIN, 0};
    // A timeout or an interrupting signal goes round again, where the deadline check decides
    // whether to give up.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    const ssize_t got = ::read(out_, buffer, sizeof buffer);
    if (got <= 0) return {{"ok", false}, {"error", "the simulator ended"}};
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace cloud::testing
