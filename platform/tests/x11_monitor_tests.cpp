// The clipboard monitor over the X11 clipboard on a real X server (scripts/desktop-session.sh):
// it sets no poll, so each owner change must be reported from its XFixes event alone, also when
// a round trip on our connection has already moved the event into Xlib's queue and the socket
// has nothing more to say.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

// Project headers before Xlib's: Xlib defines Status as a macro.
#include "glib_main_loop.hpp"
#include "monitor.hpp"
#include "x11_clipboard.hpp"

namespace {

using namespace std::chrono_literals;

// The main loop as the monitor sees it, counting the repeating timers it is asked for.
class WatchedLoop : public bridge::MainLoop {
 public:
  explicit WatchedLoop(linux_platform::GlibMainLoop& loop) : loop_(loop) {}
  bool is_main_thread() const override { return loop_.is_main_thread(); }
  void run_on_main(const std::function<void()>& task, HandOff when) override { loop_.run_on_main(task, when); }
  TimerId add_timer(std::chrono::milliseconds interval, bool repeating, std::function<void()> fire) override {
    if (repeating) ++repeating_timers;
    return loop_.add_timer(interval, repeating, std::move(fire));
  }
  void cancel_timer(TimerId id) override { loop_.cancel_timer(id); }
  int repeating_timers = 0;

 private:
  linux_platform::GlibMainLoop& loop_;
};

// Another client taking CLIPBOARD over its own connection; nobody reads its contents here.
class OtherOwner {
 public:
  OtherOwner() : display_(XOpenDisplay(nullptr)) {
    if (display_ != nullptr) window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  }
  ~OtherOwner() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void take() {
    XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), window_, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
  Window window_ = 0;
};

struct Case {
  const char* name;
  bool queued_by_a_round_trip;  // our connection reads the event before the loop looks
};

class X11Monitor : public ::testing::TestWithParam<Case> {};

TEST_P(X11Monitor, EveryOwnerChangeIsReportedFromItsEventAlone) {
  linux_platform::GlibMainLoop loop;
  linux_platform::X11Clipboard clipboard(loop);
  OtherOwner other;
  if (!other.ok() || !clipboard.connected())
    GTEST_SKIP() << "needs an X display: run it under scripts/desktop-session.sh";
  WatchedLoop watched(loop);
  std::vector<std::uint64_t> reported;
  bridge::ClipboardMonitor monitor(watched, clipboard, nullptr);
  monitor.start([&](std::uint64_t count) { reported.push_back(count); });
  EXPECT_EQ(watched.repeating_timers, 0) << "the monitor polls although every change is reported";

  for (int change = 1; change <= 3; ++change) {
    const std::size_t before = reported.size();
    other.take();
    // The other client's round trip has ended, so the server has sent us the event by now; a
    // round trip of ours moves it from the socket into Xlib's queue without handling it.
    if (GetParam().queued_by_a_round_trip) XSync(clipboard.display(), False);
    EXPECT_TRUE(loop.wait_until([&] { return reported.size() > before; }, std::chrono::steady_clock::now() + 5s))
        << "change " << change << " was not reported";
  }
  EXPECT_EQ(reported.size(), 3u) << "one report per change";
  if (!reported.empty()) {
    EXPECT_EQ(reported.back(), clipboard.change_count());
  }
}

INSTANTIATE_TEST_SUITE_P(Events, X11Monitor,
                         ::testing::Values(Case{"read_from_the_socket", false}, Case{"already_in_xlibs_queue", true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
