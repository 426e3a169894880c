// The panel outlives its page's web process: the real program under the private desktop
// session, driven through WebKitWebDriver, its WebKitWebProcess killed as a crash or the
// kernel's out-of-memory killer would. Copies come from xclip and go on being captured.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_support.hpp"
// Xlib last: its macros would rename names above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace shell_desktop {
namespace {

const std::string kApp = QN_APP_BINARY;

class PageRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_FAIL() << "run inside scripts/desktop-session.sh";
    char pattern[] = "/tmp/qn-page-recovery-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    std::filesystem::create_directories(root_ + "/data");
    // A driver's session ends with the web process it drives, so each phase attaches a new
    // driver to the running program through its remote inspector.
    inspector_ = "127.0.0.1:" + std::to_string(free_local_port());
    setenv("WEBKIT_INSPECTOR_SERVER", inspector_.c_str(), 1);
    // The panel may show only once its page has drawn; the short fallback for a page that never
    // reports would hide a black window from this test on a loaded machine.
    setenv("QN_PAGE_READY_FALLBACK_MS", "60000", 1);
    app_ = std::make_unique<Child>(std::vector<std::string>{kApp, "--automation", "--background"});
    unsetenv("QN_PAGE_READY_FALLBACK_MS");
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    ASSERT_TRUE(attach()) << "no WebDriver session on the program";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    // A window read while it goes away is an error to ignore, not the end of the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  void TearDown() override {
    driver_.reset();
    if (app_) app_->stop();
    owners_.clear();
    if (display_ != nullptr) XCloseDisplay(display_);
    unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(root_);
  }

  // A new driver session on the running program's current page.
  bool attach() {
    return wait_until(
        [&] {
          driver_.reset();
          driver_ = std::make_unique<WebDriver>(inspector_);
          return driver_->attach_session() && driver_->url() == "app://localhost/index.html";
        },
        30s);
  }

  std::vector<pid_t> web_processes() { return descendants(app_->pid(), "WebKitWebProces"); }
  // Kills the page's web process once one other than `before` runs; answers the killed ones.
  std::vector<pid_t> kill_web_process(const std::vector<pid_t>& before = {}) {
    std::vector<pid_t> current;
    wait_until(
        [&] {
          current = web_processes();
          return std::any_of(current.begin(), current.end(),
                             [&](pid_t p) { return std::find(before.begin(), before.end(), p) == before.end(); });
        },
        20s);
    for (pid_t pid : current) ::kill(pid, SIGKILL);
    return current;
  }

  void copy(const std::string& text) {
    const std::string file = root_ + "/copy-" + std::to_string(owners_.size()) + ".txt";
    std::ofstream(file) << text;
    owners_.push_back(
        std::make_unique<Child>(std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i", file}));
  }
  // The titles of the rows the page lists, top to bottom.
  nlohmann::json rows() {
    return driver_->execute("return Array.from(document.querySelectorAll('.row .title'), (e) => e.textContent);");
  }
  // Waits for the page to list `wanted`, attaching again when the session has ended.
  bool wait_rows(const nlohmann::json& wanted) {
    return wait_until(
        [&] {
          const nlohmann::json listed = rows();
          if (listed.is_object() && listed.contains("error")) (void)attach();
          return listed == wanted;
        },
        30s);
  }

  std::optional<std::string> panel() { return panel_window(app_->pid()); }
  bool viewable(const std::optional<std::string>& window) {
    return window && geometry(*window).value_or(Geometry{}).viewable;
  }
  // The program's viewable message window, if one shows.
  std::optional<std::string> message_window() {
    std::istringstream ids(run({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(app_->pid()),
                                "--name", "^Quill Nest$"})
                               .out);
    for (std::string id; ids >> id;) {
      if (property(id, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG") != std::string::npos && viewable(id)) {
        return id;
      }
    }
    return std::nullopt;
  }
  // Presses the shortcut until `shown` holds: right after a start or a hide the window manager
  // may still hold the keyboard.
  bool press_shortcut_until(const std::function<bool()>& shown) {
    return wait_until(
        [&] {
          run({"xdotool", "key", "--clearmodifiers", "super+shift+v"});
          return wait_until(shown, 3s);
        },
        30s);
  }
  // Some pixel of the viewable window is not black: a web view without its process draws black.
  bool drawn(const std::string& window) {
    const Window id = std::stoul(window);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, id, &attributes) == 0 || attributes.map_state != IsViewable) return false;
    XImage* image = XGetImage(display_, id, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    bool lit = false;
    for (int y = 0; y < attributes.height && !lit; y += 2) {
      for (int x = 0; x < attributes.width && !lit; x += 2) lit = (XGetPixel(image, x, y) & 0xffffffUL) != 0;
    }
    XDestroyImage(image);
    return lit;
  }
  // The panel is on screen with its page: viewable, drawn, and listing `wanted`.
  ::testing::AssertionResult shows_history(const nlohmann::json& wanted) {
    auto window = panel();
    if (!wait_until([&] { return viewable(window = panel()); }, 20s))
      return ::testing::AssertionFailure() << "the panel is not shown";
    if (!wait_rows(wanted)) return ::testing::AssertionFailure() << "the page lists " << rows().dump();
    if (!wait_until([&] { return drawn(*window); }, 20s))
      return ::testing::AssertionFailure() << "the panel stays black";
    return ::testing::AssertionSuccess();
  }

  std::string root_;
  std::string inspector_;
  std::unique_ptr<Child> app_;
  std::unique_ptr<WebDriver> driver_;
  Display* display_ = nullptr;
  std::vector<std::unique_ptr<Child>> owners_;
};

TEST_F(PageRecovery, AKilledWebProcessIsReplacedAndThePanelShowsTheHistoryCopiedMeanwhile) {
  copy("recovery before");
  ASSERT_TRUE(wait_rows({"recovery before"})) << rows().dump();

  // Ended while the panel is hidden: the shortcut shows the new page with the copy made meanwhile.
  const auto killed = kill_web_process();
  ASSERT_FALSE(killed.empty()) << "no web process below the program";
  copy("recovery meanwhile");
  ASSERT_TRUE(press_shortcut_until([&] { return viewable(panel()); })) << "the shortcut did not show the panel";
  EXPECT_TRUE(shows_history({"recovery meanwhile", "recovery before"}));
  EXPECT_FALSE(message_window()) << "two ends are no reason for the message";

  // Ended while the panel is open: it comes back with its page.
  ASSERT_FALSE(kill_web_process(killed).empty());
  copy("recovery while open");
  EXPECT_TRUE(shows_history({"recovery while open", "recovery meanwhile", "recovery before"}));
}

TEST_F(PageRecovery, AfterThreeEndsWithinAMinuteTheShortcutOffersAReloadInsteadOfABlackPanel) {
  copy("crash loop kept");
  ASSERT_TRUE(wait_rows({"crash loop kept"})) << rows().dump();
  // Each end comes once the page is back (WebKit's own start-up of a web process does not
  // survive the process dying within it).
  std::vector<pid_t> killed;
  for (int end = 0; end < 3; ++end) {
    if (end > 0) {
      ASSERT_TRUE(wait_rows({"crash loop kept"})) << "end " << end << ": the page did not come back: " << rows().dump();
    }
    const auto now = kill_web_process(killed);
    ASSERT_FALSE(now.empty()) << "end " << end << ": no new web process";
    killed.insert(killed.end(), now.begin(), now.end());
  }

  ASSERT_TRUE(press_shortcut_until([&] { return message_window().has_value(); })) << "no reload message";
  EXPECT_FALSE(viewable(panel())) << "the panel mapped without its page";

  // Its button "重新加载" has the focus: Return reloads and the panel shows with the history.
  const std::string message = *message_window();
  run({"xdotool", "windowactivate", "--sync", message});
  ASSERT_TRUE(wait_until([&] { return active_window() == message; })) << "the message did not take the focus";
  run({"xdotool", "key", "--clearmodifiers", "Return"});
  EXPECT_TRUE(wait_until([&] { return !message_window(); })) << "the message stayed";
  copy("crash loop after reload");
  EXPECT_TRUE(shows_history({"crash loop after reload", "crash loop kept"}));
}

// A panel left hidden puts its page to rest (its web process ends and gives back its memory);
// the next show brings the page back with what was copied meanwhile.
class PageRest : public PageRecovery {
 protected:
  void SetUp() override {
    setenv("QN_PAGE_REST_MS", "1500", 1);
    PageRecovery::SetUp();
    unsetenv("QN_PAGE_REST_MS");
  }
};

TEST_F(PageRest, AHiddenPanelsPageRestsAndTheNextShowBringsItBackWithTheHistory) {
  copy("rest before");
  ASSERT_TRUE(wait_rows({"rest before"})) << rows().dump();
  ASSERT_TRUE(press_shortcut_until([&] { return viewable(panel()); })) << "the shortcut did not show the panel";
  ASSERT_TRUE(wait_until([&] { return drawn(*panel()); }, 20s)) << "the panel stays black";
  ASSERT_TRUE(press_shortcut_until([&] { return !viewable(panel()); })) << "the shortcut did not hide the panel";

  ASSERT_TRUE(wait_until([&] { return web_processes().empty(); }, 30s)) << "the hidden panel's page did not rest";
  copy("rest meanwhile");
  ASSERT_TRUE(press_shortcut_until([&] { return viewable(panel()); })) << "the shortcut did not wake the page";
  // The woken page maps only once it has drawn, on the picture it drew unseen: every frame read
  // from the map on holds the panel.
  const std::string woken = *panel();
  for (const auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(drawn(woken) || !viewable(woken)) << "the woken panel showed a black frame";
  }
  EXPECT_FALSE(web_processes().empty());
  EXPECT_TRUE(shows_history({"rest meanwhile", "rest before"}));
  EXPECT_FALSE(message_window()) << "a rest is no crash";
}

}  // namespace
}  // namespace shell_desktop
