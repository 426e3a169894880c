// What the desktop runs of the shell need around the real program: child processes, the X
// tools' answers, waiting on conditions, and a small WebDriver client for WebKitWebDriver.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell_desktop {

using namespace std::chrono_literals;

// Polls `condition` every 20 ms until it holds; false after `limit`.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s);

struct Output {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
};

// Runs a command to its end and collects its standard output.
Output run(const std::vector<std::string>& argv);

// A child process started by the test and ended by it, by its id.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status once it ended by itself within `limit`; none otherwise (or on a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s);
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool reaped_ = false;
};

// The processes below `root` whose name (as /proc shows it, at most 15 characters) is `name`.
std::vector<pid_t> descendants(pid_t root, const std::string& name);

// The X side, through xdotool, xprop and xwininfo.
struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int depth = 0;
  bool viewable = false;
};
std::optional<std::string> panel_window(pid_t pid);  // the window "Quill Nest" of that process
std::optional<Geometry> geometry(const std::string& window);
std::string property(const std::string& window, const std::string& name);
std::string root_property(const std::string& name);
std::string active_window();
// The work area of the first desktop: x, y, width, height.
std::vector<int> work_area();

// A WebDriver session on WebKitWebDriver that starts the program with `args`.
// A loopback port that no one listens on now.
int free_local_port();

class WebDriver {
 public:
  WebDriver();
  // A driver for a program already running with its remote inspector at `target` ("ip:port",
  // the program's WEBKIT_INSPECTOR_SERVER); WebKit ends a session when the page's web process
  // dies, and a new driver attaches again.
  explicit WebDriver(const std::string& target);
  ~WebDriver();
  bool start_session(const std::string& binary, const std::vector<std::string>& args);
  // Attaches to the running program of `target`; the program outlives the session.
  bool attach_session();
  void end_session();
  std::string title();
  std::string url();
  // Reloads the page as a user's reload does; true once the driver reports it loaded.
  bool refresh();
  // WebKitWebDriver's process id (the program runs below it).
  pid_t process() const;
  // Runs `script` (a function body) in the page and answers its value; an error answers a
  // JSON object with "error".
  nlohmann::json execute(const std::string& script);
  // The same with a callback as the last argument, for promises.
  nlohmann::json execute_async(const std::string& script);
  // The first element matching a CSS selector (or an XPath expression); empty when none.
  std::string find(const std::string& css);
  std::string find_xpath(const std::string& xpath);
  // Real input through the automation session; false when the driver refused it.
  bool send_keys(const std::string& element, const std::string& text);
  bool click(const std::string& element);
  // Perform Actions with a "mouse" pointer: moves to an offset from the element's centre, a double
  // click, a wheel turn over the element, and a chord of keys pressed together then released in
  // reverse (WebDriver key codes, such as "\xEE\x80\x89" for Control).
  bool pointer_move(const std::string& element, int x = 0, int y = 0);
  bool double_click(const std::string& element);
  bool wheel(const std::string& element, int delta_x, int delta_y);
  bool key_chord(const std::vector<std::string>& keys);
  // Take (Element) Screenshot: the PNG bytes, empty when the driver refused.
  std::vector<std::uint8_t> screenshot();
  std::vector<std::uint8_t> element_screenshot(const std::string& element);

 private:
  nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json* body);
  std::string find_by(const std::string& strategy, const std::string& value);
  bool perform(const nlohmann::json& actions);
  std::vector<std::uint8_t> png(const std::string& path);

  int port_ = 0;
  std::unique_ptr<Child> driver_;
  std::string session_;
};

}  // namespace shell_desktop
