#include "monitor.hpp"

namespace bridge {

ClipboardMonitor::ClipboardMonitor(MainLoop& loop, Pasteboard& pasteboard, Handler observe)
    : loop_(loop), pasteboard_(pasteboard), observe_(std::move(observe)) {}

ClipboardMonitor::~ClipboardMonitor() {
  pasteboard_.set_change_hint(nullptr);
  stop();
}

void ClipboardMonitor::start(Handler on_change) {
  stop();
  on_change_ = std::move(on_change);
  last_sequence_ = pasteboard_.change_count();
  started_ = true;
  // A poll would only wake the loop to find what the hints already brought.
  if (!pasteboard_.hints_every_change()) timer_ = loop_.add_timer(kPollInterval, true, [this] { check(); });
  pasteboard_.set_change_hint([this] { hinted(); });
}

void ClipboardMonitor::stop() {
  started_ = false;
  if (timer_ != 0) loop_.cancel_timer(timer_);
  if (hint_timer_ != 0) loop_.cancel_timer(hint_timer_);
  timer_ = hint_timer_ = 0;
}

// The first report schedules the check for the loop's next turn; the others read with it ride
// along. No owner needs a wait after its report: X11's is sent once the new owner holds the
// selection, and a reply it is slow to give is waited for by the read itself.
void ClipboardMonitor::hinted() {
  if (!started_ || hint_timer_ != 0) return;
  hint_timer_ = loop_.add_timer(std::chrono::milliseconds(0), false, [this] {
    hint_timer_ = 0;
    check();
  });
}

void ClipboardMonitor::check() {
  const std::uint64_t sequence = pasteboard_.received_change_count();
  if (sequence == last_sequence_) return;
  last_sequence_ = sequence;
  if (observe_) observe_(sequence);
  if (on_change_) on_change_(sequence);
}

}  // namespace bridge
