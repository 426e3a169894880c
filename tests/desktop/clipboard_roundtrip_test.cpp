// A tiny X client reads back what another client (xclip) put on CLIPBOARD.
// gtest first: Xlib defines None and Bool as macros that break its headers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

// Passes a text between two X clients: the test feeds it to xclip through a pipe, waits until the
// server announces a clipboard owner, requests the text as UTF-8 and compares the bytes. Both
// waits go through next_event, which drops events its predicate rejects, so they must follow the
// order in which things happen. xclip gets this process's environment, and with it the same
// DISPLAY.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the next X event matching `want`, up to the deadline.
template <class Pred>
std::optional<XEvent> next_event(Display* dpy, Clock::time_point deadline, Pred want) {
  for (;;) {
    // Drain Xlib's own queue before polling: events already read off the socket would not wake
    // poll.
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (want(ev)) return ev;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(left));
  }
}

// Starts `xclip -selection clipboard` serving `text` for one request; returns its pid.
pid_t start_xclip(const std::string& text) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  // Without this the child would hold a write end of its own stdin and never see end of file.
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  // -quiet keeps xclip in the foreground, so the spawned pid is the process that serves the text
  // and can be waited for.
  char* argv[] = {const_cast<char*>("xclip"),
                  const_cast<char*>("-quiet"),
                  const_cast<char*>("-loops"),
                  const_cast<char*>("1"),
                  const_cast<char*>("-selection"),
                  const_cast<char*>("clipboard"),
                  nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xclip", &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) pid = -1;
  // End of file tells xclip the text is complete.
  close(fds[1]);
  return pid;
}

TEST(DesktopSession, ClipboardTextFromXclipIsReadBack) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/desktop-session.sh";
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom property = XInternAtom(dpy, "QN_TEST_TRANSFER", False);
  int fixes_event = 0, fixes_error = 0;
  ASSERT_TRUE(XFixesQueryExtension(dpy, &fixes_event, &fixes_error));
  const Window root = DefaultRootWindow(dpy);
  const Window win = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
  // Subscribe and sync before xclip starts, or its ownership change could pass unseen.
  XFixesSelectSelectionInput(dpy, root, clipboard, XFixesSetSelectionOwnerNotifyMask);
  XSync(dpy, False);

  const std::string text = "剪贴板 round trip ✓";
  const pid_t xclip = start_xclip(text);
  ASSERT_GT(xclip, 0);

  // One budget for both waits: if ownership takes 4 s, the conversion has 6 s left.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  auto owned = next_event(dpy, deadline, [&](const XEvent& ev) {
    return ev.type == fixes_event + XFixesSelectionNotify &&
           reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev).owner != None;
  });
  ASSERT_TRUE(owned.has_value()) << "xclip never took the clipboard";

  XConvertSelection(dpy, clipboard, utf8, property, win, CurrentTime);
  XFlush(dpy);
  auto notify = next_event(dpy, deadline, [&](const XEvent& ev) { return ev.type == SelectionNotify; });
  ASSERT_TRUE(notify.has_value()) << "no answer to the conversion";
  // A refused conversion also sends SelectionNotify, but with property None.
  ASSERT_EQ(notify->xselection.property, property);

  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so 1 << 20 allows 4 MiB; True deletes the property once it is
  // read to the end.
  ASSERT_EQ(
      XGetWindowProperty(dpy, win, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data),
      Success);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(type, utf8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), count), text);
  XFree(data);

  int status = 0;
  // xclip exits after its single request, which the conversion above used up.
  EXPECT_EQ(waitpid(xclip, &status, 0), xclip);
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
}

}  // namespace
