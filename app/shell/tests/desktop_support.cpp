/*
 * Runs and observes real processes, X windows and web pages for desktop tests. Commands that end
 * by themselves go through a blocking call that returns their output, while long-lived programs
 * are held by an object that reaps them, and ends them when it is destroyed. The window helpers
 * parse the text printed by X command-line tools. The WebDriver client starts its own driver
 * process on a loopback port and sends JSON over HTTP; it needs a session, started or attached,
 * before page calls mean anything. Failures come back as empty, false or null values, so callers
 * poll with the shared wait helper.
 */
#include "desktop_support.hpp"

#include "clipboard_core/base64.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace shell_desktop {

// The condition is tested before the clock, so it runs at least once even with a zero limit. The
// limit does not interrupt a condition in progress: one that blocks for 3 s can overrun the
// deadline by about that much.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

namespace {

// The pointers borrow the strings in `argv`, which must outlive the result. The closing null is
// what tells execvp where the arguments end.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Blocks until the command closes its output and ends. Status stays -1 when the pipe or fork fails
// or a signal ends the command; a command that cannot be executed gives 127. Standard error is not
// captured.
Output run(const std::vector<std::string>& argv) {
  Output output;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return output;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    auto args = c_args(argv);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent has to drop its write end, or read() would never see end of file and the loop below
  // would hang.
  close(pipe_fds[1]);
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) output.out.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after the output is drained: a child that fills the pipe blocks until someone
  // reads, so waiting first could deadlock.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) output.status = WEXITSTATUS(status);
  return output;
}

// Returns right after the fork, without knowing whether the program started. A failed exec shows
// up later as exit status 127.
Child::Child(const std::vector<std::string>& argv) {
  pid_ = fork();
  if (pid_ == 0) {
    auto args = c_args(argv);
    execvp(args[0], args.data());
    _exit(127);
  }
}

Child::~Child() { stop(); }

// This is also where the child gets reaped, without blocking. Once that has happened the system
// may reuse the pid, so `reaped_` keeps later calls from waiting on or signalling a process that
// is not ours.
bool Child::running() {
  if (reaped_ || pid_ <= 0) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    reaped_ = true;
    // Death by a signal leaves `status_` empty, which is how wait_exit tells it from a normal
    // exit.
    if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
    return false;
  }
  return true;
}

// The result of the wait is not needed: running() fills `status_` on a normal exit, so an empty
// answer means either still running or ended by a signal.
std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  wait_until([this] { return !running(); }, limit);
  return status_;
}

// Asks with SIGTERM, allows 5 s, then forces the end. Calling it again, or after the child has
// ended, does nothing.
void Child::stop() {
  if (!running()) return;
  kill(pid_, SIGTERM);
  // An empty status alone does not mean the child is alive, since SIGTERM itself may have ended
  // it; the second running() check decides whether SIGKILL is needed.
  if (!wait_exit(5s).has_value() && running()) {
    kill(pid_, SIGKILL);
    int status = 0;
    // A blocking wait is fine here because SIGKILL cannot be caught or ignored.
    waitpid(pid_, &status, 0);
    reaped_ = true;
  }
}

// Takes one snapshot of /proc as a parent-to-children map, then walks it down from `root`. The
// walk goes through children of other names too, so a match may sit at any depth; `root` itself is
// not reported.
std::vector<pid_t> descendants(pid_t root, const std::string& name) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> names;
  for (const auto& dir : std::filesystem::directory_iterator("/proc")) {
    const std::string id = dir.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(dir.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid …; comm may hold spaces and parentheses, so read from the last ')'.
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    // A process can end between the listing and the read, which leaves the text empty; it is
    // skipped.
    if (open == std::string::npos || close == std::string::npos) continue;
    // For "42 (my app) S 7 ..." the rest is " S 7 ...", which gives state "S" and parent 7, and
    // the name is "my app".
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    const pid_t pid = static_cast<pid_t>(std::stol(id));
    children[parent].push_back(pid);
    names[pid] = stat.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> found, pending{root};
  while (!pending.empty()) {
    const pid_t next = pending.back();
    pending.pop_back();
    for (pid_t child : children[next]) {
      if (names[child] == name) found.push_back(child);
      pending.push_back(child);
    }
  }
  return found;
}

// With --all a window must match both the pid and the title, and the anchors keep out longer
// titles. The first window that passes both property checks is returned; none yet is a normal
// answer while the program starts, so callers poll.
std::optional<std::string> panel_window(pid_t pid) {
  Output found = run({"xdotool", "search", "--all", "--pid", std::to_string(pid), "--name", "^Quill Nest$"});
  std::istringstream lines(found.out);
  std::string id;
  while (std::getline(lines, id)) {
    if (id.empty()) continue;
    // The status icon's window carries the title too; the panel is the one of class quill-nest
    // that is not the program's message window.
    if (property(id, "WM_CLASS").find("\"quill-nest\"") == std::string::npos) continue;
    if (property(id, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG") == std::string::npos) return id;
  }
  return std::nullopt;
}

// Empty when xwininfo fails, as it does for a window that no longer exists. A label that is not
// found in its output reads as 0.
std::optional<Geometry> geometry(const std::string& window) {
  Output info = run({"xwininfo", "-id", window});
  if (info.status != 0) return std::nullopt;
  Geometry g;
  auto number = [&](const char* label) {
    std::smatch match;
    // With the label "Width", the line "Width: 420" yields 420. The optional minus matters for
    // windows placed partly off the screen.
    std::regex pattern(std::string(label) + R"(:\s+(-?\d+))");
    return std::regex_search(info.out, match, pattern) ? std::stoi(match[1]) : 0;
  };
  g.x = number("Absolute upper-left X");
  g.y = number("Absolute upper-left Y");
  g.width = number("Width");
  g.height = number("Height");
  g.depth = number("Depth");
  g.viewable = info.out.find("Map State: IsViewable") != std::string::npos;
  return g;
}

// Answers xprop's raw text, with the property name in it, so callers search for a substring
// instead of comparing values.
std::string property(const std::string& window, const std::string& name) {
  return run({"xprop", "-id", window, name}).out;
}

std::string root_property(const std::string& name) { return run({"xprop", "-root", name}).out; }

// Trailing newlines and spaces are cut so that the id compares equal to one from panel_window.
std::string active_window() {
  std::string out = run({"xdotool", "getactivewindow"}).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Parsing starts at '=' so that digits before it cannot be taken for values.
// "_NET_WORKAREA(CARDINAL) = 0, 0, 1280, 770, 0, 0, ..." gives {0, 0, 1280, 770}; the later groups
// belong to further desktops. Without an '=' the result is empty, so check the size before
// indexing.
std::vector<int> work_area() {
  std::string text = root_property("_NET_WORKAREA");
  std::vector<int> values;
  std::regex number(R"(-?\d+)");
  const auto start = text.find('=');
  if (start == std::string::npos) return values;
  for (auto it = std::sregex_iterator(text.begin() + static_cast<long>(start), text.end(), number);
       it != std::sregex_iterator() && values.size() < 4; ++it) {
    values.push_back(std::stoi(it->str()));
  }
  return values;
}

// ---- WebDriver ----

int free_local_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed address, which makes the kernel pick a free one;
  // getsockname then reads back its choice.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // Closing gives the port back so that the driver started next can bind it.
  close(fd);
  return ntohs(address.sin_port);
}

namespace {

// libcurl may deliver a response in several pieces, hence the append. Returning any other count
// than it passed in would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

WebDriver::WebDriver() : WebDriver(std::string()) {}

// Polls /status because the driver needs a moment before it listens; until then requests fail and
// answer an empty object. The outcome of the wait is not kept, so a driver that never came up
// shows as a failed session start.
WebDriver::WebDriver(const std::string& target) {
  port_ = free_local_port();
  std::vector<std::string> argv{"WebKitWebDriver", "--port=" + std::to_string(port_)};
  if (!target.empty()) argv.push_back("--target=" + target);
  driver_ = std::make_unique<Child>(argv);
  wait_until([this] { return request("GET", "/status", nullptr).contains("value"); }, 10s);
}

// The session goes first, since deleting it needs a driver that still answers.
WebDriver::~WebDriver() {
  end_session();
  driver_->stop();
}

// Every WebDriver call goes through here. A transport failure gives an empty object and unparsable
// text a discarded value; contains() is false on both. The HTTP status is not looked at: a
// WebDriver error arrives as ordinary JSON whose "value" holds an "error".
nlohmann::json WebDriver::request(const std::string& method, const std::string& path, const nlohmann::json* body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nlohmann::json::object();
  std::string response;
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  const std::string text = body != nullptr ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  // libcurl keeps the pointer and does not copy the data, so `text` must live until the transfer
  // is done.
  if (body != nullptr) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return nlohmann::json::object();
  return nlohmann::json::parse(response, nullptr, false);
}

// An error reply also has a "value", so success is judged by the "sessionId" inside it.
bool WebDriver::start_session(const std::string& binary, const std::vector<std::string>& args) {
  nlohmann::json capabilities = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  nlohmann::json reply = request("POST", "/session", &capabilities);
  if (!reply.contains("value") || !reply["value"].contains("sessionId")) return false;
  session_ = reply["value"]["sessionId"].get<std::string>();
  return true;
}

// No binary is named here: the driver already got the address of the running program through
// --target when it was constructed.
bool WebDriver::attach_session() {
  nlohmann::json capabilities = {{"capabilities", nlohmann::json::object()}};
  nlohmann::json reply = request("POST", "/session", &capabilities);
  if (!reply.contains("value") || !reply["value"].contains("sessionId")) return false;
  session_ = reply["value"]["sessionId"].get<std::string>();
  return true;
}

// An empty `session_` means no session, which lets the destructor call this after an explicit end.
void WebDriver::end_session() {
  if (session_.empty()) return;
  request("DELETE", "/session/" + session_, nullptr);
  session_.clear();
}

std::string WebDriver::title() {
  auto reply = request("GET", "/session/" + session_ + "/title", nullptr);
  return reply.value("value", nlohmann::json()).is_string() ? reply["value"].get<std::string>() : std::string();
}

std::string WebDriver::url() {
  auto reply = request("GET", "/session/" + session_ + "/url", nullptr);
  return reply.value("value", nlohmann::json()).is_string() ? reply["value"].get<std::string>() : std::string();
}

pid_t WebDriver::process() const { return driver_ ? driver_->pid() : -1; }

// WebDriver reports success of such commands as a null "value"; an error puts an object there, and
// a failed transfer has no "value" at all. The other bool commands judge their replies the same
// way.
bool WebDriver::refresh() {
  nlohmann::json body = nlohmann::json::object();
  auto reply = request("POST", "/session/" + session_ + "/refresh", &body);
  return reply.contains("value") && reply["value"].is_null();
}

nlohmann::json WebDriver::execute(const std::string& script) {
  nlohmann::json body = {{"script", script}, {"args", nlohmann::json::array()}};
  return request("POST", "/session/" + session_ + "/execute/sync", &body).value("value", nlohmann::json());
}

// The driver appends its callback to the script's arguments, so the script must call the last one;
// otherwise the call ends in a script timeout.
nlohmann::json WebDriver::execute_async(const std::string& script) {
  nlohmann::json body = {{"script", script}, {"args", nlohmann::json::array()}};
  return request("POST", "/session/" + session_ + "/execute/async", &body).value("value", nlohmann::json());
}

// An error such as "no such element" is an object too, so the reference key has to be present
// before it is read.
std::string WebDriver::find_by(const std::string& strategy, const std::string& value) {
  nlohmann::json body = {{"using", strategy}, {"value", value}};
  nlohmann::json found = request("POST", "/session/" + session_ + "/element", &body).value("value", nlohmann::json());
  // The W3C element reference key.
  const char* key = "element-6066-11e4-a52e-4f735466cecf";
  return found.is_object() && found.contains(key) ? found[key].get<std::string>() : std::string();
}

std::string WebDriver::find(const std::string& css) { return find_by("css selector", css); }

std::string WebDriver::find_xpath(const std::string& xpath) { return find_by("xpath", xpath); }

bool WebDriver::send_keys(const std::string& element, const std::string& text) {
  nlohmann::json body = {{"text", text}};
  auto reply = request("POST", "/session/" + session_ + "/element/" + element + "/value", &body);
  return reply.contains("value") && reply["value"].is_null();
}

bool WebDriver::click(const std::string& element) {
  nlohmann::json body = nlohmann::json::object();
  auto reply = request("POST", "/session/" + session_ + "/element/" + element + "/click", &body);
  return reply.contains("value") && reply["value"].is_null();
}

namespace {

// A W3C element reference, as an action's origin.
nlohmann::json origin(const std::string& element) {
  nlohmann::json reference = nlohmann::json::object();
  reference["element-6066-11e4-a52e-4f735466cecf"] = element;
  return reference;
}

nlohmann::json move_to(const std::string& element, int x, int y) {
  return nlohmann::json{{"type", "pointerMove"}, {"duration", 0}, {"origin", origin(element)}, {"x", x}, {"y", y}};
}

// Wraps the steps as a single input source in an array, the shape perform() sends as "actions".
nlohmann::json mouse(nlohmann::json steps) {
  nlohmann::json source = {{"type", "pointer"}, {"id", "mouse"}};
  source["parameters"] = nlohmann::json{{"pointerType", "mouse"}};
  source["actions"] = std::move(steps);
  return nlohmann::json::array({source});
}

}  // namespace

// The outcome is taken before the release request, so the reply to that one cannot change it.
bool WebDriver::perform(const nlohmann::json& actions) {
  nlohmann::json body = {{"actions", actions}};
  auto reply = request("POST", "/session/" + session_ + "/actions", &body);
  const bool done = reply.contains("value") && reply["value"].is_null();
  // Releases what is still pressed, so a refused chord leaves no key down for the next step.
  request("DELETE", "/session/" + session_ + "/actions", nullptr);
  return done;
}

bool WebDriver::pointer_move(const std::string& element, int x, int y) {
  return perform(mouse(nlohmann::json::array({move_to(element, x, y)})));
}

// Sends move, down, up, down, up in one request without pauses, so that the two clicks count as
// one double click.
bool WebDriver::double_click(const std::string& element) {
  nlohmann::json steps = nlohmann::json::array({move_to(element, 0, 0)});
  for (int i = 0; i < 2; ++i) {
    steps.push_back(nlohmann::json{{"type", "pointerDown"}, {"button", 0}});
    steps.push_back(nlohmann::json{{"type", "pointerUp"}, {"button", 0}});
  }
  return perform(mouse(steps));
}

bool WebDriver::wheel(const std::string& element, int delta_x, int delta_y) {
  nlohmann::json scroll = {{"type", "scroll"},  {"x", 0},       {"y", 0}, {"deltaX", delta_x},
                           {"deltaY", delta_y}, {"duration", 0}};
  scroll["origin"] = origin(element);
  nlohmann::json source = {{"type", "wheel"}, {"id", "wheel"}};
  source["actions"] = nlohmann::json::array({scroll});
  return perform(nlohmann::json::array({source}));
}

// For {Control, "v"} the steps are Control down, v down, v up, Control up, so the modifier is held
// for the whole press of the other key.
bool WebDriver::key_chord(const std::vector<std::string>& keys) {
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& key : keys) steps.push_back(nlohmann::json{{"type", "keyDown"}, {"value", key}});
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    steps.push_back(nlohmann::json{{"type", "keyUp"}, {"value", *it}});
  nlohmann::json source = {{"type", "key"}, {"id", "keyboard"}};
  source["actions"] = std::move(steps);
  return perform(nlohmann::json::array({source}));
}

// The driver sends images as base64 text; a refused request or undecodable text gives an empty
// vector.
std::vector<std::uint8_t> WebDriver::png(const std::string& path) {
  auto reply = request("GET", "/session/" + session_ + path, nullptr);
  if (!reply.contains("value") || !reply["value"].is_string()) return {};
  auto bytes = clipboard_core::base64_decode(reply["value"].get<std::string>());
  return bytes ? std::move(bytes).value() : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> WebDriver::screenshot() { return png("/screenshot"); }

std::vector<std::uint8_t> WebDriver::element_screenshot(const std::string& element) {
  return png("/element/" + element + "/screenshot");
}

}  // namespace shell_desktop
