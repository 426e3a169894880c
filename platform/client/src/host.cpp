/*
 * Each function here sends one named request to the platform layer and hands back the converted
 * answer, keeping no state between calls.
 */
#include "platform/host.hpp"

#include "platform/bridge_client.hpp"
#include "platform_services/client_rules.hpp"

namespace platform {

clipboard_core::Result<bool> get_autostart() { return call<bool>({{"operation", "getAutostart"}}); }

clipboard_core::Status set_autostart(bool enabled) {
  Result<bool> done = call<bool>({{"enabled", enabled}, {"operation", "setAutostart"}});
  if (!done) return done.error();
  return {};
}

// A failed call is passed on as well, so read_device_reply picks the fallback name.
std::string device_name() {
  return platform_services::client_rules::read_device_reply(call<std::string>({{"operation", "device"}}));
}

clipboard_core::Result<std::string> system_version() { return call<std::string>({{"operation", "systemVersion"}}); }

}  // namespace platform
