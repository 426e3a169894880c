// The keychain on Linux: the Secret Service (through libsecret) with binary secrets in the
// default collection, schema "com.quillnest.desktop.database" with attributes service and
// account. Statuses: an absent item is -25300, a locked collection or item -25308, no Secret
// Service on the session bus -25291, any other error -25293.
#pragma once

#include <chrono>
#include <string>

#include "platform_services/keychain.hpp"

namespace platform_services::linux_os {

class SecretServiceStore : public KeyStore {
 public:
  struct Options {
    // Every call (and the wait for the creation lock) gives up after this long, so a prompt
    // that nobody answers cannot hang start-up.
    std::chrono::milliseconds timeout{30'000};
    // The lock file that serialises key creation; empty: in the user's runtime directory.
    std::string lock_path;
  };

  SecretServiceStore();
  explicit SecretServiceStore(Options options);

  KeychainRead find(const std::string& account) override;
  std::int32_t add(const std::string& account, std::span<const std::uint8_t> value) override;
  std::int32_t random(std::span<std::uint8_t> out) override;
  std::unique_ptr<CreationLock> lock_creation(std::int32_t& status) override;

  // The lock file in the user's runtime directory.
  static std::string default_lock_path();

 private:
  Options options_;
};

}  // namespace platform_services::linux_os
