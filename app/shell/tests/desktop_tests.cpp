// The real program inside the private desktop session (scripts/desktop-session.sh): its panel
// window as the window manager sees it, the global shortcut, auto-hide, close, second launch
// and quit, and its page driven through WebKitWebDriver.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop_support.hpp"

namespace shell_desktop {
namespace {

// Path of the program under test, fixed at compile time by the QN_APP_BINARY macro.
const std::string kApp = QN_APP_BINARY;

// Runs the program directly, without WebDriver. A test calls start() first, because the other
// helpers dereference `window_`, which is empty until the panel window has been found.
class ShellDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, which
    // is why that one checks `app_` for null.
    if (std::getenv("DISPLAY") == nullptr) GTEST_FAIL() << "run inside scripts/desktop-session.sh";
  }

  // Starts the program and waits for its (hidden or shown) panel window.
  void start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), kApp);
    app_ = std::make_unique<Child>(args);
    // The condition stores the id as it polls, so `window_` is set once the wait succeeds. The
    // search also finds unmapped windows, which lets it work for a panel started hidden.
    ASSERT_TRUE(wait_until([&] { return (window_ = panel_window(app_->pid())).has_value(); }, 20s))
        << "the window \"Quill Nest\" did not appear";
  }
  bool viewable() {
    // A window that cannot be queried counts as not viewable, so waiting for false also succeeds
    // when the window is gone. Tests that care about the difference check the process or search
    // for the window again.
    auto g = geometry(*window_);
    return g && g->viewable;
  }
  bool wait_viewable(bool wanted, std::chrono::milliseconds limit = 10s) {
    return wait_until([&] { return viewable() == wanted; }, limit);
  }
  // The corner of the work area, inset by 16.
  std::pair<int, int> corner() {
    // With a work area of 0, 0, 1280, 770 the 420 by 460 panel belongs at x = 1280 - 16 - 420 =
    // 844 and y = 770 - 16 - 460 = 294. The -1, -1 pair stands for an unreadable work area.
    auto area = work_area();
    if (area.size() != 4) return {-1, -1};
    return {area[0] + area[2] - 16 - 420, area[1] + area[3] - 16 - 460};
  }
  void press_shortcut() { ASSERT_EQ(run({"xdotool", "key", "--clearmodifiers", "super+shift+v"}).status, 0); }
  // The first press: the shortcut is registered by the setup step, a moment after the window
  // exists, so press until the panel shows.
  bool show_by_shortcut() {
    // The shortcut toggles the panel, so a press is given up to 3 s to take effect before the next
    // one; pressing again too soon could hide a panel that was just about to show.
    return wait_until(
        [&] {
          press_shortcut();
          return wait_viewable(true, 3s);
        },
        20s);
  }
  void TearDown() override {
    if (app_) app_->stop();
  }

  std::unique_ptr<Child> app_;
  std::optional<std::string> window_;
};

TEST_F(ShellDesktop, ThePanelStartsHiddenAsABorderlessTransparentWindowKeptAbove) {
  start({"--background"});
  EXPECT_FALSE(viewable());
  auto g = geometry(*window_);
  ASSERT_TRUE(g);
  // Depth 32 is 24 bits of colour plus 8 of alpha, which a transparent window needs.
  EXPECT_EQ(g->depth, 32) << "an RGBA visual";

  // The panel is shown before its state is read, because window managers may drop _NET_WM_STATE
  // from a withdrawn window.
  ASSERT_TRUE(show_by_shortcut());
  const std::string hints = property(*window_, "WM_NORMAL_HINTS");
  // Equal minimum and maximum sizes are how a fixed-size window is expressed to the window
  // manager.
  EXPECT_NE(hints.find("minimum size: 420 by 460"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 420 by 460"), std::string::npos) << "not resizable: " << hints;
  EXPECT_NE(property(*window_, "_MOTIF_WM_HINTS").find("= 0x2, 0x0"), std::string::npos) << "no decorations";
  g = geometry(*window_);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 420);
  EXPECT_EQ(g->height, 460);
  const std::string state = property(*window_, "_NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << state;
  EXPECT_NE(property(*window_, "WM_NAME").find("\"Quill Nest\""), std::string::npos);
}

// Covers a full cycle of show, hide and show again, with position and focus checked while the
// panel is up.
TEST_F(ShellDesktop, TheShortcutShowsThePanelInTheCornerAndHidesItAgain) {
  start({"--background"});
  ASSERT_TRUE(show_by_shortcut());
  const auto [x, y] = corner();
  // Polled because a window can already be viewable before it has reached its final place.
  ASSERT_TRUE(wait_until([&] {
    auto g = geometry(*window_);
    return g && g->x == x && g->y == y;
  })) << "expected the panel at "
      << x << "," << y;
  // Shown with the key's timestamp, the panel takes the focus; pressed again, it hides.
  ASSERT_TRUE(wait_until([&] { return active_window() == *window_; })) << "the panel did not get the focus";
  press_shortcut();
  EXPECT_TRUE(wait_viewable(false));
  // Right after a hide the window manager may still hold the keyboard: press until it shows.
  EXPECT_TRUE(show_by_shortcut());
}

// Checks the delay from both sides: the panel must be gone within 6 s of the other window being
// activated, but not sooner than 2 s after the clock started.
TEST_F(ShellDesktop, ThePanelHidesAboutTwoSecondsAfterAnotherWindowTakesTheFocus) {
  start({"--background"});
  ASSERT_TRUE(show_by_shortcut());
  ASSERT_TRUE(wait_until([&] { return active_window() == *window_; }));

  // The focus can leave as soon as the other window maps (the window manager focuses new
  // windows), so the delay is measured from before it exists.
  const auto focus_left = std::chrono::steady_clock::now();
  Child other({"xmessage", "-name", "qn-other-window", "-geometry", "+10+10", "another window"});
  std::string other_window;
  ASSERT_TRUE(wait_until([&] {
    // Restricting the search to visible windows means a hit is already mapped and can be
    // activated.
    other_window = run({"xdotool", "search", "--onlyvisible", "--classname", "qn-other-window"}).out;
    return !other_window.empty();
  }));
  // xdotool prints one id per line; the first is enough.
  other_window = other_window.substr(0, other_window.find('\n'));
  // --sync waits until the window is really active, so the 6 s limit below starts after the focus
  // has moved.
  run({"xdotool", "windowactivate", "--sync", other_window});
  ASSERT_TRUE(wait_viewable(false, 6s)) << "the panel stayed after losing the focus";
  const auto after = std::chrono::steady_clock::now() - focus_left;
  EXPECT_GE(after, 2000ms);
  EXPECT_TRUE(app_->running());
}

// Closing must act as a hide. The last two checks tell that apart from a program that quit or
// destroyed its window, which would also make the panel not viewable.
TEST_F(ShellDesktop, ACloseRequestHidesThePanelAndTheProgramStays) {
  start();
  ASSERT_TRUE(wait_viewable(true)) << "without --background the panel shows at start";
  ASSERT_TRUE(wait_until([&] { return active_window() == *window_; }));
  // The window manager's close key asks the focused window to close (WM_DELETE_WINDOW).
  ASSERT_EQ(run({"xdotool", "key", "--clearmodifiers", "alt+F4"}).status, 0);
  EXPECT_TRUE(wait_viewable(false));
  EXPECT_TRUE(app_->running());
  EXPECT_TRUE(panel_window(app_->pid()).has_value()) << "the window is hidden, not destroyed";
}

// run() returns once the launched process has ended, so status 0 shows that the second launch
// exited by itself while the first instance, held in `app_`, goes on.
TEST_F(ShellDesktop, ASecondLaunchShowsTheRunningPanelUnlessInTheBackground) {
  start({"--background"});
  Output quiet = run({kApp, "--background"});
  EXPECT_EQ(quiet.status, 0);
  // The quiet launch has already ended here, so a panel shown by it before exiting would be
  // noticed.
  EXPECT_FALSE(viewable());
  Output shown = run({kApp});
  EXPECT_EQ(shown.status, 0);
  EXPECT_TRUE(wait_viewable(true));
  EXPECT_TRUE(app_->running());
}

// Goes through the session bus, so no menu has to be opened and clicked.
TEST_F(ShellDesktop, TheQuitItemEndsTheProgramWithStatusZero) {
  start({"--background"});
  // The menu's items are the application's actions; activate "quit" as the menu does.
  ASSERT_TRUE(wait_until([] {
    return run({"gdbus", "call", "--session", "--dest", "com.quillnest.desktop", "--object-path",
                "/com/quillnest/desktop", "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"})
               .status == 0;
  }));
  // A timeout or death by a signal gives an empty optional, which does not equal 0, so both fail
  // the check.
  EXPECT_EQ(app_->wait_exit(10s), 0);
}

// ---- the page, driven through WebKitWebDriver ----

class PageDesktop : public ::testing::Test {
 protected:
  // The driver process is already up, since `driver_` is constructed with the fixture. It launches
  // the program itself, and the member's destructor ends the session and the driver after the
  // test.
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_FAIL() << "run inside scripts/desktop-session.sh";
    ASSERT_TRUE(driver_.start_session(kApp, {"--automation", "--background"})) << "no WebDriver session";
  }
  WebDriver driver_;
};

TEST_F(PageDesktop, TheEntryDocumentIsServedSecurelyFromTheAppOrigin) {
  EXPECT_EQ(driver_.title(), "Quill Nest");
  EXPECT_EQ(driver_.url(), "app://localhost/index.html");
  EXPECT_EQ(driver_.execute("return window.isSecureContext;"), true);
  EXPECT_EQ(driver_.execute("return typeof window.__QUILL_NEST__.invoke;"), "function");
}

// Each script settles the promise both ways, as "value" or "error", so a rejected command fails an
// expectation with its message instead of running into the script timeout.
TEST_F(PageDesktop, CommandsCrossTheRealBridge) {
  auto options = driver_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__QUILL_NEST__.invoke("get_shortcut_options", {}).then((v) => done({ value: v }), (e) => done({ error: e }));
  )JS");
  // Array comparison is by position, so the order of the options is checked along with their
  // names.
  EXPECT_EQ(options["value"],
            nlohmann::json::array({"Super+Shift+V", "Super+Alt+V", "Alt+Shift+V", "Super+Shift+Space"}))
      << options.dump();

  // A failing command rejects with the sentence itself, a plain string.
  auto refused = driver_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__QUILL_NEST__.invoke("set_panel_pointer_inside", {}).then((v) => done({ value: v }), (e) => done({ type: typeof e, error: e }));
  )JS");
  // The call leaves out its argument on purpose; the message has to mention "inside".
  EXPECT_EQ(refused["type"], "string") << refused.dump();
  EXPECT_NE(refused.value("error", "").find("inside"), std::string::npos) << refused.dump();

  auto unknown = driver_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__QUILL_NEST__.invoke("Get_shortcut_options", {}).then((v) => done({ value: v }), (e) => done({ error: e }));
  )JS");
  // This name differs from the valid one just in its capital G, so command names must match case
  // exactly.
  EXPECT_TRUE(unknown.contains("error")) << unknown.dump();
}

// The listener is registered before set_panel_pinned is invoked, as an event emitted earlier would
// be lost. The script finishes when the event arrives, not when the command returns, so the test
// passes just when the command really raises panel_shown.
TEST_F(PageDesktop, AnEventEmittedByTheBackEndReachesTheListener) {
  auto received = driver_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const host = window.__QUILL_NEST__;
    const handler = host.transformCallback((event) => done({ event }));
    host.invoke("plugin:event|listen", { event: "panel_shown", target: { kind: "Any" }, handler })
      .then((eventId) => host.invoke("set_panel_pinned", { enabled: true }).then(() => eventId))
      .catch((e) => done({ error: e }));
  )JS");
  ASSERT_TRUE(received.contains("event")) << received.dump();
  EXPECT_EQ(received["event"]["event"], "panel_shown");
  EXPECT_TRUE(received["event"]["payload"].is_null());
  EXPECT_TRUE(received["event"]["id"].is_number());
}

// Follows an image from the X clipboard into the program's history and back out to the page. The
// pid in the file name keeps parallel runs apart.
TEST_F(PageDesktop, AnImageReachesThePageAsBytes) {
  const std::string png = "/tmp/qn-shell-desktop-" + std::to_string(getpid()) + ".png";
  ASSERT_EQ(run({"convert", "-size", "24x16", "xc:#2d84f4", png}).status, 0);
  // An X selection is served by its owner on request, so xclip has to stay alive while the program
  // reads the image. -quiet keeps it in the foreground, where Child can end it.
  Child owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", png});
  // An empty history gives a null id, which is not a string, so the loop below keeps asking until
  // the image has been recorded.
  const char* newest_image = R"JS(
    const done = arguments[arguments.length - 1];
    window.__QUILL_NEST__.invoke("query_history", { query: { text: "", filter: "image", limit: 1 } })
      .then((page) => done({ id: page.items.length ? page.items[0].id : null }), (e) => done({ error: e }));
  )JS";
  nlohmann::json found;
  ASSERT_TRUE(wait_until([&] {
    found = driver_.execute_async(newest_image);
    return found.value("id", nlohmann::json()).is_string();
  })) << "the copied image was not recorded: "
      << found.dump();
  // dump() writes the id as a quoted and escaped JSON string, which is also a valid JavaScript
  // literal: abc becomes { id: "abc", thumbnail: false }.
  auto image = driver_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__QUILL_NEST__.invoke("get_image", { id: )JS" +
                                     found["id"].dump() + R"JS(, thumbnail: false })
      .then((bytes) => done({ bytes: bytes instanceof Uint8Array, head: Array.from(bytes.slice(0, 4)) }), (e) => done({ error: e }));
  )JS");
  EXPECT_EQ(image["bytes"], true) << image.dump();
  // These are the first four bytes of the PNG signature: 0x89 and then the letters P, N, G.
  EXPECT_EQ(image["head"], nlohmann::json::array({137, 80, 78, 71})) << image.dump();
  std::remove(png.c_str());
}

// Tries a forbidden command by two routes, so the refusal cannot depend on the host script alone.
// A command that got through would answer "ran", which does not contain "not allowed".
TEST_F(PageDesktop, ShellCommandsOutsideTheGrantedOnesAreRefused) {
  for (const char* script : {// through the host script
                             R"JS(const done = arguments[arguments.length - 1];
                window.__QUILL_NEST__.invoke("plugin:window|close", {}).then(() => done("ran"), (e) => done(e));)JS",
                             // straight to the message handler, past the host script
                             R"JS(const done = arguments[arguments.length - 1];
                window.webkit.messageHandlers.qn.postMessage(JSON.stringify({ cmd: "plugin:window|close", args: {} }))
                  .then((text) => done(JSON.parse(text).error || "ran"), (e) => done(String(e)));)JS"}) {
    auto answer = driver_.execute_async(script);
    ASSERT_TRUE(answer.is_string()) << answer.dump();
    EXPECT_NE(answer.get<std::string>().find("not allowed"), std::string::npos) << answer.dump();
  }
  // The counterpart: a granted command of the same plugin must still succeed, so a bridge that
  // refused everything would fail here.
  auto drag = driver_.execute_async(R"JS(const done = arguments[arguments.length - 1];
      window.__QUILL_NEST__.invoke("plugin:window|start_dragging", { label: "main" }).then((v) => done({ value: v }), (e) => done({ error: e }));)JS");
  EXPECT_TRUE(drag.contains("value")) << drag.dump();
}

// The marker on `window` would vanish with the document, so finding it after a second shows that
// the page was not replaced, even by a reload of the same address.
TEST_F(PageDesktop, NavigationAndNewWindowsOutsideTheAppAreRefused) {
  auto result = driver_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__stillHere = true;
    const opened = window.open("https://example.com/", "_blank");
    location.href = "https://example.com/";
    setTimeout(() => done({ opened: opened === null, href: location.href, stillHere: window.__stillHere === true }), 1000);
  )JS");
  // True here means that window.open returned null, so no new window was opened.
  EXPECT_EQ(result["opened"], true) << result.dump();
  EXPECT_EQ(result["stillHere"], true) << result.dump();
  EXPECT_EQ(result["href"], "app://localhost/index.html") << result.dump();
  // Asks the driver as well, so the address does not rest on the page's own report alone.
  EXPECT_EQ(driver_.url(), "app://localhost/index.html");
}

// Adds an inline script and checks both that it did not run and that the policy was the reason.
// The violation event is dispatched asynchronously, hence the 200 ms before answering.
TEST_F(PageDesktop, ThePolicyHeaderBlocksInlineScripts) {
  auto result = driver_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    let violated = "";
    document.addEventListener("securitypolicyviolation", (e) => { violated = e.violatedDirective; });
    const script = document.createElement("script");
    script.textContent = "window.__inlineRan = true;";
    document.body.appendChild(script);
    setTimeout(() => done({ ran: window.__inlineRan === true, violated }), 200);
  )JS");
  EXPECT_EQ(result["ran"], false) << result.dump();
  // A substring search, because the browser may report the more specific script-src-elem as the
  // violated directive.
  EXPECT_NE(result.value("violated", "").find("script-src"), std::string::npos) << result.dump();
}

}  // namespace
}  // namespace shell_desktop
