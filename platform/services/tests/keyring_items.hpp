// Keychain items as the desktop runs look at them, written with libsecret directly (the item
// layout spelled out independently of the code under test).
#pragma once

#include <optional>
#include <string>

namespace platform_services::desktop_support {

// The stored value of the account's item in hex; none when there is no item.
std::optional<std::string> stored_key_hex(const std::string& account);
// Stores `bytes` (binary, NULs allowed) as the account's item; false when the store failed.
bool store_raw_item(const std::string& account, const std::string& bytes, std::string* error = nullptr);
void remove_item(const std::string& account);

}  // namespace platform_services::desktop_support
