// The paste's desktop on X11: the front application is the process behind _NET_ACTIVE_WINDOW
// (its _NET_WM_PID, else the X-Resource client id), its identifier the window's WM_CLASS
// class and its launch time the process start; activation is an EWMH _NET_ACTIVE_WINDOW
// request (or raise and focus without a window manager); key events go through XTEST, whose
// presence stands for the permission to post them. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform_services/paste.hpp"

typedef struct _XDisplay Display;  // NOLINT: Xlib's own declaration

namespace platform_services::linux_os {

class X11Desktop : public PasteDesktop {
 public:
  using ChangeCount = std::function<std::uint64_t()>;

  // A connection of its own to `display_name` (null: $DISPLAY); null when there is no display.
  static std::unique_ptr<X11Desktop> open(ChangeCount change_count, const char* display_name = nullptr);
  ~X11Desktop() override;
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  std::int32_t own_process_id() override;
  std::optional<std::int32_t> frontmost_process() override;
  std::optional<RunningApplication> frontmost_application() override;
  std::optional<RunningApplication> application(std::int32_t pid) override;
  bool terminated(const RunningApplication& app) override;
  bool may_post_keys() override;
  bool activate(const RunningApplication& app) override;
  Done post_paste_keys(const RunningApplication& app) override;
  std::uint64_t change_count() override;

  Display* display() const { return display_; }

 private:
  struct Atoms;
  X11Desktop(Display* display, ChangeCount change_count);

  Display* display_;
  ChangeCount change_count_;
  std::unique_ptr<Atoms> atoms_;
  bool lost_ = false;  // the connection broke; Xlib must not be called on it again
};

}  // namespace platform_services::linux_os
