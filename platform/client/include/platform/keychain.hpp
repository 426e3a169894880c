// The two 32-byte keys kept in the user's keyring: the history database's (one per data
// directory) and the cloud session file's wrapping key. Neither is cached: every call asks the
// keyring again. A key comes back in a buffer that is zero-filled when it is released.
#pragma once

#include <filesystem>

#include "clipboard_core/result.hpp"
#include "platform_services/secret.hpp"

namespace platform {

using Key32 = platform_services::Key32;

// The key of `data_dir` (which must exist), created on first use unless "history.sqlite3" is
// there already; the error is the sentence the user reads, or the system's text when the
// directory cannot be resolved.
clipboard_core::Result<Key32> load_database_key(const std::filesystem::path& data_dir);

// The session file's wrapping key; created only when `session_exists` is false (the caller is
// about to write a session). Every failure reads "无法读取云端会话的系统密钥环密钥（状态 n）…".
clipboard_core::Result<Key32> sync_wrapping_key(bool session_exists);

}  // namespace platform
