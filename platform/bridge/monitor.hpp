// Watches the pasteboard's change count: a check as soon as the loop is back from the system's
// change reports at hand, so a copy is noticed at once and the reports that came together are
// one change, with the newest count; plus a 0.25 s poll where the system's reports may miss a
// change. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "system.hpp"

namespace bridge {

class ClipboardMonitor {
 public:
  using Handler = std::function<void(std::uint64_t)>;
  static constexpr std::chrono::milliseconds kPollInterval{250};

  // `observe` runs before `on_change` for each new count (it records the source).
  ClipboardMonitor(MainLoop& loop, Pasteboard& pasteboard, Handler observe);
  ~ClipboardMonitor();
  ClipboardMonitor(const ClipboardMonitor&) = delete;
  ClipboardMonitor& operator=(const ClipboardMonitor&) = delete;

  // The content already on the pasteboard is not reported.
  void start(Handler on_change);
  void stop();
  void check();

 private:
  void hinted();

  MainLoop& loop_;
  Pasteboard& pasteboard_;
  Handler observe_;
  Handler on_change_;
  bool started_ = false;
  MainLoop::TimerId timer_ = 0;
  MainLoop::TimerId hint_timer_ = 0;
  std::uint64_t last_sequence_ = 0;
};

}  // namespace bridge
