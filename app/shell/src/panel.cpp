/*
 * Shows, hides and places the panel window in answer to tray clicks, menu items, page load reports
 * and window events. A show request passes through show_without_target, which reveals at once if
 * the page has drawn and otherwise leaves show_waiting_ set for page_drawn, page_failed or the
 * fallback timer to settle. Delayed callbacks are not cancelled: they carry a generation number
 * and do nothing once its counter has moved on. Auto-hide uses the counter in AppState, while
 * waiting and resting use counters of the panel itself.
 */
#include "shell/panel.hpp"

#include <utility>

#include "quill_nest_app/events.hpp"

namespace shell {

namespace events = quill_nest_app::events;
using quill_nest_app::AppState;

Panel::Panel(quill_nest_app::Application& app, Screen& screen, PanelPlatform platform)
    : app_(app), screen_(screen), platform_(std::move(platform)) {}

std::shared_ptr<PanelWindow> Panel::window() {
  return std::dynamic_pointer_cast<PanelWindow>(app_.window(quill_nest_app::kPanelWindow));
}

Status Panel::show_panel() {
  std::optional<quill_nest_app::PasteTarget> target;
  if (platform_.current_target) target = platform_.current_target();
  // Without a usable target the earlier paste_target stays as it was, and the panel is shown all
  // the same.
  if (target && target->usable()) {
    auto state = app_.try_state<AppState>();
    if (state) {
      if (auto inner = state->inner->lock()) (*inner)->paste_target = *target;
    }
  }
  return show_without_target();
}

Status Panel::show_without_target() {
  // Both counters move on before anything else, so an auto-hide or rest scheduled while the panel
  // was last in use can't act on the one now being shown.
  if (auto state = app_.try_state<AppState>()) state->hide_generation->fetch_add(1);
  ++rest_generation_;
  if (page_resting_) {
    page_resting_ = false;
    if (platform_.wake_page) platform_.wake_page();
  }
  // Tested before page_ready_, because page_failed leaves that flag alone: a page that drew and
  // then failed shows its failure, not the panel.
  if (page_failed_) {
    if (platform_.show_page_failure) platform_.show_page_failure();
    return {};
  }
  if (page_ready_) return reveal();
  // A repeated request joins the wait already running, so there is one timer and one reveal.
  if (show_waiting_) return {};
  show_waiting_ = true;
  const std::uint64_t generation = ++wait_generation_;
  if (platform_.run_later) {
    platform_.run_later(platform_.page_ready_fallback, [this, generation] {
      // The page never said it drew (a slow or failed load): the panel is shown anyway.
      if (generation != wait_generation_) return;
      // Setting this makes a late page_drawn return early, so the panel is not revealed and
      // focused a second time.
      page_ready_ = true;
      if (show_waiting_) {
        show_waiting_ = false;
        (void)reveal();
      }
    });
  }
  return {};
}

// A new load also drops a waiting show and voids its fallback timer. The page_drawn that follows
// marks the page ready without revealing the panel.
void Panel::page_loading() {
  page_ready_ = false;
  page_failed_ = false;
  show_waiting_ = false;
  ++wait_generation_;
}

void Panel::page_failed() {
  page_failed_ = true;
  ++wait_generation_;
  if (show_waiting_) {
    show_waiting_ = false;
    if (platform_.show_page_failure) platform_.show_page_failure();
  }
}

void Panel::page_drawn() {
  if (page_ready_) return;
  page_ready_ = true;
  ++wait_generation_;
  if (show_waiting_) {
    show_waiting_ = false;
    (void)reveal();
  }
}

// Restores, places, shows and focuses in that order and stops at the first error, so kPanelShown
// goes out after every step has succeeded. A missing window counts as success.
Status Panel::reveal() {
  auto panel = window();
  if (!panel) return {};
  if (auto done = panel->unminimize(); !done) return done;

  std::optional<Monitor> pointer_monitor;
  if (auto pointer = screen_.pointer_position()) pointer_monitor = screen_.monitor_at(*pointer);
  auto primary = screen_.primary_monitor();
  if (!primary) return primary.error();
  auto current = panel->current_monitor();
  if (!current) return current.error();

  // The monitor under the pointer wins, then the primary one, then the panel's own. With none of
  // them the panel is shown where it stands.
  std::optional<Monitor> monitor = pointer_monitor ? pointer_monitor : *primary ? *primary : *current;
  if (monitor) {
    if (auto fitted = fit_panel(*panel, *monitor, true); !fitted) return fitted;
  }
  if (auto shown = panel->show(); !shown) return shown;
  if (auto focused = panel->set_focus(); !focused) return focused;
  (void)app_.emit(events::kPanelShown, nullptr);
  return {};
}

Status Panel::hide_panel() {
  // Cleared even if there is no window, so that a page drawn later doesn't bring up a panel that
  // was hidden while waiting.
  show_waiting_ = false;
  if (auto state = app_.try_state<AppState>()) {
    state->hide_generation->fetch_add(1);
    // A flag left true would make schedule_auto_hide return early the next time the panel loses
    // focus.
    state->pointer_inside->store(false);
  }
  auto panel = window();
  if (!panel) return {};
  if (auto hidden = panel->hide(); !hidden) return hidden;
  (void)app_.emit(events::kPanelHidden, nullptr);
  schedule_rest();
  return {};
}

void Panel::schedule_rest() {
  // The counter moves even when resting is turned off by a delay of zero or less, or by a missing
  // callback.
  const std::uint64_t generation = ++rest_generation_;
  if (platform_.page_rest_delay.count() <= 0 || !platform_.run_later || !platform_.rest_page) return;
  platform_.run_later(platform_.page_rest_delay, [this, generation] {
    // Only a drawn page rests: one loading or failed is left to its own course.
    if (generation != rest_generation_ || page_resting_ || !page_ready_ || page_failed_ || show_waiting_) return;
    auto panel = window();
    if (!panel) return;
    auto visible = panel->is_visible();
    // A failed visibility query counts as visible: the page is not put to rest on a guess.
    if (!visible || *visible) return;
    page_resting_ = true;
    platform_.rest_page();
  });
}

Status Panel::fit_panel(PanelWindow& panel, const Monitor& monitor, bool anchored) {
  auto position = panel.outer_position();
  if (!position) return position.error();
  const Placement target = shell::fit_panel(monitor, *position, anchored);
  // Setting a value only when it differs matters for a pinned panel: moved() calls refit(), which
  // comes back here, and a panel already in place ends that circle.
  if (*position != target.position) {
    if (auto moved = panel.set_position(target.position); !moved) return moved;
  }
  auto inner = panel.inner_size();
  if (!inner) return inner.error();
  if (*inner != target.size) {
    if (auto sized = panel.set_inner_size(target.size); !sized) return sized;
  }
  // A resize can move the window (the window manager keeps it on screen): put it back.
  auto after = panel.outer_position();
  if (!after) return after.error();
  if (*after != target.position) {
    if (auto moved = panel.set_position(target.position); !moved) return moved;
  }
  return {};
}

void Panel::schedule_auto_hide() {
  auto state = app_.try_state<AppState>();
  if (!state || state->pinned->load() || state->pointer_inside->load()) return;
  // fetch_add returns the old value, hence the + 1: a counter at 4 becomes 5 and this timer
  // carries 5. Any later show, hide or focus gain makes it 6 and the timer lapses.
  const std::uint64_t generation = state->hide_generation->fetch_add(1) + 1;
  if (!platform_.run_later) return;
  platform_.run_later(kAutoHideDelay, [this, generation, state] {
    if (state->hide_generation->load() == generation) auto_hide_check(generation);
  });
}

void Panel::auto_hide_check(std::uint64_t generation) {
  auto state = app_.try_state<AppState>();
  auto panel = window();
  if (!state || !panel) return;

  bool pointer_inside = false;
  auto pointer = screen_.pointer_position();
  auto position = panel->outer_position();
  auto size = panel->outer_size();
  // If one of the three readings fails, the pointer counts as outside here and the stored
  // pointer_inside flag below still has its say.
  if (pointer && position && size) {
    const double px = pointer->x;
    const double py = pointer->y;
    const double left = position->x;
    const double top = position->y;
    // The right and bottom edges are outside: a left of 100 and a width of 400 cover 100 up to,
    // but not including, 500.
    pointer_inside = px >= left && px < left + static_cast<double>(size->width) && py >= top &&
                     py < top + static_cast<double>(size->height);
  }
  auto visible = panel->is_visible();
  if (!visible || !*visible) return;
  if (pointer_inside || state->pinned->load() || state->pointer_inside->load()) return;
  auto focused = panel->is_focused();
  // From here on, an unknown answer keeps the panel open: a failed focus query or a missing
  // owns_foreground ends the check without hiding.
  if (!focused || *focused) return;
  if (!platform_.owns_foreground || platform_.owns_foreground()) return;
  if (state->hide_generation->load() == generation) (void)hide_panel();
}

void Panel::tray_left_release(ClickMemory::Clock::time_point now) {
  if (clicks_.release(now)) toggle_from_tray();
}

void Panel::toggle_from_tray() {
  auto panel = window();
  if (!panel) return;
  auto visible = panel->is_visible();
  // An unknown visibility counts as hidden, so a tray double click leads to showing.
  if (!visible || !*visible) {
    (void)show_panel();
    return;
  }
  auto minimized = panel->is_minimized();
  if (minimized && *minimized) {
    (void)show_panel();
  } else {
    (void)hide_panel();
  }
}

void Panel::menu_item(std::string_view id) {
  if (id == "show") {
    (void)show_panel();
  } else if (id == "pause") {
    if (auto state = app_.try_state<AppState>()) {
      if (auto inner = state->inner->lock()) {
        // The change is made on a copy and replaces the live settings after the store has saved
        // it, so a failed save leaves memory and store in agreement.
        clipboard_core::Settings changed = (*inner)->settings;
        changed.paused = !changed.paused;
        if (auto saved = (*inner)->store.save_settings(changed); !saved) {
          (*inner)->last_error = std::string(kPauseSaveFailed);
        } else {
          // Paused or resumed, only changes after this moment are taken.
          if (platform_.current_sequence) (*inner)->last_sequence = platform_.current_sequence();
          (*inner)->settings = std::move(changed);
        }
      }
    }
    (void)app_.emit(events::kSettingsChanged, nullptr);
  } else if (id == "quit") {
    app_.exit(0);
  }
}

void Panel::refit() {
  auto panel = window();
  if (!panel) return;
  auto monitor = panel->current_monitor();
  if (!monitor || !*monitor) return;
  auto state = app_.try_state<AppState>();
  // A pinned panel goes back to its anchored corner; an unpinned one is moved just far enough to
  // lie inside the monitor.
  const bool pinned = state && state->pinned->load();
  (void)fit_panel(*panel, **monitor, pinned);
}

void Panel::resized() {
  auto panel = window();
  if (panel) {
    auto minimized = panel->is_minimized();
    // Minimizing is reported to the page as hiding, and pending auto-hide checks lapse. The
    // geometry event follows in either case.
    if (minimized && *minimized) {
      if (auto state = app_.try_state<AppState>()) {
        state->hide_generation->fetch_add(1);
        state->pointer_inside->store(false);
      }
      (void)app_.emit(events::kPanelHidden, nullptr);
    }
  }
  (void)app_.emit(events::kPanelGeometryChanged, nullptr);
}

void Panel::moved() {
  auto state = app_.try_state<AppState>();
  auto panel = window();
  if (state && state->pinned->load() && panel) {
    auto minimized = panel->is_minimized();
    // A pinned panel that was moved is put back, unless it is known to be minimized.
    if (!minimized || !*minimized) refit();
  }
  (void)app_.emit(events::kPanelGeometryChanged, nullptr);
}

void Panel::scale_changed() { refit(); }

void Panel::focus_gained() {
  if (auto state = app_.try_state<AppState>()) state->hide_generation->fetch_add(1);
}

void Panel::focus_lost() { schedule_auto_hide(); }

void Panel::close_requested() { (void)hide_panel(); }

}  // namespace shell
