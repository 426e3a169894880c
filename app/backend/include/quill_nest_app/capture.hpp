// The capture thread "clipboard-capture": turns pasteboard change notifications into history
// records, runs the history maintenance once a minute, and keeps the capture state and last
// error that the page shows.
//
// Per notification it takes the data mutex up to three times (first check, second check,
// record), and after an overflow as often again for the newest copy and once for the report; it
// never holds it while it reads the pasteboard, converts rich text or normalises an image.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard_core/result.hpp"
#include "platform/change_channel.hpp"
#include "platform/clipboard.hpp"
#include "quill_nest_app/app_state.hpp"
#include "quill_nest_app/application.hpp"

namespace quill_nest_app {

inline constexpr std::string_view kCaptureThreadName = "clipboard-capture";

inline constexpr std::string_view kMaintainFailed = "历史清理失败，将稍后重试";
inline constexpr std::string_view kSaveFailed = "保存失败，请检查磁盘空间和数据目录权限";
inline constexpr std::string_view kNotificationsDropped = "复制速度过快，部分通知未处理，请重新复制需要保留的内容";
inline constexpr std::string_view kCaptureStartFailed = "无法启动剪贴板监听，请退出后重试";

// A clearing can be undone for this long; maintenance drops the undo record afterwards.
inline constexpr std::int64_t kClearUndoMs = 10'000;
inline constexpr std::chrono::seconds kMaintainInterval{60};

// What the capture thread takes from the platform layer and its neighbours. The defaults of
// real_capture_platform are the real calls; the recognition wake-up is a no-op until the
// recognition worker registers its own.
struct CapturePlatform {
  std::function<clipboard_core::Result<platform::ChangeReceiver>()> start_listener;
  std::function<clipboard_core::Result<std::optional<platform::Snapshot>>(std::uint32_t)> read_content;
  std::function<std::uint32_t()> current_sequence;
  // Reads the overflow flag and clears it, atomically.
  std::function<bool()> take_overflow;
  std::function<void(Application&)> wake_cloud;
  std::function<void()> wake_image_ocr;
  // Called as the thread's last act (tests wait for it; nothing in the program does).
  std::function<void()> on_thread_end;
};

CapturePlatform real_capture_platform();

// Whether `source_id` names an excluded application: the same length, and equal when ASCII
// letters are compared without regard to case.
bool is_excluded(std::string_view source_id, const std::vector<std::string>& excluded_apps);

// Whether count `sequence` is newer than `baseline`: the wrapping 32-bit difference, read as
// signed, is at least 1.
bool is_newer(std::uint32_t sequence, std::uint32_t baseline);

// The thread's work, callable step by step (the tests drive it without the thread).
class CaptureWorker {
 public:
  CaptureWorker(Application& app, const AppState& state, CapturePlatform platform);

  // Processes one change count; after dropped notifications, also the newest count once.
  void process(std::uint32_t sequence);
  // The maintenance: drops an expired clear-undo record, then one whole retention pass in
  // bounded chunks, releasing the data mutex between them.
  void maintain();
  // The thread body: until every sender of `changes` is gone.
  void run(platform::ChangeReceiver changes);

 private:
  // Checks, reads, prepares and records one count; false when it was skipped or discarded
  // (nothing to announce).
  bool capture(std::uint32_t sequence);

  Application& app_;
  std::string device_name_;
  std::shared_ptr<DataMutex<Inner>> inner_;
  CapturePlatform platform_;
};

// Takes the receiving end of the change notifications and starts "clipboard-capture" (never
// joined). Fails with the listener's error on a second call, or when the thread cannot start.
clipboard_core::Status start_capture(Application& app, const AppState& state,
                                     CapturePlatform platform = real_capture_platform());

}  // namespace quill_nest_app
