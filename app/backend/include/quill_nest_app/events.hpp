// The events the back end sends to the page, and their payloads ("none" is JSON null).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quill_nest_app::events {

inline constexpr std::string_view kHistoryChanged = "history_changed";
inline constexpr std::string_view kGroupsChanged = "groups_changed";
inline constexpr std::string_view kSettingsChanged = "settings_changed";
inline constexpr std::string_view kCaptureStatusChanged = "capture_status_changed";
inline constexpr std::string_view kPanelShown = "panel_shown";
inline constexpr std::string_view kPanelHidden = "panel_hidden";
inline constexpr std::string_view kPanelGeometryChanged = "panel_geometry_changed";
inline constexpr std::string_view kOcrChanged = "ocr_changed";
inline constexpr std::string_view kCloudContentSkipped = "cloud_content_skipped";
inline constexpr std::string_view kCloudStatusChanged = "cloud_status_changed";
inline constexpr std::string_view kConnectedDevicesChanged = "connected_devices_changed";

inline constexpr std::array<std::string_view, 11> kAll = {
    kHistoryChanged,      kGroupsChanged,      kSettingsChanged,        kCaptureStatusChanged,
    kPanelShown,          kPanelHidden,        kPanelGeometryChanged,   kOcrChanged,
    kCloudContentSkipped, kCloudStatusChanged, kConnectedDevicesChanged};

// {"id", "title", "recognizedAt"}: a recognition changed the stored result. `title` is already
// the first 60 characters of the text with its white-space runs collapsed.
inline nlohmann::json ocr_changed(const std::string& id, const std::string& title, std::int64_t recognized_at) {
  nlohmann::json payload = nlohmann::json::object();
  payload["id"] = id;
  payload["title"] = title;
  payload["recognizedAt"] = recognized_at;
  return payload;
}

// {"reason": "automatic-limit-5MiB"}: a received item over 5 MiB was not written.
inline nlohmann::json cloud_content_skipped() { return nlohmann::json{{"reason", "automatic-limit-5MiB"}}; }

}  // namespace quill_nest_app::events
