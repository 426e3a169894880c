// The panel at rest and its first frame, on the real program under the private desktop
// session: which animations run while the panel is open on 60 rows, under reduced motion and
// once it is hidden (WebKitWebDriver), and the pixels of the panel window from the moment it
// is mapped at a start without --background (Xlib).
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "desktop_support.hpp"
#include "seeded_history.hpp"
// Xlib last: its macros would rename names above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace shell_desktop {
namespace {

const std::string kApp = QN_APP_BINARY;

// A data home (and, for reduced motion, a GTK configuration) of the test's own, inherited by
// the program it starts.
class PrivateHome {
 public:
  explicit PrivateHome(int records, bool reduced_motion = false) {
    char pattern[] = "/tmp/qn-panel-rest-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ok_ = seed_history(root_ / "data", records);
    if (reduced_motion) {
      // The desktop's own switch: GTK's animations off is what the web view reads as reduced motion.
      std::filesystem::create_directories(root_ / "config" / "gtk-3.0");
      std::ofstream(root_ / "config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-enable-animations=false\n";
      saved_config_ = std::getenv("XDG_CONFIG_HOME") != nullptr ? std::getenv("XDG_CONFIG_HOME") : "";
      setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    }
  }
  ~PrivateHome() {
    unsetenv("XDG_DATA_HOME");
    if (saved_config_) setenv("XDG_CONFIG_HOME", saved_config_->c_str(), 1);
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  bool ok() const { return ok_; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> saved_config_;
  bool ok_ = false;
};

class PanelAtRest : public ::testing::Test {
 protected:
  void start(bool reduced_motion) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_FAIL() << "run inside scripts/desktop-session.sh";
    home_ = std::make_unique<PrivateHome>(60, reduced_motion);
    ASSERT_TRUE(home_->ok()) << "the history could not be written";
    driver_ = std::make_unique<WebDriver>();
    ASSERT_TRUE(driver_->start_session(kApp, {"--automation", "--background"})) << "no WebDriver session";
  }
  void TearDown() override {
    driver_.reset();
    home_.reset();
  }

  // Shown: the panel window is viewable and its page visible (while the page loads it is
  // visible in a window of its own, off screen).
  bool shown() {
    // The panel by its class: the status icon's window is titled "Quill Nest" too.
    std::istringstream ids(run({"xdotool", "search", "--name", "^Quill Nest$"}).out);
    bool viewable = false;
    for (std::string window; ids >> window;) {
      if (property(window, "WM_CLASS").find("\"quill-nest\"") != std::string::npos) {
        viewable = geometry(window).value_or(Geometry{}).viewable;
      }
    }
    return viewable && driver_->execute("return document.visibilityState;") == "visible";
  }
  // Opens (or closes) the panel with the shortcut, as a user does.
  void toggle_to(bool wanted) {
    ASSERT_TRUE(wait_until(
        [&] {
          if (wanted && shown()) return true;
          run({"xdotool", "key", "--clearmodifiers", "super+shift+v"});
          return wait_until([&] { return shown() == wanted; }, 2s);
        },
        20s))
        << (wanted ? "the shortcut did not show the panel" : "the shortcut did not hide the panel");
  }
  // The page over `idle_ms` untouched: the rows listed, whether motion is reduced, the first
  // local dot's opacity at the start and at each step of its pulse (the top row's, in view), the
  // width the list's scroll bar takes (none for an overlay bar) and the animations running at
  // the end.
  nlohmann::json after_idle(int idle_ms) {
    return driver_->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const icon = document.querySelector(".device-marker.local .device-marker-icon");
      const list = document.querySelector(".list");
      const dot = () => (icon ? getComputedStyle(icon, "::after").opacity : null);
      const levels = [dot()];
      const steps = new MutationObserver(() => levels.push(dot()));
      if (icon) steps.observe(icon, { attributes: true, attributeFilter: ["data-pulse"] });
      setTimeout(() => {
        steps.disconnect();
        done({
          rows: document.querySelectorAll(".list .row").length,
          reduced: matchMedia("(prefers-reduced-motion: reduce)").matches,
          levels,
          bar: list.offsetWidth - list.clientWidth,
          running: document.getAnimations().filter((a) => a.playState === "running").map((a) => a.animationName || a.constructor.name),
        });
      }, )JS" + std::to_string(idle_ms) +
                                  ");");
  }
  // The distinct opacities a dot showed.
  static size_t distinct(const nlohmann::json& levels) {
    std::set<std::string> seen;
    for (const auto& level : levels) seen.insert(level.dump());
    return seen.size();
  }

  std::unique_ptr<PrivateHome> home_;
  std::unique_ptr<WebDriver> driver_;
};

// A dot standing still shows its whole opacity, and its pulse takes no step.
const nlohmann::json kStill = nlohmann::json::array({"1"});

TEST_F(PanelAtRest, UnderReducedMotionNothingRunsOpenOrHidden) {
  start(true);
  toggle_to(true);
  ASSERT_TRUE(wait_until([&] { return after_idle(0)["rows"] == 60; }, 15s)) << "60 rows were not listed";
  nlohmann::json open = after_idle(3000);
  EXPECT_EQ(open["reduced"], true) << "the session's reduced motion did not reach the page";
  EXPECT_EQ(open["levels"], kStill) << open.dump();
  EXPECT_EQ(open["running"], nlohmann::json::array()) << open.dump();
  toggle_to(false);
  nlohmann::json hidden = after_idle(1000);
  EXPECT_EQ(hidden["levels"], kStill) << hidden.dump();
  EXPECT_EQ(hidden["running"], nlohmann::json::array()) << hidden.dump();
}

TEST_F(PanelAtRest, ThePulseRunsOnlyWhileThePanelIsShown) {
  start(false);
  toggle_to(true);
  ASSERT_TRUE(wait_until([&] { return after_idle(0)["rows"] == 60; }, 15s)) << "60 rows were not listed";
  nlohmann::json open = after_idle(1000);
  EXPECT_EQ(open["reduced"], false);
  // Any second of the pulse's cycle holds at least four of its levels.
  EXPECT_GE(distinct(open["levels"]), 4u) << open.dump();
  // The list draws a bar of its own, never an overlay bar fading in and out after every show.
  EXPECT_GT(open["bar"].get<int>(), 0) << "the list's scroll bar is an overlay bar: " << open.dump();
  toggle_to(false);
  // The longest step is under half a second: a pulse still stepping takes at least two here.
  nlohmann::json hidden = after_idle(1000);
  EXPECT_EQ(hidden["levels"], kStill) << hidden.dump();
  EXPECT_EQ(hidden["running"], nlohmann::json::array()) << hidden.dump();
}

// The desktop's animations switched off while the program runs, through the XSETTINGS manager as
// a desktop's settings daemon does: the page's transitions go off without a restart.
TEST_F(PanelAtRest, ReducedMotionSwitchedOnWhileRunningTurnsTransitionsOffAtOnce) {
  if (run({"sh", "-c", "command -v xsettingsd"}).out.empty())
    GTEST_FAIL() << "xsettingsd is missing: run scripts/bootstrap.sh";
  const std::filesystem::path conf =
      std::filesystem::temp_directory_path() / ("qn-xsettings-" + std::to_string(getpid()));
  struct Removed {
    std::filesystem::path path;
    ~Removed() { std::filesystem::remove(path); }
  } removed{conf};
  std::ofstream(conf) << "Gtk/EnableAnimations 1\n";
  Child manager({"xsettingsd", "-c", conf.string()});
  start(false);
  toggle_to(true);
  ASSERT_TRUE(wait_until([&] { return after_idle(0)["rows"] == 60; }, 15s)) << "60 rows were not listed";
  const auto transition = [&] {
    return driver_->execute("return getComputedStyle(document.querySelector('.row')).transitionDuration;");
  };
  ASSERT_NE(transition(), "0s");
  std::ofstream(conf) << "Gtk/EnableAnimations 0\n";
  kill(manager.pid(), SIGHUP);
  ASSERT_TRUE(wait_until([&] { return after_idle(0)["reduced"] == true; }, 10s))
      << "the changed setting did not reach the page";
  EXPECT_TRUE(wait_until([&] { return transition() == "0s"; }, 5s))
      << "a row's transition stays " << transition().dump();
}

// ---- the first frame ----

// The window's pixels, or none when they cannot be read (not viewable, gone).
class Pixels {
 public:
  Pixels(Display* display, Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) return;
    image_ = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                       static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    width_ = attributes.width;
    height_ = attributes.height;
  }
  ~Pixels() {
    if (image_ != nullptr) XDestroyImage(image_);
  }
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;

  bool read() const { return image_ != nullptr; }
  unsigned long at(int x, int y) const { return XGetPixel(image_, x, y) & 0xffffffUL; }
  bool all_black() const {
    for (int y = 0; y < height_; y += 2) {
      for (int x = 0; x < width_; x += 2) {
        if (at(x, y) != 0) return false;
      }
    }
    return true;
  }
  // The search head (62 px under the top border): white, with the drawn search icon and the
  // placeholder in grey, not only white.
  bool search_field_drawn() const {
    int white = 0;
    int grey = 0;
    for (int y = 2; y < std::min(62, height_); ++y) {
      for (int x = 2; x < width_ - 2; ++x) {
        const unsigned long p = at(x, y);
        if (p == 0xffffffUL) ++white;
        else if (p != 0) ++grey;
      }
    }
    return white > (width_ - 4) * 30 && grey > 20;
  }
  // The list's rows: dark title text on at least four separate bands of lines between the list's
  // heading and the foot (the loading and empty texts make at most two).
  bool rows_drawn() const {
    int bands = 0;
    bool in_band = false;
    for (int y = 136; y < height_ - 50; ++y) {
      bool text = false;
      for (int x = 8; x < width_ - 8 && !text; ++x) {
        const unsigned long p = at(x, y);
        text = p != 0 && ((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff) < 3 * 110;
      }
      if (text && !in_band) ++bands;
      in_band = text;
    }
    return bands >= 4;
  }

 private:
  XImage* image_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

// One start without --background, watched from the map notification on: every frame read holds
// the panel with its search field and the history's rows (the window's background is the page's
// picture until the view paints).
void watch_a_start(Display* display) {
  // A loaded machine can take longer than the 2 s fallback to draw the page; the wait for the
  // page's own frame is what this test watches, so the fallback is moved out of its way.
  setenv("QN_PAGE_READY_FALLBACK_MS", "30000", 1);
  Child app({kApp});
  unsetenv("QN_PAGE_READY_FALLBACK_MS");
  std::optional<std::string> id;
  ASSERT_TRUE(wait_until([&] { return (id = panel_window(app.pid())).has_value(); }, 20s)) << "no panel window";
  const Window window = std::stoul(*id);
  XSelectInput(display, window, StructureNotifyMask);
  XSync(display, False);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, window, &attributes);
  ASSERT_NE(attributes.map_state, IsViewable) << "mapped before the test could watch it; the window appeared too late";

  bool mapped = false;
  ASSERT_TRUE(wait_until(
      [&] {
        while (XPending(display) > 0) {
          XEvent event;
          XNextEvent(display, &event);
          if (event.type == MapNotify && event.xmap.window == window) mapped = true;
        }
        return mapped;
      },
      10s))
      << "the panel was not shown";
  int frames = 0;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    Pixels pixels(display, window);
    if (!pixels.read()) continue;
    ASSERT_FALSE(pixels.all_black()) << "frame " << frames << " after the map was all black";
    if (frames == 0) {
      EXPECT_TRUE(pixels.search_field_drawn()) << "the first frame lacks the search field";
      EXPECT_TRUE(pixels.rows_drawn()) << "the first frame lacks the history's rows";
    }
    ++frames;
  }
  EXPECT_GT(frames, 0) << "the mapped window could not be read";
}

TEST(PanelFirstFrame, AStartWithoutBackgroundNeverMapsABlackPanel) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_FAIL() << "run inside scripts/desktop-session.sh";
  PrivateHome home(200);
  ASSERT_TRUE(home.ok());
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // A window read while it goes away is an error to ignore, not the end of the test.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // A black frame was a race with the toolkit's first paint, lost in about one start of four.
  for (int start = 1; start <= 6 && !::testing::Test::HasFatalFailure(); ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    watch_a_start(display);
  }
  XCloseDisplay(display);
}

}  // namespace
}  // namespace shell_desktop
