// The panel's behaviour, apart from the toolkit: showing it in the corner of the pointer's
// monitor (recording the paste target first), hiding it, keeping it in place when it moves or
// the scale changes, hiding it 2 s after it loses the focus, putting its page to rest once it
// has been hidden for kPageRestDelay, and the status-bar item's clicks and menu. The GTK shell gives it the window, the
// screen and a main-loop timer; tests give it fakes.
//
// Threads: everything here runs on the main thread; the shell hands calls from other threads
// over to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "clipboard_core/result.hpp"
#include "quill_nest_app/app_state.hpp"
#include "quill_nest_app/application.hpp"
#include "shell/placement.hpp"
#include "shell/tray.hpp"

namespace shell {

using clipboard_core::Result;
using clipboard_core::Status;

inline constexpr std::chrono::milliseconds kAutoHideDelay{2000};
// A show asked for while the page has not drawn yet waits at most this long.
inline constexpr std::chrono::milliseconds kPageReadyFallback{2000};
// A panel hidden this long puts its page to rest: the page's web process is most of the
// program's memory, and the next show waits for the page to load again (some 0.6 s), so a
// panel used every few minutes keeps its page.
inline constexpr std::chrono::milliseconds kPageRestDelay{300000};
inline constexpr std::string_view kPauseSaveFailed = "暂停状态保存失败，请重试";

// The panel window in physical pixels.
class PanelWindow : public quill_nest_app::Window {
 public:
  virtual Result<Point> outer_position() = 0;
  virtual Result<Size> outer_size() = 0;
  virtual Result<Size> inner_size() = 0;
  virtual Status set_position(Point position) = 0;
  virtual Status set_inner_size(Size size) = 0;
  // The monitor that holds most of the window; none when it is on none.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
};

// The screen around the window.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual Result<Point> pointer_position() = 0;
  virtual std::optional<Monitor> monitor_at(Point point) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
};

// What the panel asks of the platform layer.
struct PanelPlatform {
  // The front application other than this one; none when unknown.
  std::function<std::optional<quill_nest_app::PasteTarget>()> current_target;
  // Whether this application is in front; true on any failure, so the panel then stays.
  std::function<bool()> owns_foreground;
  std::function<std::uint32_t()> current_sequence;
  // Runs `task` on the main loop once `delay` has passed.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> run_later;
  // How long a show waits for the page's first frame before it maps the window anyway.
  std::chrono::milliseconds page_ready_fallback = kPageReadyFallback;
  // Shows the native message that offers a reload, in place of a panel whose page cannot run.
  std::function<void()> show_page_failure;
  // How long the panel stays hidden before its page is put to rest; zero: never.
  std::chrono::milliseconds page_rest_delay{0};
  // Ends the page's web process, whose memory a hidden panel does not need.
  std::function<void()> rest_page;
  // Loads the resting page again (page_loading() follows); the show that asked waits for it.
  std::function<void()> wake_page;
};

class Panel {
 public:
  Panel(quill_nest_app::Application& app, Screen& screen, PanelPlatform platform);

  Status show_panel();
  Status show_without_target();
  Status hide_panel();

  // ---- the page's first frame ----
  // A page is loading: a show asked for from now on waits for page_drawn(), or at most
  // kPageReadyFallback, so the window never maps before the page has painted.
  void page_loading();
  // The page has drawn its first frame with the history; a waiting show happens now.
  void page_drawn();
  // The page is not loaded again by itself (its web process keeps ending): a show, and one
  // waiting now, shows the message instead, until page_loading().
  void page_failed();
  // Whether the page is at rest: the panel was hidden for page_rest_delay and the page's web
  // process ended; the next show loads it again first.
  bool page_resting() const { return page_resting_; }
  // Sizes `window` for `monitor` and moves it to its place (anchored: the corner).
  Status fit_panel(PanelWindow& window, const Monitor& monitor, bool anchored);
  void schedule_auto_hide();
  // The check that a scheduled hide runs after the delay, with the generation it remembered.
  void auto_hide_check(std::uint64_t generation);

  // ---- the status-bar item ----
  void tray_left_release(ClickMemory::Clock::time_point now);
  void menu_item(std::string_view id);

  // ---- window events of "main" ----
  void resized();
  void moved();
  void scale_changed();
  void focus_gained();
  void focus_lost();
  void close_requested();

 private:
  std::shared_ptr<PanelWindow> window();
  void refit();
  void toggle_from_tray();
  Status reveal();
  void schedule_rest();

  // A show waits while the page is loading; the fallback timer of the wait runs once.
  bool page_ready_ = true;
  bool page_failed_ = false;
  bool show_waiting_ = false;
  std::uint64_t wait_generation_ = 0;
  // Every show and hide moves it on, so a rest scheduled by an older hide does nothing.
  std::uint64_t rest_generation_ = 0;
  bool page_resting_ = false;

  quill_nest_app::Application& app_;
  Screen& screen_;
  PanelPlatform platform_;
  ClickMemory clicks_;
};

}  // namespace shell
