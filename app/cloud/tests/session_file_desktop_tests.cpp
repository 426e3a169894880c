// The session file under the desktop session's real Secret Service, with the wrapping key the
// program uses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cloud/session_file.hpp"
#include "desktop_support.hpp"
#include "keyring_items.hpp"
#include "platform/keychain.hpp"
#include "platform_services/client_rules.hpp"

namespace cloud {
namespace {

namespace support = platform_services::desktop_support;
using platform_services::client_rules::kSyncWrappingAccount;

// A file that cannot be opened yields an empty vector instead of an error.
std::vector<char> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs one file through the key's whole life: the first write creates the key, a read with it
// returns equal secrets, and after its removal a read must fail without making a new key or
// changing the file.
TEST(SessionFileKeyring, WrittenWithTheWrappingKeyReadsBackUntilTheKeyIsGone) {
  support::TempDir data;
  const std::filesystem::path path = std::filesystem::path(data.path()) / std::string(kSessionFileName);
  // A key left by an earlier run would satisfy the stored-key check below even if the writer had
  // made none.
  support::remove_item(std::string(kSyncWrappingAccount));

  const Secrets secrets{"qn.session_token=abc",
                        "owner-1",
                        "user@example.com",
                        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
                        true,
                        "3f0c7a2e-1b4d-4e5f-8a6b-7c8d9e0f1a2b",
                        "env:v1",
                        std::nullopt};
  const auto written = write_session_file(path, secrets, &platform::sync_wrapping_key);
  ASSERT_TRUE(written.ok()) << written.message();
  EXPECT_TRUE(support::stored_key_hex(std::string(kSyncWrappingAccount))) << "the writer made the key";
  auto read = read_session_file(path, &platform::sync_wrapping_key);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, secrets);

  // Taken while the key still exists, so the last comparison covers the failed read.
  const auto before = read_bytes(path);
  support::remove_item(std::string(kSyncWrappingAccount));
  EXPECT_EQ(read_session_file(path, &platform::sync_wrapping_key).message(),
            "无法读取云端会话的系统密钥环密钥（状态 1），未覆盖原会话");
  // A fresh key could not decrypt the existing file, so the reader has to report the missing one.
  EXPECT_FALSE(support::stored_key_hex(std::string(kSyncWrappingAccount))) << "a reader never makes a key";
  EXPECT_EQ(read_bytes(path), before);
}

}  // namespace
}  // namespace cloud
