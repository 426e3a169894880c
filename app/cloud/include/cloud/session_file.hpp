// The encrypted session file "cloud-session.keychain": the magic "QNMACS01", a 12-byte nonce,
// then the AES-256-GCM ciphertext and tag of the compact Secrets JSON, under a 32-byte wrapping
// key kept in the keyring and the build's session AAD label. It is replaced whole by a rename,
// never patched, and created readable by its owner only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "clipboard_core/result.hpp"
#include "cloud/random_source.hpp"
#include "cloud/secrets.hpp"
#include "cloud/wiping.hpp"

namespace cloud {

inline constexpr std::string_view kSessionFileName = "cloud-session.keychain";
inline constexpr std::string_view kSessionMagic = "QNMACS01";
// The reader refuses a larger file unread.
inline constexpr std::uintmax_t kMaxSessionFile = 1 << 20;

// Gives the wrapping key; `session_exists` tells it whether a session is being read (a missing
// key is then an error) or written (a missing key may be made). In the program:
// platform::sync_wrapping_key.
using SessionKeySource = std::function<clipboard_core::Result<Key32>(bool session_exists)>;

// The session in `path`. The key is asked for only once the file's length and magic hold; on
// no error is the file changed.
clipboard_core::Result<Secrets> read_session_file(const std::filesystem::path& path,
                                                  const SessionKeySource& key_source);
clipboard_core::Result<Secrets> read_session_file(const std::filesystem::path& path, const SessionKeySource& key_source,
                                                  std::string_view aad_label);

// Writes `secrets` to a sibling "….tmp" file (mode 0600, never a leftover one), flushes it,
// renames it over `path` and flushes the directory. A failed save leaves the previous file.
clipboard_core::Status write_session_file(const std::filesystem::path& path, const Secrets& secrets,
                                          const SessionKeySource& key_source);
clipboard_core::Status write_session_file(const std::filesystem::path& path, const Secrets& secrets,
                                          const SessionKeySource& key_source, std::string_view aad_label,
                                          const RandomSource& random);

// The file's bytes as they stand (none when there is no file), to be put back whole by
// restore_session_bytes after a change that must be undone: a second save would differ in its
// nonce.
clipboard_core::Result<std::optional<std::vector<std::uint8_t>>> read_session_bytes(const std::filesystem::path& path);
// Replaces the file with `bytes` as a save does (none: removes the file).
clipboard_core::Status restore_session_bytes(const std::filesystem::path& path,
                                             const std::optional<std::vector<std::uint8_t>>& bytes);

}  // namespace cloud
