/*
 * Fetches a 32-byte key by account name through one shared loader. The two public functions differ
 * in the account, in what counts as existing data and in the sentence a failure code is turned
 * into.
 */
#include "platform/keychain.hpp"

#include "platform_services/client_rules.hpp"
#include "qn_platform/qn_mac.h"

namespace platform {
namespace {

namespace rules = platform_services::client_rules;

// The loader writes the buffer only on success; on failure it is released (and wiped) unused.
clipboard_core::Result<Key32> load(const std::string& account, bool data_exists,
                                   std::string (*sentence)(std::int32_t)) {
  Key32 key;
  const std::int32_t code = qn_mac_load_key(account.c_str(), data_exists ? 1 : 0, key.mutable_bytes().data());
  if (code != 0) return clipboard_core::fail(sentence(code));
  return key;
}

}  // namespace

clipboard_core::Result<Key32> load_database_key(const std::filesystem::path& data_dir) {
  auto account = rules::database_account(data_dir.string());
  if (!account) return account.error();
  // Existence is checked on each call, so a database created since the last one already keeps the
  // loader from making a new key.
  return load(*account, rules::database_exists(data_dir.string()), &rules::database_key_sentence);
}

clipboard_core::Result<Key32> sync_wrapping_key(bool session_exists) {
  return load(std::string(rules::kSyncWrappingAccount), session_exists, &rules::wrapping_key_sentence);
}

}  // namespace platform
