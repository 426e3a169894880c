/*
 * Implements an in-memory system under a real bridge. Worker threads queue tasks that the main
 * thread runs in pump_until, while timers fire only when a test advances the virtual clock. The
 * pasteboard keeps its contents as typed byte strings and counts every replacement, and both its
 * own writes and foreign copies pass through copy(). Building a FakeSystem makes it the one that
 * bridge::host() returns, so it must be alive before the entry points are used.
 */
#include "fake_system.hpp"

#include <algorithm>
#include <stdexcept>

namespace fake {
namespace {

// Guards installed, since host() may be called from worker threads.
std::mutex host_mutex;
FakeSystem* installed = nullptr;

}  // namespace

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

FakeMainLoop::FakeMainLoop() : main_(std::this_thread::get_id()) {}

bool FakeMainLoop::is_main_thread() const { return std::this_thread::get_id() == main_; }

// On the main thread the task runs at once, as queueing it would wait for a pump that this very
// thread has to run. Other threads block until their task is done, so somebody must be pumping.
void FakeMainLoop::run_on_main(const std::function<void()>& task, HandOff /*when*/) {
  if (is_main_thread()) {
    task();
    return;
  }
  bool done = false;
  std::function<void()> job = [&] {
    task();
    done = true;
  };
  std::unique_lock lock(mutex_);
  // The queue holds a pointer to a local of this call, valid because the call does not return
  // before the job has run.
  queue_.push_back(&job);
  wake_.notify_all();
  wake_.wait(lock, [&] { return done; });
}

void FakeMainLoop::pump_until(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!queue_.empty()) {
      std::function<void()>* job = queue_.front();
      queue_.pop_front();
      // The job runs without the lock, so other threads can queue theirs meanwhile.
      lock.unlock();
      (*job)();
      lock.lock();
      wake_.notify_all();
    }
    // Called with mutex_ held, so the check must not pump the loop itself.
    if (done()) return;
    // `done` may turn true without a hand-off (a worker finishing), so look again now and then.
    wake_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
  }
}

bridge::MainLoop::TimerId FakeMainLoop::add_timer(std::chrono::milliseconds interval, bool repeating,
                                                  std::function<void()> fire) {
  TimerId id = next_id_++;
  timers_.emplace(id, Timer{now_ + interval, interval, repeating, std::move(fire)});
  return id;
}

void FakeMainLoop::cancel_timer(TimerId id) { timers_.erase(id); }

std::size_t FakeMainLoop::timer_count() const { return timers_.size(); }

// With a repeating timer of 100 ms set at 0, advance(250) fires it at 100 and 200 and leaves the
// clock at 250, with the next firing due at 300. During a callback now_ is that timer's due time,
// so timers added there count from it. A repeating interval must be above zero, or the loop would
// not end.
void FakeMainLoop::advance(std::chrono::milliseconds by) {
  const auto target = now_ + by;
  for (;;) {
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
    if (next == timers_.end() || next->second.due > target) break;
    now_ = next->second.due;
    TimerId id = next->first;
    // Copied because the entry may be erased before or during the call; rescheduling or erasing
    // first also lets the callback cancel its own timer.
    std::function<void()> fire = next->second.fire;
    if (next->second.repeating) {
      next->second.due += next->second.interval;
    } else {
      timers_.erase(next);
    }
    fire();
    (void)id;
  }
  now_ = target;
}

std::string FakePasteboard::flavor_type(bridge::Flavor flavor) {
  switch (flavor) {
    case bridge::Flavor::text: return "UTF8_STRING";
    case bridge::Flavor::html: return "text/html";
    case bridge::Flavor::rtf: return "text/rtf";
    case bridge::Flavor::png: return "image/png";
    case bridge::Flavor::other_image: return "image/tiff";
  }
  return {};
}

// Counts as a change even when the contents are the same. The hint is not sent from here; a test
// calls notify_change for that.
void FakePasteboard::copy(std::vector<std::pair<std::string, Bytes>> contents) {
  contents_ = std::move(contents);
  ++count_;
}

clipboard_core::Result<bool> FakePasteboard::clear_own(std::uint64_t count) {
  log_.push_back("clear");
  // write() puts the owner type first, which is how its own contents are recognised. If a write
  // returned 5 and another copy made it 6, clear_own(5) answers false and leaves that copy alone.
  const bool ours = !contents_.empty() && contents_.front().first == bridge::kOwnerType;
  if (!ours || count != count_) return false;
  contents_.clear();
  ++count_;
  return true;
}

// The failure stays for all later calls of that type; failing "TARGETS" makes types() fail.
void FakePasteboard::fail(const std::string& type, clipboard_core::Error error) {
  failures_.insert_or_assign(type, std::move(error));
}

void FakePasteboard::notify_change() {
  if (hint_) hint_();
}

std::vector<std::string> FakePasteboard::current_types() const {
  std::vector<std::string> out;
  for (const auto& entry : contents_) out.push_back(entry.first);
  return out;
}

std::uint64_t FakePasteboard::change_count() {
  log_.push_back("change_count");
  return count_;
}

clipboard_core::Result<std::vector<std::string>> FakePasteboard::types() {
  log_.push_back("types");
  if (auto it = failures_.find("TARGETS"); it != failures_.end()) return it->second;
  return current_types();
}

clipboard_core::Result<std::optional<Bytes>> FakePasteboard::data(const std::string& type, std::size_t limit) {
  log_.push_back("data:" + type);
  // Runs before the lookup, so a copy made in the hook already decides what this read returns.
  if (on_read_) on_read_(type);
  if (auto it = failures_.find(type); it != failures_.end()) return it->second;
  auto entry = std::find_if(contents_.begin(), contents_.end(), [&](const auto& e) { return e.first == type; });
  if (entry == contents_.end()) return std::optional<Bytes>{};
  Bytes out = entry->second;
  // One byte beyond the limit shows the caller that there was more: with a limit of 10, 25 bytes
  // come back as 11, while exactly 10 stay 10.
  if (out.size() > limit + 1) out.resize(limit + 1);  // what a cut-short transfer answers
  return std::optional<Bytes>{std::move(out)};
}

clipboard_core::Result<std::optional<Bytes>> FakePasteboard::flavor(bridge::Flavor flavor, std::size_t limit) {
  return data(flavor_type(flavor), limit);
}

clipboard_core::Result<std::uint64_t> FakePasteboard::write(const bridge::PasteboardItem& item) {
  log_.push_back("write");
  if (auto it = failures_.find("write"); it != failures_.end()) return it->second;
  std::vector<std::pair<std::string, Bytes>> contents;
  contents.emplace_back(std::string(bridge::kOwnerType), bytes(item.owner_token));
  if (item.text) contents.emplace_back(flavor_type(bridge::Flavor::text), bytes(*item.text));
  if (item.html) contents.emplace_back(flavor_type(bridge::Flavor::html), *item.html);
  if (item.rtf) contents.emplace_back(flavor_type(bridge::Flavor::rtf), *item.rtf);
  if (item.png) contents.emplace_back(flavor_type(bridge::Flavor::png), *item.png);
  if (item.marker) contents.emplace_back(std::string(bridge::kMarkerType), *item.marker);
  if (item.password_hint) contents.emplace_back(std::string(bridge::kPasswordHintType), *item.password_hint);
  written_ = item;
  // copy() raises the count, so the number returned is the one belonging to this write.
  copy(std::move(contents));
  return count_;
}

platform_services::PasteDesktop* FakeServices::desktop() { return system_.has_desktop ? &system_.desktop : nullptr; }
platform_services::Pauser& FakeServices::pauser() { return system_.pauser; }
platform_services::TextRecognizer& FakeServices::recognizer() { return system_.recognizer; }
platform_services::LoginItem& FakeServices::login_item() { return system_.login_item; }
platform_services::KeyStore& FakeServices::key_store() { return system_.key_store; }
std::string FakeServices::device_name() { return system_.device_name; }
std::optional<std::string> FakeServices::system_version() { return system_.system_version; }

// The members, bridge included, are built before this body runs, so host() cannot return a
// half-made system. The newest system wins.
FakeSystem::FakeSystem() {
  std::lock_guard lock(host_mutex);
  installed = this;
}

FakeSystem::~FakeSystem() {
  std::lock_guard lock(host_mutex);
  // A system created later stays installed when an older one goes; an earlier one is not put back.
  if (installed == this) installed = nullptr;
}

}  // namespace fake

namespace bridge {

// Tests reach the five entry points through whichever fake system is alive.
Bridge& host() {
  // The lock covers only the lookup. The reference lasts as long as its FakeSystem, so workers
  // must be finished before that is destroyed.
  std::lock_guard lock(fake::host_mutex);
  if (fake::installed == nullptr) throw std::logic_error("no fake system is installed");
  return fake::installed->bridge;
}

}  // namespace bridge
