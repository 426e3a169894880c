// The plain records that the store, the capture thread, the commands and sync hand to each
// other, with their one JSON form: compact, keys in the order declared here, every key written
// (absent values as null). Readers are strict (see strict_json.hpp); only ClipboardItem (with its
// ImageInfo and OcrText), Group, Settings and HistoryQuery are ever read.
//
//   auto settings = parse_json<Settings>(stored_row_text);   // JSON text: repeated keys fail
//   auto query = read_json<HistoryQuery>(args["query"]);     // parsed command argument
//   std::string body = write_json(page);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clipboard_core/clock.hpp"
#include "clipboard_core/result.hpp"
#include "clipboard_core/strict_json.hpp"

namespace clipboard_core {

using Bytes = std::vector<std::uint8_t>;
// Raw pasteboard formats by name; std::string compares bytes as unsigned, so the map's order is
// ascending byte order.
using FormatMap = std::map<std::string, Bytes>;

// "Super+Shift+V": the shortcut of fresh settings and of a stored row without one.
std::string default_shortcut();
// "all": the filter of a query without one.
std::string all_filter();

// A text-recognition result.
struct OcrText {
  std::uint32_t engine_version = 0;  // 0 marks an unrecorded version
  std::string text;
  std::string language;
  std::int64_t recognized_at = 0;  // ms since the epoch

  bool operator==(const OcrText&) const = default;
};

// Image facts of a record.
struct ImageInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t byte_length = 0;  // length of the stored full-size PNG

  bool operator==(const ImageInfo&) const = default;
};

// A captured or received image; memory only, never JSON.
struct ImagePayload {
  std::string fingerprint;  // 64 lower-case hex digits
  Bytes png;
  Bytes thumbnail;                // fits within 320 x 180
  std::uint64_t byte_length = 0;  // png.size()
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const ImagePayload&) const = default;
};

// One history record.
struct ClipboardItem {
  std::string id;    // UUID v4, lower-case hyphenated
  std::string text;  // for an image: its title, until recognised text replaces it
  std::string kind;  // "text", "link", "image"; any other text is kept and written as is
  std::string source;
  std::string source_id;
  std::string device;
  std::int64_t captured_at = 0;
  std::int64_t created_at = 0;
  bool favorite = false;
  std::string fingerprint;
  std::optional<ImageInfo> image;
  std::vector<std::string> rich_formats;  // names of `formats`, ascending byte order
  std::optional<OcrText> ocr;
  std::optional<std::string> original_text;
  std::optional<std::int64_t> edited_at;
  std::optional<std::int64_t> edit_undo_until;

  // In memory only: set by the constructors below, stored by capture, absent on stored rows.
  FormatMap formats;
  std::optional<ImagePayload> image_payload;

  // A new text or link record: a new id, both times now, kind by the link rule, fingerprint
  // SHA-256("text/v1" 0x00 text).
  static ClipboardItem from_text(std::string text, std::string source, std::string source_id, std::string device,
                                 const Clock& clock = system_clock());
  // A new image record titled "图片 · {width} × {height}", carrying the payload's fingerprint.
  static ClipboardItem from_image(ImagePayload payload, std::string source, std::string source_id, std::string device,
                                  const Clock& clock = system_clock());
  // `item` with its formats replaced by `formats` and rich_formats set to their names.
  static ClipboardItem with_formats(ClipboardItem item, FormatMap formats);

  bool operator==(const ClipboardItem&) const = default;
};

// A user group.
struct Group {
  std::string id;    // "group-" + UUID v4
  std::string name;  // normalised: NFKC, trimmed, 1 to 12 characters
  std::int64_t created_at = 0;

  // A new group from a name typed by the user, or the user's sentence saying why the name is
  // refused. (The design calls this Group::new; `new` is reserved in C++.)
  static Result<Group> create(std::string_view name, const Clock& clock = system_clock());

  bool operator==(const Group&) const = default;
};

// The name rule of Group::create on its own: the normalised name or the refusal sentence.
Result<std::string> normalize_group_name(std::string_view name);

// One row of the source-application facet.
struct SourceApp {
  std::string id;
  std::string name;
  std::uint64_t count = 0;

  bool operator==(const SourceApp&) const = default;
};

// One row of the device facet.
struct SourceDevice {
  std::string name;
  std::uint64_t count = 0;
  bool is_local = false;

  bool operator==(const SourceDevice&) const = default;
};

// The user's settings: the stored row, the answer of get_settings, the update argument.
struct Settings {
  bool auto_receive_clipboard = false;
  bool paused = false;
  std::vector<std::string> excluded_apps;
  std::string shortcut = default_shortcut();
  std::uint32_t retention_days = 30;

  // The settings used when none are stored. (The design calls this Settings::default.)
  static Settings defaults();

  bool operator==(const Settings&) const = default;
};

// A keyset cursor: the capturedAt and id of the last record of the previous page.
struct HistoryCursor {
  std::int64_t captured_at = 0;
  std::string id;

  bool operator==(const HistoryCursor&) const = default;
};

// The argument of query_history.
struct HistoryQuery {
  std::string text;
  std::string filter = all_filter();
  std::optional<std::string> source;
  std::optional<std::string> device;
  std::optional<HistoryCursor> before;  // none asks for the first page
  std::optional<std::uint64_t> limit;

  bool operator==(const HistoryQuery&) const = default;
};

// The answer of query_history.
struct HistoryPage {
  std::vector<ClipboardItem> items;
  std::optional<HistoryCursor> next_cursor;
  std::uint64_t total = 0;
};

// The status the page shows.
struct RuntimeStatus {
  bool paused = false;
  std::string device;
  std::string platform;
  std::string capture_state;  // "starting", "recording", "error"
  std::optional<std::string> last_error;
  std::string shortcut;
  std::string storage_protection;
};

// Writers.
nlohmann::ordered_json to_json_value(const OcrText& value);
nlohmann::ordered_json to_json_value(const ImageInfo& value);
nlohmann::ordered_json to_json_value(const ClipboardItem& value);
nlohmann::ordered_json to_json_value(const Group& value);
nlohmann::ordered_json to_json_value(const SourceApp& value);
nlohmann::ordered_json to_json_value(const SourceDevice& value);
nlohmann::ordered_json to_json_value(const Settings& value);
nlohmann::ordered_json to_json_value(const HistoryCursor& value);  // [capturedAt, id]
nlohmann::ordered_json to_json_value(const HistoryPage& value);
nlohmann::ordered_json to_json_value(const RuntimeStatus& value);

// Readers; use read_json<T> / parse_json<T>. `out` is only assigned when the whole record reads.
Status read_value(const nlohmann::json& value, std::string_view path, OcrText& out);
Status read_value(const nlohmann::json& value, std::string_view path, ImageInfo& out);
Status read_value(const nlohmann::json& value, std::string_view path, ClipboardItem& out);
Status read_value(const nlohmann::json& value, std::string_view path, Group& out);
Status read_value(const nlohmann::json& value, std::string_view path, Settings& out);
Status read_value(const nlohmann::json& value, std::string_view path, HistoryCursor& out);
Status read_value(const nlohmann::json& value, std::string_view path, HistoryQuery& out);

}  // namespace clipboard_core
