// A 32-byte binary secret survives the session keyring unchanged, NUL bytes included.
#include <libsecret/secret.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

// Stores 32 random bytes in the default collection through libsecret, looks them up again,
// compares them and clears the item. The store, lookup and clear calls share this schema and the
// same service and account values, which is how the later calls find the item. The schema is
// static, so the returned pointer stays valid for the whole run.
const SecretSchema* test_schema() {
  static const SecretSchema schema = {
      "com.quillnest.desktop.session-test",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

TEST(DesktopSession, BinarySecretRoundTripsThroughSecretService) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside scripts/desktop-session.sh";
  std::array<unsigned char, 32> secret{};
  ASSERT_EQ(RAND_bytes(secret.data(), static_cast<int>(secret.size())), 1);
  secret[7] = 0;  // a text API would cut the secret here

  // The explicit length keeps the zero at index 7 from ending the value.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                        static_cast<gssize>(secret.size()), "application/octet-stream");
  GError* error = nullptr;
  gboolean stored =
      secret_password_store_binary_sync(test_schema(), SECRET_COLLECTION_DEFAULT, "session test", value, nullptr,
                                        &error, "service", "quill-nest-test", "account", "round-trip", nullptr);
  secret_value_unref(value);
  ASSERT_TRUE(stored) << (error ? error->message : "");

  SecretValue* found = secret_password_lookup_binary_sync(test_schema(), nullptr, &error, "service", "quill-nest-test",
                                                          "account", "round-trip", nullptr);
  ASSERT_NE(found, nullptr) << (error ? error->message : "not found");
  gsize length = 0;
  // The bytes belong to `found`, so it is released only after the comparison.
  const gchar* bytes = secret_value_get(found, &length);
  // Checked first so memcmp stays within the buffer; a secret cut at its zero byte would give 7
  // here, not 32.
  ASSERT_EQ(length, secret.size());
  EXPECT_EQ(std::memcmp(bytes, secret.data(), secret.size()), 0);
  secret_value_unref(found);

  // Removes the item so that it does not stay in the keyring after the test.
  EXPECT_TRUE(secret_password_clear_sync(test_schema(), nullptr, &error, "service", "quill-nest-test", "account",
                                         "round-trip", nullptr));
}

}  // namespace
