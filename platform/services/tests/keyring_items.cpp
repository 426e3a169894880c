/*
 * Reads, writes and removes keyring items through libsecret's synchronous password calls. The
 * three operations share one schema and the same service and account attributes, so an item stored
 * by one is found by the others. Errors are freed here, and only the store operation can hand
 * their text to the caller.
 */
#include "keyring_items.hpp"

#include <libsecret/secret.h>

namespace platform_services::desktop_support {
namespace {

constexpr const char* kService = "com.quillnest.desktop.database";

// Built once and kept for the life of the process. Zeroing the structure first leaves an empty
// attribute after the two named ones, which ends the list for libsecret.
const SecretSchema* test_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kService;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

}  // namespace

std::optional<std::string> stored_key_hex(const std::string& account) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(test_schema(), nullptr, &error, "service", kService,
                                                          "account", account.c_str(), nullptr);
  g_clear_error(&error);
  // A failed lookup looks the same as a missing item here.
  if (value == nullptr) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Runs by length because the value may contain NULs. The unsigned cast matters where char is
  // signed: 0xFF would shift to -1 and index before the table.
  for (gsize i = 0; i < length; ++i) {
    hex += kDigits[static_cast<unsigned char>(bytes[i]) >> 4];
    hex += kDigits[static_cast<unsigned char>(bytes[i]) & 15];
  }
  secret_value_unref(value);
  return hex;
}

bool store_raw_item(const std::string& account, const std::string& bytes, std::string* message) {
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  GError* error = nullptr;
  const bool stored =
      secret_password_store_binary_sync(test_schema(), SECRET_COLLECTION_DEFAULT, "test", value, nullptr, &error,
                                        "service", kService, "account", account.c_str(), nullptr);
  // The text belongs to `error`, so it must be copied before `g_clear_error` frees it.
  if (!stored && message != nullptr) *message = error != nullptr ? error->message : "store failed";
  g_clear_error(&error);
  secret_value_unref(value);
  return stored;
}

// Neither a missing item nor a failure is reported, so tests can call this before an item exists.
void remove_item(const std::string& account) {
  GError* error = nullptr;
  secret_password_clear_sync(test_schema(), nullptr, &error, "service", kService, "account", account.c_str(), nullptr);
  g_clear_error(&error);
}

}  // namespace platform_services::desktop_support
