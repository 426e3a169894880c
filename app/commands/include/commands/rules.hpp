// The decisions of the page's commands that need no store, platform or shell: what a settings
// update accepts, the clear receipt and its undo record, the local device entry, the four
// activation actions and what each writes, and the title of a recognised text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard_core/records.hpp"
#include "clipboard_core/result.hpp"
#include "quill_nest_app/app_state.hpp"

namespace commands {

// ---- settings ----

inline constexpr std::string_view kUnsupportedShortcut = "请选择支持的快捷键组合";
inline constexpr std::string_view kInvalidRetention = "请选择有效的历史保留天数";
inline constexpr std::string_view kInvalidExcludedApps = "请输入有效的应用标识（窗口类名），例如 google-chrome";
inline constexpr std::size_t kMaxExcludedApps = 100;
inline constexpr std::size_t kMaxExcludedAppBytes = 260;

// The first rule that `settings` breaks, in order: the shortcut (one of the four, exact case),
// the retention (7, 30, 90 or 365 days), the excluded applications (at most 100, each 1 to 260
// bytes without "/" or "\"). Ids are taken as they are: not trimmed, folded or de-duplicated.
clipboard_core::Status validate_settings(const clipboard_core::Settings& settings);

// ---- clearing the history and undoing it ----

inline constexpr std::string_view kUndoExpired = "撤销期限已过";
inline constexpr std::string_view kUndoSuperseded = "这次操作已不能撤销";
inline constexpr std::int64_t kClearUndoWindowMs = 10'000;

struct ClearReceipt {
  std::string token;
  std::uint64_t count = 0;
  std::int64_t expires_at = 0;  // Unix ms
};

// {"token","count","expiresAt"}, compact, in that order.
std::string receipt_json(const ClearReceipt& receipt);

// The receipt of a clear that soft-deleted `ids` at `cleared_at`, under a fresh `token`. A clear
// that cleared something replaces the undo record; one that cleared nothing leaves it alone, so
// an earlier clear stays undoable and the new token matches nothing.
ClearReceipt record_clear(std::optional<quill_nest_app::PendingClear>& pending, std::vector<std::string> ids,
                          std::int64_t cleared_at, std::string token);

// The undo record that `token` (compared byte for byte) may undo, or why not.
clipboard_core::Result<quill_nest_app::PendingClear> undo_record_for(
    const std::optional<quill_nest_app::PendingClear>& pending, std::string_view token);

// ---- devices ----

// `devices` with the local device appended (count 0) unless an entry is already local.
std::vector<clipboard_core::SourceDevice> with_local_device(std::vector<clipboard_core::SourceDevice> devices,
                                                            const std::string& local_name);

// ---- activation ----

inline constexpr std::string_view kUnknownAction = "未知操作";
inline constexpr std::string_view kRecordGone = "记录已不存在";
inline constexpr std::string_view kImageHasNoPlainText = "图片没有可粘贴的纯文本，请选择粘贴图片";
inline constexpr std::string_view kSmartCopyWithoutText = "智能复制缺少文字内容";
inline constexpr std::string_view kDraftInvalid = "临时文字无效或超过 1 MiB";
inline constexpr std::string_view kFormatsUnreadable = "无法读取内容格式";
inline constexpr std::string_view kImageUnreadable = "无法读取图片";
inline constexpr std::string_view kPasteboardWriteFailed = "写入系统剪贴板失败，请重试";
inline constexpr std::string_view kCopied = "已复制";
inline constexpr std::string_view kPasteSent = "已发送粘贴请求";
inline constexpr std::string_view kNotPastedPrefix = "未自动粘贴：";
inline constexpr std::size_t kMaxDraftBytes = 1'048'576;

struct ActivateAction {
  bool plain = false;   // plain text only
  bool smart = false;   // the page's text and nothing else
  bool pastes = false;  // paste into the target after writing
};

// "copy", "paste", "copy_text", "paste_plain" (exact bytes); none for anything else.
std::optional<ActivateAction> activate_action(std::string_view name);

// What one activation writes to the pasteboard.
struct WritePlan {
  std::string text;
  bool with_formats = false;  // the record's stored formats
  bool with_image = false;    // the record's full PNG
};

// The plan for `record` and the page's text `draft`, or the sentence that refuses it, checked
// in this order: plain text of an image; smart copy without text; a draft on an image (unless
// smart), empty, over 1 MiB or holding NUL. An edited draft is written as plain text alone.
clipboard_core::Result<WritePlan> plan_write(const ActivateAction& action, const clipboard_core::ClipboardItem& record,
                                             const std::optional<std::string>& draft);

// ---- recognition ----

// True when `text` has something besides white space, is at most 1 MiB and holds no NUL.
bool is_usable_text(std::string_view text);

}  // namespace commands
