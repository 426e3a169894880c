/*
 * Switches autostart through a LoginItem and judges the outcome by the status read back
 * afterwards. Each direction skips the call when the item already has the wanted status, and a
 * failed call is returned as it is.
 */
#include "platform_services/login_item.hpp"

namespace platform_services {

bool autostart_enabled(LoginItem& item) { return item.status() == LoginItemStatus::enabled; }

Done set_autostart(LoginItem& item, bool enabled) {
  if (!enabled) {
    if (item.status() == LoginItemStatus::notRegistered) return {};
    if (Done removed = item.unregister_item(); !removed) return removed;
    // Only notRegistered counts as off; a removal that succeeds but leaves, say, notFound is
    // reported as unavailable.
    if (item.status() == LoginItemStatus::notRegistered) return {};
    return LoginItemError::unavailable;
  }
  if (item.status() != LoginItemStatus::enabled) {
    if (Done added = item.register_item(); !added) return added;
  }
  switch (item.status()) {
    case LoginItemStatus::enabled: return {};
    case LoginItemStatus::requiresApproval: return LoginItemError::approvalRequired;
    default: return LoginItemError::unavailable;
  }
}

}  // namespace platform_services
