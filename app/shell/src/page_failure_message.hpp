// The small native window shown in place of the panel once its page has stopped being loaded
// again by itself: a sentence and the button "重新加载". Pressing it (or Return) runs the
// reload and closes the window; Escape or the window's close button only closes it.
//
// Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

namespace shell {

inline constexpr std::string_view kPageFailedText =
    "面板页面一分钟内意外结束了三次，已停止自动重新加载。剪贴板记录不受影响。";
inline constexpr std::string_view kReloadLabel = "重新加载";

class PageFailureMessage {
 public:
  explicit PageFailureMessage(std::function<void()> reload) : reload_(std::move(reload)) {}
  ~PageFailureMessage();
  PageFailureMessage(const PageFailureMessage&) = delete;
  PageFailureMessage& operator=(const PageFailureMessage&) = delete;

  // Shows the window (once; a second call raises it) with the focus taken at `time`.
  void show(guint32 time);
  void close();

 private:
  static void on_reload(GtkButton*, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);

  std::function<void()> reload_;
  GtkWidget* window_ = nullptr;
};

}  // namespace shell
