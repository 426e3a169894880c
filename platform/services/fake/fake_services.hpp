// In-memory systems for the unit tables of the platform services: a keychain with scripted
// statuses, a desktop of processes and a front window, a pauser the test drives, a recogniser
// and a login item.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform_services/keychain.hpp"
#include "platform_services/login_item.hpp"
#include "platform_services/paste.hpp"
#include "platform_services/recognition.hpp"

namespace platform_services::fake {

class FakeKeyStore : public KeyStore {
 public:
  std::map<std::string, std::vector<std::uint8_t>> items;
  // A status every lookup answers instead of looking (a locked collection, no service).
  std::optional<std::int32_t> find_status;
  std::optional<std::int32_t> add_status;
  std::optional<std::int32_t> random_status;
  std::optional<std::int32_t> lock_status;
  // Runs before lookup number n (1-based): another creator can act here.
  std::function<void(int n)> before_find;
  std::uint8_t next_random = 0x40;

  int finds = 0;
  int adds = 0;
  int locks_taken = 0;
  int locks_held = 0;

  KeychainRead find(const std::string& account) override;
  std::int32_t add(const std::string& account, std::span<const std::uint8_t> value) override;
  std::int32_t random(std::span<std::uint8_t> out) override;
  std::unique_ptr<CreationLock> lock_creation(std::int32_t& status) override;
};

// Pauses are queued; the test lets them pass one by one or all at once.
class FakePauser : public Pauser {
 public:
  void pause(std::chrono::nanoseconds duration, std::function<void()> resume) override;

  // Runs before the resumption of pause number n (1-based).
  std::function<void(int n)> before_resume;
  std::vector<std::chrono::nanoseconds> pauses;

  bool pending() const { return !queue_.empty(); }
  void resume_next();
  void resume_all();

 private:
  std::deque<std::function<void()>> queue_;
  int resumed_ = 0;
};

struct FakeProcess {
  std::optional<std::string> app_id;
  std::optional<double> launched;
  bool terminated = false;
};

class FakeDesktop : public PasteDesktop {
 public:
  std::int32_t self = 100;
  std::map<std::int32_t, FakeProcess> processes;
  std::optional<std::int32_t> front;
  bool keys_allowed = true;
  bool activation_accepted = true;
  // The front moves to the activated application at once.
  bool activation_brings_front = true;
  std::optional<Failure> post_failure;
  std::uint64_t count = 0;

  std::vector<std::string> log;  // "activate 7", "keys 7"

  std::int32_t own_process_id() override { return self; }
  std::optional<std::int32_t> frontmost_process() override { return front; }
  std::optional<RunningApplication> frontmost_application() override;
  std::optional<RunningApplication> application(std::int32_t pid) override;
  bool terminated(const RunningApplication& app) override;
  bool may_post_keys() override { return keys_allowed; }
  bool activate(const RunningApplication& app) override;
  Done post_paste_keys(const RunningApplication& app) override;
  std::uint64_t change_count() override { return count; }
};

class FakeRecognizer : public TextRecognizer {
 public:
  std::vector<std::string> tags{"chi_sim", "eng"};
  std::optional<Failure> languages_failure;
  // Images are bytes that begin "WxH" (e.g. "640x480"); anything else is no image.
  std::vector<std::string> lines{"first"};
  std::optional<Failure> recognize_failure;

  std::vector<std::optional<std::string>> recognized;  // the languages asked for

  Outcome<std::vector<std::string>> languages() override;
  std::optional<ImageSize> image_size(std::span<const std::uint8_t> image) override;
  Outcome<std::vector<std::string>> recognize(std::span<const std::uint8_t> image,
                                              const std::optional<std::string>& language) override;
};

class FakeLoginItem : public LoginItem {
 public:
  LoginItemStatus current = LoginItemStatus::notRegistered;
  LoginItemStatus after_register = LoginItemStatus::enabled;
  LoginItemStatus after_unregister = LoginItemStatus::notRegistered;
  std::optional<Failure> register_failure;
  std::optional<Failure> unregister_failure;
  std::vector<std::string> log;  // "register", "unregister"

  LoginItemStatus status() override { return current; }
  Done register_item() override;
  Done unregister_item() override;
};

}  // namespace platform_services::fake
