// The login item that starts the program when the user logs in.
#pragma once

#include "platform_services/outcome.hpp"

namespace platform_services {

// The states the system reports; only `enabled` counts as on.
enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual LoginItemStatus status() = 0;
  virtual Done register_item() = 0;
  virtual Done unregister_item() = 0;
};

// The "getAutostart" value.
bool autostart_enabled(LoginItem& item);

// The "setAutostart" change: registers or unregisters only when the state differs, then
// checks that the item is in the wanted state.
Done set_autostart(LoginItem& item, bool enabled);

}  // namespace platform_services
