// Finding or creating the 32-byte keys kept in the user's keychain.
//
// A key is created only when nothing can depend on it yet: when the caller says sealed data
// exists and the keychain has no item, the load fails instead of making a replacement that
// could never open that data. Creation is serialised across processes, and the value read back
// after creating is the one answered, so two racing first starts end with one key.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "platform_services/secret.hpp"

namespace platform_services {

inline constexpr const char* kKeychainService = "com.quillnest.desktop.database";

// Keychain status numbers, as the back end shows them.
inline constexpr std::int32_t kStatusSuccess = 0;
inline constexpr std::int32_t kStatusNoService = -25291;     // no Secret Service on the session bus
inline constexpr std::int32_t kStatusFailed = -25293;        // any other keychain error
inline constexpr std::int32_t kStatusDuplicate = -25299;     // created, yet not found afterwards
inline constexpr std::int32_t kStatusItemNotFound = -25300;  // no item under the account
inline constexpr std::int32_t kStatusLocked = -25308;        // a locked collection or item

// Codes of the key loader entry point besides the statuses.
inline constexpr std::int32_t kLoadKeyMissingForExistingData = 1;
inline constexpr std::int32_t kLoadKeyInvalid = 2;

struct KeychainError {
  enum class Kind { status, invalidKey, missingKeyForExistingDatabase, invalidAccount };
  Kind kind = Kind::status;
  std::int32_t status = 0;  // for Kind::status

  bool operator==(const KeychainError&) const = default;
};

// The entry point's code for an error: 1, 2, or the status itself.
std::int32_t load_key_code(const KeychainError& error);

// What one keychain lookup found: status 0 with the stored value, kStatusItemNotFound, or
// another status.
struct KeychainRead {
  std::int32_t status = kStatusItemNotFound;
  SecretBytes value;
};

// The system's keychain, reduced to what the key loader needs. Calls may block (bounded by
// the implementation) and run on the caller's thread.
class KeyStore {
 public:
  // Held while one caller finds or creates; released when destroyed.
  class CreationLock {
   public:
    virtual ~CreationLock() = default;
  };

  virtual ~KeyStore() = default;
  virtual KeychainRead find(const std::string& account) = 0;
  // Stores a new item; answers 0 or a status. A store must never ask the user for anything
  // while a locked item may hide under the account: such a store answers kStatusLocked.
  virtual std::int32_t add(const std::string& account, std::span<const std::uint8_t> value) = 0;
  // Fills `out` from the system's random source; 0 or a status.
  virtual std::int32_t random(std::span<std::uint8_t> out) = 0;
  // Excludes other creators of keys, in this and other processes; `status` is set on failure.
  virtual std::unique_ptr<CreationLock> lock_creation(std::int32_t& status) = 0;
};

using KeyOutcome = std::variant<Key32, KeychainError>;

// The stored key of `account`, or a new one when none exists and `database_exists` is false.
KeyOutcome load_database_key(KeyStore& store, const std::string& account, bool database_exists);

// The key loader entry point's behaviour: copies the key into the 32 bytes at `out` and
// answers 0, or answers the code of the error and leaves `out` untouched. A null or ill-formed
// account, or a null `out`, answers 2.
std::int32_t load_key_into(KeyStore& store, const char* account, std::int32_t database_exists, std::uint8_t* out);

}  // namespace platform_services
