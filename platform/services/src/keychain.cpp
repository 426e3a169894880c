/*
 * Finds the database key in a key store, or creates it once. load_database_key looks up the key,
 * takes the creation lock, looks again, and only then generates and stores a new one. Errors
 * travel as KeychainError until load_key_into turns them into plain status codes for callers that
 * pass raw pointers.
 */
#include "platform_services/keychain.hpp"

#include <cstring>
#include <optional>

#include "clipboard_core/utf8.hpp"

namespace platform_services {
namespace {

using Kind = KeychainError::Kind;

KeychainError status_error(std::int32_t status) { return KeychainError{Kind::status, status}; }

// One lookup: the key, absence (neither found nor an error), or the error.
struct Lookup {
  bool found = false;
  Key32 key;
  std::optional<KeychainError> error;
};

Lookup read_key(KeyStore& store, const std::string& account) {
  Lookup out;
  KeychainRead read = store.find(account);
  if (read.status == kStatusItemNotFound) return out;
  if (read.status != kStatusSuccess) {
    out.error = status_error(read.status);
    return out;
  }
  // The size is checked before the copy below, which would otherwise read past a shorter value.
  if (read.value.size() != Key32::kSize) {
    out.error = KeychainError{Kind::invalidKey, 0};
    return out;
  }
  std::memcpy(out.key.mutable_bytes().data(), read.value.bytes().data(), Key32::kSize);
  out.found = true;
  return out;
}

}  // namespace

std::int32_t load_key_code(const KeychainError& error) {
  switch (error.kind) {
    case Kind::status: return error.status;
    case Kind::missingKeyForExistingDatabase: return kLoadKeyMissingForExistingData;
    case Kind::invalidKey:
    case Kind::invalidAccount: return kLoadKeyInvalid;
  }
  // Reached only if kind holds a value outside the enumeration; such an error is reported as
  // invalid.
  return kLoadKeyInvalid;
}

KeyOutcome load_database_key(KeyStore& store, const std::string& account, bool database_exists) {
  if (account.empty()) return KeychainError{Kind::invalidAccount, 0};

  Lookup first = read_key(store, account);
  if (first.error) return *first.error;
  if (first.found) return first.key;
  // Refuses before any key is made: a new key could not open the existing database and would hide
  // the loss of the old one.
  if (database_exists) return KeychainError{Kind::missingKeyForExistingDatabase, 0};

  // The keychain replaces an item stored under the same attributes, so creation must be
  // exclusive, and whoever comes second must find the first creator's key.
  std::int32_t lock_status = kStatusSuccess;
  // The lock object lives until the function returns, so it covers the second lookup, the creation
  // and the final read.
  std::unique_ptr<KeyStore::CreationLock> lock = store.lock_creation(lock_status);
  // Without a lock, a success status is replaced by a failure code, so the error never carries the
  // success value.
  if (!lock) return status_error(lock_status == kStatusSuccess ? kStatusFailed : lock_status);

  // Another process may have stored its key between the first lookup and the lock; that key must
  // be used, not replaced.
  Lookup again = read_key(store, account);
  if (again.error) return *again.error;
  if (again.found) return again.key;

  Key32 fresh;
  if (std::int32_t status = store.random(fresh.mutable_bytes()); status != kStatusSuccess) return status_error(status);
  if (std::int32_t status = store.add(account, fresh.bytes()); status != kStatusSuccess) return status_error(status);

  // The key is read back, and the stored copy is returned rather than the generated one, so the
  // caller gets what later starts will find.
  Lookup stored = read_key(store, account);
  if (stored.error) return *stored.error;
  if (!stored.found) return status_error(kStatusDuplicate);
  return stored.key;
}

// out needs room for Key32::kSize bytes and is written only on success. An empty account passes
// the UTF-8 check here but is refused by load_database_key.
std::int32_t load_key_into(KeyStore& store, const char* account, std::int32_t database_exists, std::uint8_t* out) {
  if (account == nullptr || out == nullptr) return kLoadKeyInvalid;
  std::string name(account);
  if (!clipboard_core::is_valid_utf8(name)) return kLoadKeyInvalid;
  KeyOutcome outcome = load_database_key(store, name, database_exists != 0);
  if (const auto* error = std::get_if<KeychainError>(&outcome)) return load_key_code(*error);
  const Key32& key = std::get<Key32>(outcome);
  std::memcpy(out, key.bytes().data(), Key32::kSize);
  return kStatusSuccess;
}

}  // namespace platform_services
