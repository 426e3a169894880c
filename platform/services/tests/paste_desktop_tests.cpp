// Paste end to end under Xvfb and openbox: GTK windows of their own processes as targets,
// xclip as the other application that copies.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "desktop_support.hpp"
#include "glib_pauser.hpp"
#include "platform_services/paste.hpp"
#include "x11_desktop.hpp"

namespace platform_services {
namespace {

using desktop_support::Child;
using desktop_support::TempDir;
using desktop_support::wait_until;

// Counts CLIPBOARD owner changes, the way the pasteboard's change count moves.
class OwnerChanges {
 public:
  // Without a display the object stays empty and `ok` answers false. That matters because the
  // fixture builds it before `SetUp` can skip the test.
  OwnerChanges() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    int event_base = 0, error_base = 0;
    XFixesQueryExtension(display_, &event_base, &error_base);
    // The server assigns extension event numbers at run time, so the number to compare with is the
    // base plus the event's offset.
    notify_ = event_base + XFixesSelectionNotify;
    XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), XInternAtom(display_, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask);
    // Waits until the server has handled the request, so a copy made after construction is
    // counted.
    XSync(display_, False);
  }
  ~OwnerChanges() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Needs an open display, so check `ok` first. The total grows over the object's life, and
  // callers compare two readings.
  std::uint64_t count() {
    XSync(display_, False);  // every change made so far has been reported
    // Takes only events that have already arrived; `XNextEvent` on an empty queue would block.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == notify_) ++count_;
    }
    return count_;
  }

 private:
  Display* display_;
  int notify_ = 0;
  std::uint64_t count_ = 0;
};

class PasteEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the desktop session";
    ASSERT_TRUE(changes_.ok());
    // The desktop reads its change count from `changes_`, so the tests and the code under test
    // compare the same numbers.
    desktop_ = linux_os::X11Desktop::open([this] { return changes_.count(); });
    ASSERT_TRUE(desktop_);
  }

  // Owns the process, so the window closes when this goes out of scope. Inside the fixture the
  // name hides Xlib's type, which is why `minimise` writes `::Window`.
  struct Window {
    Child process;
    std::string output;
  };

  // A window of its own process, frontmost once this returns.
  Window open_window(const std::string& name) {
    // The file is named after the window, so two windows in one test need different names.
    Window window{{}, dir_.path() + "/" + name + ".txt"};
    window.process = Child({QN_PASTE_WINDOW, name, window.output});
    const pid_t pid = window.process.pid();
    // Managed by the window manager (listed with its class) and active: a stale active-window
    // property can name a recycled window id before the window manager has seen it.
    EXPECT_TRUE(wait_until([&] {
      auto app = desktop_->application(pid);
      return app && app->app_id && desktop_->frontmost_process() == pid;
    })) << name
        << " never came to the front";
    return window;
  }

  // Another application copies `text`; answers the change count after it.
  std::uint64_t copy(const std::string& text) {
    // Read before xclip starts, so its taking of the clipboard cannot slip in ahead of the
    // comparison.
    const std::uint64_t before = changes_.count();
    // An X selection is served by its owner, so xclip must stay alive until the paste has asked
    // for the text. `-quiet` keeps it in the foreground under this handle, `-loops 0` sets no
    // limit on requests, and `copiers_` holds it until the test ends.
    copiers_.emplace_back(std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-loops", "0"},
                          std::map<std::string, std::string>{}, text);
    EXPECT_TRUE(wait_until([&] { return changes_.count() > before; })) << "xclip did not take the clipboard";
    return changes_.count();
  }

  // Turns the callback into a return value: the main context keeps running until the result
  // arrives. `expected` is the change count the paste should still find, narrowed to 32 bits for
  // the request.
  Done paste_into(const RunningApplication& target, std::uint64_t expected) {
    std::optional<Done> result;
    paste_request(*desktop_, pauser_, target.process_id, target.launched.value_or(0),
                  static_cast<std::uint32_t>(expected), [&](Done done) { result = std::move(done); });
    EXPECT_TRUE(wait_until([&] { return result.has_value(); })) << "the paste never finished";
    // After a timeout this answers an error that no test here expects, so it cannot pass for the
    // wanted one.
    return result.value_or(Done(PasteError::eventCreationFailed));
  }

  // Asks the window manager to minimise the managed windows of `pid`.
  bool minimise(pid_t pid) {
    Display* display = desktop_->display();
    const ::Window root = DefaultRootWindow(display);
    const Atom list = XInternAtom(display, "_NET_CLIENT_LIST", False);
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads up to 1024 window ids from the root window's list of managed windows.
    if (XGetWindowProperty(display, root, list, 0, 1024, False, XA_WINDOW, &type, &format, &count, &after, &data) !=
            Success ||
        data == nullptr) {
      return false;
    }
    bool any = false;
    // Xlib returns 32-bit properties as an array of C longs, 8 bytes apart on 64-bit Linux, so
    // reading them as 32-bit integers would go wrong.
    auto* windows = reinterpret_cast<unsigned long*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      unsigned char* pid_data = nullptr;
      unsigned long pid_count = 0;
      if (XGetWindowProperty(display, windows[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &pid_count, &after,
                             &pid_data) == Success &&
          pid_data != nullptr && pid_count == 1 &&
          *reinterpret_cast<unsigned long*>(pid_data) == static_cast<unsigned long>(pid)) {
        // The call stands before `|| any`, so the remaining windows of the process are minimised
        // even after one has succeeded.
        any = XIconifyWindow(display, windows[i], DefaultScreen(display)) != 0 || any;
      }
      if (pid_data != nullptr) XFree(pid_data);
    }
    XFree(data);
    // Nothing here waits for a reply, so the requests are pushed out of Xlib's buffer explicitly.
    XFlush(display);
    return any;
  }

  // None means success. A failure of another type also answers none, but it is recorded as a test
  // failure first so it cannot be mistaken for success.
  std::optional<PasteError> error_of(const Done& done) {
    if (done) return std::nullopt;
    if (const auto* e = std::get_if<PasteError>(&done.failure())) return *e;
    ADD_FAILURE() << describe(done.failure());
    return std::nullopt;
  }

  // Members go in reverse order: the copiers first, then the desktop before the `changes_` it
  // reads from, and the directory last.
  TempDir dir_;
  OwnerChanges changes_;
  std::unique_ptr<linux_os::X11Desktop> desktop_;
  linux_os::GlibPauser pauser_;
  std::vector<Child> copiers_;
};

TEST_F(PasteEndToEnd, TheRecordedTargetReceivesTheText) {
  Window window = open_window("target");
  std::optional<RunningApplication> target = current_target(*desktop_);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->process_id, window.process.pid());
  ASSERT_TRUE(target->launched);
  EXPECT_TRUE(target->app_id.has_value()) << "the window class";
  // The front window belongs to a child process, so the test process must not count as the
  // foreground owner.
  EXPECT_FALSE(owns_foreground(*desktop_));
  EXPECT_EQ(target_value(*desktop_)["pid"], window.process.pid());

  const std::string text = "Quill 粘贴 42";
  const std::uint64_t expected = copy(text);
  Done done = paste_into(*target, expected);
  ASSERT_TRUE(done) << describe(done.failure());
  // Another process writes this file in its own time, so the text is polled for after the paste
  // reports success.
  EXPECT_TRUE(wait_until([&] { return desktop_support::read_file(window.output) == text; }))
      << "entry holds: " << desktop_support::read_file(window.output);
}

TEST_F(PasteEndToEnd, AKilledWindowIsUnavailable) {
  Window window = open_window("killed");
  std::optional<RunningApplication> target = current_target(*desktop_);
  ASSERT_TRUE(target);
  const std::uint64_t expected = copy("never pasted");
  // The copy comes first, so the change count is current and the dead target is the one reason
  // left to refuse.
  window.process.kill();
  EXPECT_EQ(error_of(paste_into(*target, expected)), PasteError::targetUnavailable);
}

TEST_F(PasteEndToEnd, ASecondWindowInFrontKeepsTheFront) {
  Window first = open_window("first");
  std::optional<RunningApplication> target = current_target(*desktop_);
  ASSERT_TRUE(target);
  // Opened after the target was recorded, so the paste names `first` while `second` has the front.
  // The paste must fail without taking the front away or typing into either recorded window's
  // place.
  Window second = open_window("second");
  const std::uint64_t expected = copy("not for the first");
  EXPECT_EQ(error_of(paste_into(*target, expected)), PasteError::activationFailed);
  EXPECT_EQ(desktop_->frontmost_process(), second.process.pid());
  EXPECT_EQ(desktop_support::read_file(first.output), "");
}

TEST_F(PasteEndToEnd, ACopyBetweenWriteAndPasteIsAChangedClipboard) {
  Window window = open_window("changed");
  std::optional<RunningApplication> target = current_target(*desktop_);
  ASSERT_TRUE(target);
  const std::uint64_t expected = copy("written by us");
  // Moves the change count past `expected` while the target stays in front, so the clipboard alone
  // has changed.
  copy("copied by someone else");
  EXPECT_EQ(error_of(paste_into(*target, expected)), PasteError::clipboardChanged);
  EXPECT_EQ(desktop_support::read_file(window.output), "");
}

TEST_F(PasteEndToEnd, BringsAMinimisedTargetBackToTheFront) {
  Window window = open_window("minimised");
  std::optional<RunningApplication> target = current_target(*desktop_);
  ASSERT_TRUE(target);
  ASSERT_TRUE(minimise(window.process.pid()));
  // Until the window has really left the front, the paste could succeed without having to bring it
  // back.
  ASSERT_TRUE(wait_until([&] { return desktop_->frontmost_process() != window.process.pid(); }));

  const std::string text = "back in front";
  const std::uint64_t expected = copy(text);
  Done done = paste_into(*target, expected);
  ASSERT_TRUE(done) << describe(done.failure());
  EXPECT_EQ(desktop_->frontmost_process(), window.process.pid());
  EXPECT_TRUE(wait_until([&] { return desktop_support::read_file(window.output) == text; }));
}

}  // namespace
}  // namespace platform_services
