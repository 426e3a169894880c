// The pasteboard as the back end sees it: the last known change count, change notifications
// for the capture thread, snapshot reads in the stored format names and writes back.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clipboard_core/result.hpp"
#include "platform/change_channel.hpp"

namespace platform {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kChangeChannelCapacity = 64;
inline constexpr std::size_t kMaxTextBytes = 1'048'576;
inline constexpr std::size_t kMaxRichBytes = 4'194'304;
inline constexpr std::size_t kMaxImageBytes = 33'554'432;

inline constexpr const char* kHtmlFormat = "HTML Format";
inline constexpr const char* kRtfFormat = "Rich Text Format";
inline constexpr const char* kEventMarkerFormat = "application/x-quillnest-event";
// Asks clipboard managers not to record a copied secret.
inline constexpr const char* kPasswordHintFormat = "x-kde-passwordManagerHint";

inline constexpr const char* kListenerStarted = "剪贴板监听已启动";
inline constexpr const char* kTextTooLarge = "文字超过 1 MiB 限制";
inline constexpr const char* kRichTooLarge = "富文本超过大小限制";
inline constexpr const char* kReadImageTooLarge = "图片超过 32 MiB 限制";
inline constexpr const char* kWriteImageTooLarge = "图片超过大小限制";

// The last known change count (low 32 bits of the pasteboard's). Read it freely; it is written
// only through the functions below, and then only forwards (by the wrapping difference).
extern std::atomic<std::uint32_t> SEQUENCE;
// Set once a change notification had to be dropped; the capture thread resets it.
extern std::atomic<bool> OVERFLOW;

struct Snapshot {
  std::uint32_t sequence = 0;
  std::string text;
  std::map<std::string, Bytes> formats;  // "HTML Format", "Rich Text Format"
  std::optional<Bytes> png;
  std::string source;
  std::string source_id;
};

// Starts the platform's monitor with clipboard_changed and stores the count it answers into
// SEQUENCE as the starting point. Main thread, once at start-up.
std::uint32_t start_monitor();

// The monitor's callback (main thread): stores the count and notifies without waiting; a full
// channel drops the notification and sets OVERFLOW.
void clipboard_changed(std::uint32_t sequence);

// The receiving end of the change notifications; a second call fails with "剪贴板监听已启动".
clipboard_core::Result<ChangeReceiver> start_listener();

// The current count as far as this thread can know it: fresh on the main thread, otherwise
// the last one stored.
std::uint32_t current_sequence();

// Asks the platform layer for the current count and stores it.
clipboard_core::Result<std::uint32_t> refresh_sequence();

// The snapshot of exactly that change, none when the pasteboard moved on or holds something
// that is not recorded (our own write, a synchronised item, private content), or an error.
clipboard_core::Result<std::optional<Snapshot>> read_content(std::uint32_t sequence);

// Writes one item: the text, "HTML Format", "Rich Text Format", the event marker and the
// password-manager hint of `formats` (other names are left out), or the image alone. Answers
// the new count.
clipboard_core::Result<std::uint32_t> write_content(const std::string& text,
                                                    const std::map<std::string, Bytes>& formats,
                                                    const std::optional<Bytes>& png);

// Empties the clipboard while the program still owns it at `sequence`; otherwise nothing.
clipboard_core::Status clear_content(std::uint32_t sequence);

}  // namespace platform
