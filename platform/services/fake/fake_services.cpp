/*
 * Answers the platform service interfaces from public fields that a test sets beforehand and reads
 * afterwards. An optional status or failure, when set, is returned in place of the normal result,
 * and calls leave their trace in counters, logs or lists. Nothing waits or runs by itself: a
 * queued continuation runs only when the test resumes it.
 */
#include "fake_services.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string_view>

namespace platform_services::fake {
namespace {

class FakeLock : public KeyStore::CreationLock {
 public:
  // Counts itself in the store's `locks_held` through a reference, so the store must outlive the
  // lock.
  explicit FakeLock(int& held) : held_(held) { ++held_; }
  ~FakeLock() override { --held_; }

 private:
  int& held_;
};

}  // namespace

KeychainRead FakeKeyStore::find(const std::string& account) {
  ++finds;
  // Runs before both the scripted status and the lookup, so the hook can still change what this
  // very call answers.
  if (before_find) before_find(finds);
  if (find_status) return KeychainRead{*find_status, {}};
  auto it = items.find(account);
  if (it == items.end()) return KeychainRead{kStatusItemNotFound, {}};
  return KeychainRead{kStatusSuccess, SecretBytes(it->second)};
}

std::int32_t FakeKeyStore::add(const std::string& account, std::span<const std::uint8_t> value) {
  ++adds;
  if (add_status) return *add_status;
  items[account].assign(value.begin(), value.end());  // replaces, as the Secret Service does
  return kStatusSuccess;
}

std::int32_t FakeKeyStore::random(std::span<std::uint8_t> out) {
  if (random_status) return *random_status;
  // The counter carries on across calls, so successive keys differ: from 0x40, 32 bytes end at
  // 0x5f and the next call starts at 0x60. It wraps from 0xff to 0.
  for (auto& byte : out) byte = next_random++;
  return kStatusSuccess;
}

std::unique_ptr<KeyStore::CreationLock> FakeKeyStore::lock_creation(std::int32_t& status) {
  if (lock_status) {
    status = *lock_status;
    return nullptr;
  }
  ++locks_taken;
  return std::make_unique<FakeLock>(locks_held);
}

void FakePauser::pause(std::chrono::nanoseconds duration, std::function<void()> resume) {
  pauses.push_back(duration);
  queue_.push_back(std::move(resume));
}

void FakePauser::resume_next() {
  if (queue_.empty()) return;
  // Taken off the queue before it runs, because the continuation may pause again and change the
  // queue.
  auto resume = std::move(queue_.front());
  queue_.pop_front();
  ++resumed_;
  if (before_resume) before_resume(resumed_);
  resume();
}

// Also runs pauses queued by the continuations themselves, so one that always pauses again would
// never let this return.
void FakePauser::resume_all() {
  while (pending()) resume_next();
}

std::optional<RunningApplication> FakeDesktop::frontmost_application() {
  if (!front) return std::nullopt;
  if (auto app = application(*front)) return app;
  // A front process without an entry in `processes` is still reported, by its id alone.
  return RunningApplication{*front, std::nullopt, std::nullopt};
}

std::optional<RunningApplication> FakeDesktop::application(std::int32_t pid) {
  auto it = processes.find(pid);
  if (it == processes.end()) return std::nullopt;
  return RunningApplication{pid, it->second.app_id, it->second.launched};
}

bool FakeDesktop::terminated(const RunningApplication& app) {
  auto it = processes.find(app.process_id);
  // A different launch time under the same id means the process was replaced, so the old one
  // counts as terminated.
  return it == processes.end() || it->second.terminated || it->second.launched != app.launched;
}

bool FakeDesktop::activate(const RunningApplication& app) {
  log.push_back("activate " + std::to_string(app.process_id));
  if (!activation_accepted) return false;
  if (activation_brings_front) front = app.process_id;
  return true;
}

Done FakeDesktop::post_paste_keys(const RunningApplication& app) {
  if (post_failure) return *post_failure;
  log.push_back("keys " + std::to_string(app.process_id));
  return {};
}

Outcome<std::vector<std::string>> FakeRecognizer::languages() {
  if (languages_failure) return *languages_failure;
  return tags;
}

std::optional<ImageSize> FakeRecognizer::image_size(std::span<const std::uint8_t> image) {
  // Copied into a string because sscanf needs a terminating zero, which image bytes may lack.
  std::string head(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(image.size(), 32)));
  long width = 0, height = 0;
  if (std::sscanf(head.c_str(), "%ldx%ld", &width, &height) != 2) return std::nullopt;
  return ImageSize{width, height};
}

Outcome<std::vector<std::string>> FakeRecognizer::recognize(std::span<const std::uint8_t>,
                                                            const std::optional<std::string>& language) {
  recognized.push_back(language);
  if (recognize_failure) return *recognize_failure;
  return lines;
}

Done FakeLoginItem::register_item() {
  log.push_back("register");
  // A failed attempt is logged but leaves `current` as it was.
  if (register_failure) return *register_failure;
  current = after_register;
  return {};
}

Done FakeLoginItem::unregister_item() {
  log.push_back("unregister");
  if (unregister_failure) return *unregister_failure;
  current = after_unregister;
  return {};
}

}  // namespace platform_services::fake
