// The login item that starts the program at log-in, the device name and the system version.
#pragma once

#include <string>

#include "clipboard_core/result.hpp"

namespace platform {

// Whether the login item is on; the error is the platform layer's sentence.
clipboard_core::Result<bool> get_autostart();

// Switches the login item; read the state back with get_autostart afterwards, as a failed
// change leaves whatever the system reports.
clipboard_core::Status set_autostart(bool enabled);

// The device's name as the user knows it; "这台电脑" when the system has none or the call fails.
std::string device_name();

// "Linux x.y.z"; the error is the platform layer's.
clipboard_core::Result<std::string> system_version();

}  // namespace platform
