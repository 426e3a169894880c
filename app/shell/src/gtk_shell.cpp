/*
 * Carries the panel on GTK and X11: the window with its web view, the screen queries, the
 * status-bar item and the global shortcuts, all wired to one Panel. create_window must come first,
 * as it builds the objects the other calls use. The web view moves between an offscreen window,
 * where a new page draws its first frame, and the panel window, where it is shown. Window state is
 * changed on the main loop; calls from other threads are posted to it, some waiting for the result
 * and some not.
 */
#include "gtk_shell.hpp"

#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

// Xlib's macros would rename the types below.
#undef Status

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "shell/app_context.hpp"
#include "shell/tray.hpp"
#include "x11_key_grabber.hpp"

namespace shell {

using clipboard_core::fail;

namespace {

// A wait in milliseconds from the environment, for desktop tests on a slow machine; anything
// unreadable keeps `fallback`.
std::chrono::milliseconds milliseconds_from_environment(const char* name, std::chrono::milliseconds fallback) {
  const char* text = std::getenv(name);
  // At most seven digits keep the sum far from overflow, even where long has 32 bits. "250" gives
  // 250 ms; "0", "-5" and "10s" give the fallback.
  if (text == nullptr || *text == '\0' || std::strlen(text) > 7) return fallback;
  long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return fallback;
    value = value * 10 + (*c - '0');
  }
  return value > 0 ? std::chrono::milliseconds(value) : fallback;
}

// GDK reports logical pixels and a whole-number scale, while Monitor holds physical ones: a work
// area of 1920 by 1050 at scale 2 becomes 3840 by 2100. Negative sizes are cut to 0 before the
// cast, which would otherwise make them huge.
Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return Monitor{{area.x * scale, area.y * scale},
                 {static_cast<std::uint32_t>(std::max(area.width, 0) * scale),
                  static_cast<std::uint32_t>(std::max(area.height, 0) * scale)},
                 static_cast<double>(scale)};
}

// The way back from physical to logical pixels, dropping the remainder: 841 at scale 2 gives 420.
// The 64-bit parameter takes both signed positions and unsigned sizes without loss.
int logical(std::int64_t physical, int scale) { return static_cast<int>(physical / std::max(scale, 1)); }

}  // namespace

// ---- the window "main" ----

class GtkPanelWindow : public PanelWindow {
 public:
  // `view` starts in `loading`, an offscreen window: a web view draws only while it is
  // mapped, and the panel must not map before its page has drawn.
  GtkPanelWindow(GtkShell& shell, GtkWindow* window, GtkWidget* view, GtkWidget* loading)
      : shell_(shell), window_(window), view_(view), loading_(loading) {
    // These two handlers keep minimized_ and focused_ up to date, so that other threads can read
    // them without calling GTK.
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkPanelWindow::on_state), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(&GtkPanelWindow::on_active), this);
  }

  GtkWindow* gtk() const { return window_; }

  // Runs `then` once the offscreen window has painted the view's newest frame: the page's word
  // that it drew can arrive before that frame has reached this process, and the paint after that
  // word can still show the frame before (seen on a loaded machine); the second one holds it.
  void after_offscreen_paint(std::function<void()> then) {
    // Without an offscreen window, or before it has a frame clock, there is no paint to wait for
    // and the task runs at once.
    GdkFrameClock* clock = loading_ != nullptr ? gtk_widget_get_frame_clock(loading_) : nullptr;
    if (clock == nullptr) {
      then();
      return;
    }
    // One wait at a time: a new one replaces the old, whose task is dropped without running.
    cancel_after_paint();
    after_paint_ = std::move(then);
    paints_left_ = 2;
    paint_clock_ = clock;
    painted_ = g_signal_connect(clock, "after-paint", G_CALLBACK(&GtkPanelWindow::on_after_paint), this);
    // Asks for a frame even when the view has nothing new to draw; otherwise the wait might not
    // end.
    gtk_widget_queue_draw(loading_);
  }

  // Moves the view into the panel window (once), the picture it drew offscreen kept behind it.
  void adopt_view() {
    // The view is already in the panel. Both show and the page-drawn path call this, in either
    // order.
    if (loading_ == nullptr) return;
    // Has to come before the move: the picture is read from the offscreen window, which is
    // destroyed below.
    keep_picture();
    // The container holds a reference to the view and gives it up on removal. This extra one keeps
    // the view alive between the two windows.
    g_object_ref(view_);
    gtk_container_remove(GTK_CONTAINER(loading_), view_);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    g_object_unref(view_);
    gtk_widget_destroy(loading_);
    loading_ = nullptr;
  }

  // Moves the view back into an offscreen window (a hidden panel's view draws nothing), where
  // a new page can draw its first frame unseen.
  void park_view() {
    drop_picture();
    // Done before the early return below: a view that is still offscreen may have a paint wait
    // pending, and that belongs to the page being replaced.
    cancel_after_paint();
    if (loading_ != nullptr) return;
    loading_ = gtk_offscreen_window_new();
    g_object_ref(view_);
    gtk_container_remove(GTK_CONTAINER(window_), view_);
    gtk_container_add(GTK_CONTAINER(loading_), view_);
    g_object_unref(view_);
    gtk_widget_show(loading_);
  }

  std::string label() const override { return std::string(kPanelLabel); }
  Result<bool> is_visible() override {
    // GTK is asked on the main thread alone. Another thread gets what the last completed show or
    // hide stored, which lags behind a request still in the queue.
    return on_main_thread() ? gtk_widget_get_visible(GTK_WIDGET(window_)) != 0 : visible_.load();
  }
  Result<bool> is_minimized() override { return minimized_.load(); }
  Result<bool> is_focused() override {
    // Off the main thread the answer is the active state last reported by GTK.
    if (!on_main_thread()) return focused_.load();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // On X11 a window counts as focused when it is visible and also passes the input focus check.
    // Other displays fall back to GTK's active flag.
    if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk))
      return gtk_widget_get_visible(GTK_WIDGET(window_)) && x11_has_input_focus(gdk);
    return gtk_window_is_active(window_) != 0;
  }

  Status show() override {
    return request([this] {
      // Moves the view in first, or the window would map with nothing inside.
      adopt_view();
      gtk_widget_show(GTK_WIDGET(window_));
      visible_.store(true);
    });
  }
  Status hide() override {
    return request([this] {
      gtk_widget_hide(GTK_WIDGET(window_));
      drop_picture();
      visible_.store(false);
    });
  }
  Status unminimize() override {
    return request([this] { gtk_window_deiconify(window_); });
  }
  Status set_focus() override {
    return request([this] {
      // Window managers use the time of the user's action to decide whether a window may take the
      // focus, and may refuse one with an old or missing time. It is therefore set on the window
      // as well as passed with the request.
      const guint32 time = shell_.user_time();
      if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_)); gdk != nullptr && time != GDK_CURRENT_TIME) {
        gdk_x11_window_set_user_time(gdk, time);
      }
      gtk_window_present_with_time(window_, time);
    });
  }

  Result<Point> outer_position() override {
    // GTK answers in logical pixels. The callers work in physical ones, so position and size are
    // multiplied by the window's scale on the way out and divided on the way in.
    gint x = 0;
    gint y = 0;
    gtk_window_get_position(window_, &x, &y);
    const int s = scale();
    return Point{x * s, y * s};
  }
  // The window has no decorations, so there is no frame to add.
  Result<Size> outer_size() override { return inner_size(); }
  Result<Size> inner_size() override {
    gint width = 0;
    gint height = 0;
    gtk_window_get_size(window_, &width, &height);
    const int s = scale();
    return Size{static_cast<std::uint32_t>(std::max(width, 0) * s),
                static_cast<std::uint32_t>(std::max(height, 0) * s)};
  }
  Status set_position(Point position) override {
    // This and the size setter below call GTK directly instead of going through request, so they
    // belong on the main thread.
    const int s = scale();
    gtk_window_move(window_, logical(position.x, s), logical(position.y, s));
    return {};
  }
  Status set_inner_size(Size size) override {
    const int s = scale();
    // GTK does not accept a window size below 1.
    const int width = std::max(logical(size.width, s), 1);
    const int height = std::max(logical(size.height, s), 1);
    // The window is not resizable: it takes the size its content asks for.
    gtk_widget_set_size_request(view_, width, height);
    gtk_window_resize(window_, width, height);
    return {};
  }
  Result<std::optional<Monitor>> current_monitor() override {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    // A window without a GDK window is on no monitor yet. That is a successful answer with no
    // value, not an error.
    if (monitor == nullptr) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(monitor));
  }

  int scale() const { return std::max(gtk_widget_get_scale_factor(GTK_WIDGET(window_)), 1); }

 private:
  // Window requests run on the main loop; from another thread they are handed over.
  Status request(std::function<void()> operation) {
    // On the main thread the operation is finished when this returns. From another thread success
    // means just that it was queued, so its effect comes later.
    if (on_main_thread()) {
      operation();
    } else if (!shell_.post_to_main(std::move(operation))) {
      return fail("the main loop has ended");
    }
    return {};
  }

  // The X server fills a newly mapped window with its background before the toolkit's first
  // paint, and a moved view draws only once its web process has drawn for the new window: with
  // the picture the view drew offscreen as that background, no frame after the map is black.
  void keep_picture() {
    // Returns early below in several cases; clearing first makes sure that no older picture stays
    // behind then.
    drop_picture();
    cairo_surface_t* drawn = gtk_offscreen_window_get_surface(GTK_OFFSCREEN_WINDOW(loading_));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (drawn == nullptr || gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    const ::Window xid = GDK_WINDOW_XID(gdk);
    XWindowAttributes attributes;
    // The pixmap must have the window's own depth, or the server rejects it as a background, and
    // cairo needs the matching visual.
    if (XGetWindowAttributes(display, xid, &attributes) == 0) return;
    const int s = scale();
    // Allocations are logical: 420 by 460 at scale 2 needs a pixmap of 840 by 920.
    const int width = gtk_widget_get_allocated_width(loading_) * s;
    const int height = gtk_widget_get_allocated_height(loading_) * s;
    // The server rejects a pixmap with an empty side.
    if (width <= 0 || height <= 0) return;
    const Pixmap pixmap = XCreatePixmap(display, xid, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                        static_cast<unsigned>(attributes.depth));
    cairo_surface_t* target = cairo_xlib_surface_create(display, pixmap, attributes.visual, width, height);
    cairo_t* cr = cairo_create(target);
    // The drawn surface is placed in logical units, so the drawing is scaled up to fill the
    // physical pixmap.
    cairo_scale(cr, s, s);
    cairo_set_source_surface(cr, drawn, 0, 0);
    // Copies colour and alpha as they are. Blending would mix transparent parts with the undefined
    // contents of a new pixmap.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Finishes cairo's drawing before Xlib uses the pixmap directly.
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
    // The server keeps the pixmap for as long as it is the background.
    XSetWindowBackgroundPixmap(display, xid, pixmap);
    XFreePixmap(display, pixmap);
    picture_kept_ = true;
  }
  // Once hidden, the window's own drawing is all there is to show again.
  void drop_picture() {
    if (!picture_kept_) return;
    picture_kept_ = false;
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_)); gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) {
      // With no background set, the server leaves the window's area alone instead of filling it.
      XSetWindowBackgroundPixmap(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), None);
    }
  }

  // A page that ended before its frame was painted is not shown.
  void cancel_after_paint() {
    // A handler id of 0 means that no wait is running, so cancelling twice is harmless.
    if (painted_ != 0) g_signal_handler_disconnect(paint_clock_, painted_);
    painted_ = 0;
    after_paint_ = nullptr;
  }

  static void on_after_paint(GdkFrameClock* clock, gpointer self) {
    auto* window = static_cast<GtkPanelWindow*>(self);
    // Counts from 2: the first paint leaves 1 and asks for another frame, the second reaches 0 and
    // goes on below.
    if (--window->paints_left_ > 0) {
      gtk_widget_queue_draw(window->loading_);
      return;
    }
    // Disconnected before the task runs, because the task may move the view out and destroy the
    // offscreen window.
    g_signal_handler_disconnect(clock, window->painted_);
    window->painted_ = 0;
    // Taken out of the member first, so the task can start a new wait without overwriting the
    // function being executed.
    std::function<void()> then = std::move(window->after_paint_);
    if (then) then();
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    static_cast<GtkPanelWindow*>(self)->minimized_.store((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    // FALSE lets the event go on to the handler that create_window connects for the same signal.
    return FALSE;
  }
  static void on_active(GObject*, GParamSpec*, gpointer self) {
    auto* window = static_cast<GtkPanelWindow*>(self);
    window->focused_.store(gtk_window_is_active(window->window_) != 0);
  }

  GtkShell& shell_;
  GtkWindow* window_;
  GtkWidget* view_;
  // Null while the view is in the panel window; otherwise the offscreen window that holds it.
  GtkWidget* loading_;
  bool picture_kept_ = false;
  // Has meaning only while painted_ is not 0.
  GdkFrameClock* paint_clock_ = nullptr;
  gulong painted_ = 0;
  int paints_left_ = 0;
  std::function<void()> after_paint_;
  // These three are atomic because they are written on the main thread and read from others.
  std::atomic<bool> visible_{false};
  std::atomic<bool> minimized_{false};
  std::atomic<bool> focused_{false};
};

// ---- the screen around it ----

class GdkScreenAdapter : public Screen {
 public:
  explicit GdkScreenAdapter(GtkPanelWindow& window) : window_(window) {}

  Result<Point> pointer_position() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return fail("no pointer device");
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The panel's scale is used here and in monitor_at alike, so a point converts back exactly:
    // 700 at scale 2 is handed out as 1400 and looked up as 700.
    const int s = window_.scale();
    return Point{x * s, y * s};
  }

  std::optional<Monitor> monitor_at(Point point) override {
    GdkDisplay* display = gdk_display_get_default();
    const int s = window_.scale();
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, logical(point.x, s), logical(point.y, s));
    if (monitor == nullptr) return std::nullopt;
    // GDK answers the nearest monitor; only one that holds the point counts.
    GdkRectangle geometry{};
    // The test uses the whole monitor, not its work area, so a pointer resting on a dock still
    // finds its monitor.
    gdk_monitor_get_geometry(monitor, &geometry);
    const int x = logical(point.x, s);
    const int y = logical(point.y, s);
    // The right and bottom edges are exclusive: a monitor 1920 wide at 0 holds 0 to 1919, and 1920
    // belongs to its neighbour.
    if (x < geometry.x || y < geometry.y || x >= geometry.x + geometry.width || y >= geometry.y + geometry.height) {
      return std::nullopt;
    }
    return monitor_of(monitor);
  }

  Result<std::optional<Monitor>> primary_monitor() override {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
    // A desktop may name no primary monitor, which is an empty answer and not a failure.
    if (monitor == nullptr) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(monitor));
  }

 private:
  GtkPanelWindow& window_;
};

// ---- the shell ----

GtkShell::GtkShell(GtkApplication* application, const AppContext& context, PageOptions page, ShellPlatform platform)
    : application_(application), context_(context), page_options_(page), platform_(std::move(platform)) {}

// Defaulted here, where the window and screen classes above are complete types for the members'
// destructors.
GtkShell::~GtkShell() = default;

// Builds everything that needs the panel window, in order of dependence: the page and its view,
// the hidden window, the screen adapter, the Panel with its callbacks, then signals, shortcuts and
// actions. Loading the page comes last, when the callbacks for its progress are in place.
void GtkShell::create_window() {
  still_scrollbars_ = std::make_unique<StillScrollbars>(gtk_settings_get_default());
  page_ = std::make_unique<PageHost>(context_, main_, page_options_);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Ties the window to the application, which keeps running while it has a window, hidden or not.
  gtk_application_add_window(application_, GTK_WINDOW(window));
  gtk_window_set_title(GTK_WINDOW(window), std::string(kProductName).c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(GTK_WINDOW(window), kPanelLogicalWidth, kPanelLogicalHeight);
  // Only what the page paints is visible.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)); rgba != nullptr) {
    // The visual has to be chosen before the window is realised below; it gives the window an
    // alpha channel.
    gtk_widget_set_visual(window, rgba);
  }
  gtk_widget_set_app_paintable(window, TRUE);

  GtkWidget* view = page_->widget();
  gtk_widget_set_size_request(view, kPanelLogicalWidth, kPanelLogicalHeight);
  GtkWidget* loading = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(loading), view);
  gtk_widget_show(view);
  gtk_widget_show(loading);
  // Creates the X window without mapping it. keep_picture needs it for the background, and
  // current_monitor for finding the monitor, both possibly before the first show.
  gtk_widget_realize(window);

  window_ = std::make_shared<GtkPanelWindow>(*this, GTK_WINDOW(window), view, loading);
  caret_blink_ = std::make_unique<CaretBlink>(window, view);
  screen_ = std::make_unique<GdkScreenAdapter>(*window_);
  PanelPlatform panel_platform;
  panel_platform.current_target = platform_.current_target;
  panel_platform.owns_foreground = platform_.owns_foreground;
  panel_platform.current_sequence = platform_.current_sequence;
  // Tests lengthen the first-frame wait, so that a page drawn late is still seen drawn before
  // the window maps, and shorten the rest so that a resting page's wake is quick to reach.
  panel_platform.page_ready_fallback = milliseconds_from_environment("QN_PAGE_READY_FALLBACK_MS", kPageReadyFallback);
  // page_failure_ is created further down. The lambda looks it up when it runs, not here.
  panel_platform.show_page_failure = [this] { page_failure_->show(user_time()); };
  panel_platform.page_rest_delay = milliseconds_from_environment("QN_PAGE_REST_MS", kPageRestDelay);
  panel_platform.rest_page = [this] {
    // Parked before it rests, so that the page loaded on waking can draw its first frame offscreen
    // again.
    window_->park_view();
    page_->rest();
  };
  // Loads without asking for the panel to be shown.
  panel_platform.wake_page = [this] { reload_page(false); };
  panel_platform.run_later = [](std::chrono::milliseconds delay, std::function<void()> task) {
    // GLib passes a single pointer to its callback, so the task lives on the heap. The destroy
    // function given below frees it, whether the timer has fired or is removed before that.
    auto* held = new std::function<void()>(std::move(task));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  };
  panel_ = std::make_unique<Panel>(*this, *screen_, std::move(panel_platform));
  page_->set_window(GTK_WINDOW(window));

  // The window events of "main".
  struct Geometry {
    // Starting values that no real window reports, so the first configure event counts as both a
    // move and a resize.
    gint x = G_MININT, y = G_MININT, width = 0, height = 0;
  };
  auto* last = new Geometry();
  // The window owns the record and deletes it when it is destroyed itself.
  g_object_set_data_full(G_OBJECT(window), "qn-geometry", last, [](gpointer p) { delete static_cast<Geometry*>(p); });
  g_signal_connect(window, "configure-event",
                   G_CALLBACK((+[](GtkWidget* widget, GdkEventConfigure* event, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     auto* geometry = static_cast<Geometry*>(g_object_get_data(G_OBJECT(widget), "qn-geometry"));
                     // Configure events may repeat the same geometry; the panel hears of real
                     // changes only.
                     const bool moved = event->x != geometry->x || event->y != geometry->y;
                     const bool resized = event->width != geometry->width || event->height != geometry->height;
                     *geometry = {event->x, event->y, event->width, event->height};
                     // The new geometry is stored by now, so an event caused by these calls is
                     // compared with it and not with the old one. The size is reported before the
                     // position.
                     if (resized) shell->panel_->resized();
                     if (moved) shell->panel_->moved();
                     return FALSE;
                   })),
                   this);
  g_signal_connect(window, "window-state-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
                     // Minimising reports like a resize to nothing.
                     if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
                       static_cast<GtkShell*>(self)->panel_->resized();
                     return FALSE;
                   })),
                   this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->panel_->focus_gained();
                     return FALSE;
                   })),
                   this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->panel_->focus_lost();
                     return FALSE;
                   })),
                   this);
  g_signal_connect(window, "delete-event", G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->panel_->close_requested();
                     return TRUE;  // the page stays loaded for the whole run
                   })),
                   this);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK((+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<GtkShell*>(self)->panel_->scale_changed();
                   })),
                   this);

  // The global shortcut listens on the root window of GDK's own connection.
  GdkDisplay* display = gtk_widget_get_display(window);
  // On another display grabber_ and shortcuts_ stay null, and register_shortcut answers with its
  // error.
  if (GDK_IS_X11_DISPLAY(display)) {
    grabber_ = std::make_unique<X11KeyGrabber>(display);
    shortcuts_ = std::make_unique<GlobalShortcuts>(*grabber_);
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(window));
    // Adds the key events to the mask already there; replacing it would cut off root window events
    // that GDK relies on.
    gdk_window_set_events(
        root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK));
    gdk_window_add_filter(root, &GtkShell::on_root_event, this);
  }

  // The menu's items are also the application's actions, so the session can trigger them.
  for (const MenuItem& item : kTrayMenu) {
    GSimpleAction* action = g_simple_action_new(std::string(item.id).c_str(), nullptr);
    g_signal_connect(action, "activate", G_CALLBACK((+[](GSimpleAction* a, GVariant*, gpointer self) {
                       // The action's name is the menu item's id, so the action and the menu entry
                       // reach the same Panel call.
                       static_cast<GtkShell*>(self)->panel_->menu_item(g_action_get_name(G_ACTION(a)));
                     })),
                     this);
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
    // The application holds its own reference to the action now.
    g_object_unref(action);
  }

  page_->on_automation_close([this] { exit(0); });
  // The panel maps only once the page has painted, never as an empty black window.
  page_->on_page_drawn([this] {
    // The view moves into the window before the panel is told, so a show that follows maps a
    // window with its picture ready. If the page's process ends during the wait, park_view cancels
    // it and neither step happens.
    window_->after_offscreen_paint([this] {
      window_->adopt_view();
      panel_->page_drawn();
    });
  });
  page_failure_ = std::make_unique<PageFailureMessage>([this] {
    // A retry asked for by the user starts with a clean restart count and brings the panel back at
    // once.
    page_restarts_.reset();
    reload_page(true);
  });
  page_->on_process_ended([this] { page_process_ended(); });
  panel_->page_loading();
  page_->load();
}

void GtkShell::page_process_ended() {
  // A view whose process has ended shows black: it is never left on screen.
  auto visible = window_->is_visible();
  // Remembered before hiding, because it decides further down whether the panel comes back.
  const bool shown = visible && *visible;
  if (shown) (void)panel_->hide_panel();
  // The replacement page then draws its first frame offscreen, like the first page did.
  window_->park_view();
  // True means that another automatic restart is allowed. On false the loop of restarts stops here
  // and the page waits for a request.
  if (page_restarts_.ended(PageRestarts::Clock::now())) {
    reload_page(shown);
    return;
  }
  std::fprintf(stderr, "Quill Nest: the page's web process keeps ending; the page is loaded again on request\n");
  // Reported before the show request below, so that the request meets a page already marked as
  // failed.
  panel_->page_failed();
  if (shown) (void)panel_->show_without_target();
}

void GtkShell::reload_page(bool show) {
  // Comes first, so that a show request meets a page marked as loading and not the state of the
  // previous one.
  panel_->page_loading();
  if (show) (void)panel_->show_without_target();
  page_->load();
}

// Needs the page that create_window makes, so it has to be called after it.
void GtkShell::set_dispatcher(quill_nest_app::Dispatcher* dispatcher) { page_->set_dispatcher(dispatcher); }

guint32 GtkShell::user_time() {
  // Picks the best time at hand: that of a root window key event in progress, then GTK's current
  // event, then the X server's clock, which costs a round trip. GDK_CURRENT_TIME stands for no
  // known time.
  if (event_time_ != 0) return event_time_;
  if (guint32 current = gtk_get_current_event_time(); current != GDK_CURRENT_TIME) return current;
  if (window_ != nullptr) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_->gtk()));
    if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
  }
  return GDK_CURRENT_TIME;
}

GdkFilterReturn GtkShell::on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  auto* event = static_cast<XEvent*>(xevent);
  // Other events pass through untouched, as this filter sees whatever arrives for the root window.
  if ((event->type != KeyPress && event->type != KeyRelease) || !shell->shortcuts_) return GDK_FILTER_CONTINUE;
  // A filter runs before GDK has made an event of its own, so GTK does not know this time yet. It
  // is held for the length of key_event, whose handlers run inside the call and may ask for the
  // focus, and cleared right after so that later requests do not use a stale time.
  shell->event_time_ = static_cast<guint32>(event->xkey.time);
  const bool ours = shell->shortcuts_->key_event(event->type == KeyPress, event->xkey.keycode, event->xkey.state);
  shell->event_time_ = 0;
  // Removing the event keeps GDK from handling a key press that a shortcut has used.
  return ours ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

Status GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  // Before create_window there is no page to send the event to.
  if (!page_) return fail("the panel does not exist yet");
  return page_->emit(event, payload);
}

Result<std::filesystem::path> GtkShell::local_data_dir() {
  const char* data = g_get_user_data_dir();
  if (data == nullptr || *data == '\0') return fail("the user's data directory is unknown");
  return std::filesystem::path(data) / std::string(kIdentifier);
}

// X11 has no activation policy: the panel skips the taskbar and the pager instead.
Status GtkShell::set_accessory_policy() { return {}; }

bool GtkShell::post_to_main(std::function<void()> task) { return main_.post(std::move(task)); }

void GtkShell::exit(int status) {
  // Stored before the quit is posted, so the status is in place when the loop ends. Posting lets
  // other threads call this too.
  exit_status_.store(status);
  main_.post([this] { g_application_quit(G_APPLICATION(application_)); });
}

std::shared_ptr<quill_nest_app::Window> GtkShell::window(std::string_view label) {
  // There is one window; another label gets null, as does the right label before create_window has
  // run.
  if (label != kPanelLabel) return nullptr;
  return window_;
}

Status GtkShell::on_main(const std::function<Status()>& operation) {
  // With no panel yet there is nothing to show or hide, and the call counts as done.
  if (!panel_) return {};
  if (on_main_thread()) return operation();
  // Handed over without waiting: the caller may hold the data mutex the main loop waits for.
  if (!main_.post([operation] { (void)operation(); })) return fail("the main loop has ended");
  // The operation's own result is lost on this path: success says that it was queued. The lambda
  // holds a copy of the operation, because the caller's may be gone when it runs.
  return {};
}

Status GtkShell::show_panel() {
  return on_main([this] { return panel_->show_panel(); });
}

Status GtkShell::show_without_target() {
  return on_main([this] { return panel_->show_without_target(); });
}

Status GtkShell::hide_panel() {
  return on_main([this] { return panel_->hide_panel(); });
}

void GtkShell::schedule_auto_hide() {
  (void)on_main([this] {
    panel_->schedule_auto_hide();
    return Status{};
  });
}

// ---- the status-bar item ----

void GtkShell::create_menu() {
  menu_ = gtk_menu_new();
  // Takes ownership of the new menu, which either the indicator or the status icon then uses.
  g_object_ref_sink(menu_);
  for (const MenuItem& item : kTrayMenu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(std::string(item.label).c_str());
    // The entry keeps its own copy of the id and frees it when it is destroyed, so the handler can
    // read it whenever it is called.
    g_object_set_data_full(G_OBJECT(entry), "qn-id", g_strdup(std::string(item.id).c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK((+[](GtkMenuItem* activated, gpointer self) {
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(activated), "qn-id"));
                       static_cast<GtkShell*>(self)->panel_->menu_item(id);
                     })),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
    gtk_widget_show(entry);
  }
}

void GtkShell::create_status_icon() {
  const TrayIconPixels pixels = tray_icon_pixels();
  // The pixbuf refers to the pixels without copying them and outlives this function. It therefore
  // gets a heap copy, which its destroy function frees.
  auto* copy = static_cast<guchar*>(g_memdup2(pixels.data(), pixels.size()));
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(
      copy, GDK_COLORSPACE_RGB, TRUE, 8, kTrayIconSize, kTrayIconSize, kTrayIconSize * 4,
      [](guchar* data, gpointer) { g_free(data); }, nullptr);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* status = gtk_status_icon_new_from_pixbuf(icon);
  gtk_status_icon_set_name(status, std::string(kTrayId).c_str());
  gtk_status_icon_set_title(status, std::string(kProductName).c_str());
  gtk_status_icon_set_tooltip_text(status, std::string(kTrayTooltip).c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(icon);
  // Real button releases: the double-click rule counts left releases; the menu opens on the right.
  g_signal_connect(status, "button-release-event",
                   G_CALLBACK((+[](GtkStatusIcon*, GdkEventButton* event, gpointer self) -> gboolean {
                     if (event->button == GDK_BUTTON_PRIMARY) {
                       // Passes on the time of the release; two of them close enough together form
                       // the double click.
                       static_cast<GtkShell*>(self)->panel_->tray_left_release(ClickMemory::Clock::now());
                     }
                     return FALSE;
                   })),
                   this);
  g_signal_connect(status, "popup-menu", G_CALLBACK((+[](GtkStatusIcon* icon, guint button, guint time, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                     gtk_menu_popup(GTK_MENU(shell->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                                    button, time);
                     G_GNUC_END_IGNORE_DEPRECATIONS
                   })),
                   this);
  status_icon_ = G_OBJECT(status);
}

// The indicator service's host exists only where a desktop shows StatusNotifier items.
bool GtkShell::create_indicator() {
  // A false from here on makes create_status_item fall back to the plain status icon.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  // Blocks the main loop for at most 1000 ms and does not start the watcher service if it is
  // absent.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  // Unpacks the variant inside the reply and takes a reference to it, released below along with
  // the reply itself.
  g_variant_get(reply, "(v)", &value);
  const bool host =
      value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  if (!host) return false;

  // The indicator takes its icon from a file: the drawn icon, written once per run.
  const std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / std::string(kIdentifier);
  std::error_code error;
  // A failure is not examined here: without the directory, saving the icon below fails and returns
  // false.
  std::filesystem::create_directories(dir, error);
  const TrayIconPixels pixels = tray_icon_pixels();
  // No copy is needed, since the pixbuf is released before the local pixels go out of scope.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kTrayIconSize, kTrayIconSize,
                                             kTrayIconSize * 4, nullptr, nullptr);
  const std::string file = (dir / "main-tray.png").string();
  const bool saved = gdk_pixbuf_save(icon, file.c_str(), "png", nullptr, nullptr) != 0;
  g_object_unref(icon);
  if (!saved) return false;

  indicator_ = app_indicator_new(std::string(kTrayId).c_str(), "main-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Must be the directory just written to: the icon name "main-tray" is resolved there to
  // main-tray.png.
  app_indicator_set_icon_theme_path(indicator_, dir.c_str());
  app_indicator_set_icon_full(indicator_, "main-tray", std::string(kTrayTooltip).c_str());
  app_indicator_set_title(indicator_, std::string(kTrayTooltip).c_str());
  // No clicks reach an indicator; its middle click toggles the panel through a hidden item.
  toggle_item_ = gtk_menu_item_new_with_label("toggle");
  // Keeps the item out of sight even if the whole menu is shown at once; it is not shown
  // separately either.
  gtk_widget_set_no_show_all(toggle_item_, TRUE);
  g_signal_connect(toggle_item_, "activate", G_CALLBACK((+[](GtkMenuItem*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     // The panel's state is read at the moment of the click, so the toggle follows
                     // changes made by other means.
                     auto visible = shell->window_->is_visible();
                     if (visible && *visible) {
                       (void)shell->panel_->hide_panel();
                     } else {
                       (void)shell->panel_->show_panel();
                     }
                   })),
                   this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), toggle_item_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // The target has to be an item of the menu set above, which is why it was appended first.
  app_indicator_set_secondary_activate_target(indicator_, toggle_item_);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

Status GtkShell::create_status_item() {
  // Starts as success and is captured by reference; the wait below keeps it alive until the work
  // is done.
  Status created;
  auto make = [this, &created] {
    if (!panel_) {
      created = fail("the panel window does not exist");
      return;
    }
    create_menu();
    // One of the two is used per run: the status icon is made when the indicator cannot be.
    if (!create_indicator()) create_status_icon();
  };
  main_.run_and_wait(make);
  return created;
}

// ---- the global shortcut ----

Status GtkShell::register_shortcut(const std::string& shortcut, std::function<void()> on_press) {
  // Starts as the failure and is replaced when the shortcut service exists, so a display other
  // than X11 is reported without a further check.
  Status registered = fail("the global shortcut service needs an X11 display");
  main_.run_and_wait([&] {
    // Waiting makes it possible to move the caller's handler and to return the real outcome, such
    // as a key held elsewhere.
    if (shortcuts_) registered = shortcuts_->register_shortcut(shortcut, std::move(on_press));
  });
  return registered;
}

Status GtkShell::unregister_shortcut(const std::string& shortcut) {
  // Starts as success, unlike registration: without the service nothing can be registered, so
  // nothing is left to remove.
  Status unregistered;
  main_.run_and_wait([&] {
    if (shortcuts_) unregistered = shortcuts_->unregister_shortcut(shortcut);
  });
  return unregistered;
}

}  // namespace shell
