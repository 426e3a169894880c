// Pauses on the GLib main context of the calling thread (the main loop's), so the loop keeps
// running other work while a paste waits for its target to come to the front.
#pragma once

#include "platform_services/paste.hpp"

namespace platform_services::linux_os {

class GlibPauser : public Pauser {
 public:
  void pause(std::chrono::nanoseconds duration, std::function<void()> resume) override;
};

}  // namespace platform_services::linux_os
