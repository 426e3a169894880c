// The vault check: the independent vector, what holds and what does not, and the build labels.
#include <gtest/gtest.h>

#include "cloud/envelope.hpp"
#include "cloud/vault_check.hpp"
#include "quill_nest/build_constants.hpp"
#include "vectors.hpp"

namespace cloud {
namespace {

using test::vectors;

// Labels from the vectors file rather than the build, so the expected envelope does not depend on
// build constants. The strings are function statics, read on the first call and alive until the
// process exits.
VaultLabels test_labels() {
  static const std::string text = vectors()["labels"]["vaultText"];
  static const std::string purpose = vectors()["labels"]["vaultPurpose"];
  return {text, purpose};
}

TEST(VaultCheckTest, SealsTheVectorAndHoldsForItsKey) {
  const auto& v = vectors()["vaultCheck"];
  const std::string key = v["key"], environment = v["environment"], owner = v["owner"];
  // The random source replays the vector's nonce, which makes the envelope reproducible and lets
  // the next check compare it byte for byte.
  auto sealed = seal_vault_check(test_labels(), key, environment, owner,
                                 test::fixed_random(test::from_hex(v["nonceHex"].get<std::string>())));
  ASSERT_TRUE(sealed.ok()) << sealed.message();
  EXPECT_EQ(*sealed, v["envelope"].get<std::string>());
  auto holds = vault_check_holds(test_labels(), key, *sealed, environment, owner);
  ASSERT_TRUE(holds.ok()) << holds.message();
  EXPECT_TRUE(*holds);
}

TEST(VaultCheckTest, AnotherTextDoesNotHoldAndAnotherKeyOrOwnerIsOpensError) {
  const auto& v = vectors()["vaultCheck"];
  const std::string key = v["key"], environment = v["environment"], owner = v["owner"];
  const VaultLabels labels = test_labels();
  // Sealed under the same key and the same aad_text, so the envelope opens and only its text
  // differs. That is a successful result holding false, unlike the wrong key or owner below, which
  // give an error.
  auto other_text =
      seal(key, test::bytes_of("not the vault text at all"), aad_text(environment, owner, labels.purpose));
  ASSERT_TRUE(other_text.ok());
  auto holds = vault_check_holds(labels, key, *other_text, environment, owner);
  ASSERT_TRUE(holds.ok()) << holds.message();
  EXPECT_FALSE(*holds);

  EXPECT_EQ(vault_check_holds(labels, vectors()["recoveryKey"]["other"].get<std::string>(),
                              v["envelope"].get<std::string>(), environment, owner)
                .message(),
            "恢复密钥不匹配或内容已损坏");
  // The key is right here; the owner alone differs from the one the vector was sealed for, and the
  // sentence is the same as for a wrong key.
  EXPECT_EQ(vault_check_holds(labels, key, v["envelope"].get<std::string>(), environment, "owner-other").message(),
            "恢复密钥不匹配或内容已损坏");
}

TEST(VaultCheckTest, PublicFormsUseTheBuildTextAndPurpose) {
  const std::string key = vectors()["recoveryKey"]["text"];
  const VaultLabels build{quill_nest::build::kVaultText, quill_nest::build::kVaultPurpose};
  // Both calls draw identical bytes, every one 7, so the envelopes can only match if the form
  // without labels uses the same text and purpose as the explicit build labels.
  auto sealed = seal_vault_check(key, "env:v1", "owner", test::fixed_random({7}));
  auto explicit_form = seal_vault_check(build, key, "env:v1", "owner", test::fixed_random({7}));
  ASSERT_TRUE(sealed.ok() && explicit_form.ok());
  EXPECT_EQ(*sealed, *explicit_form);
  auto holds = vault_check_holds(key, *sealed, "env:v1", "owner");
  ASSERT_TRUE(holds.ok()) << holds.message();
  EXPECT_TRUE(*holds);
  // Under the test purpose word the build's check does not open at all.
  EXPECT_FALSE(vault_check_holds(test_labels(), key, *sealed, "env:v1", "owner").ok());
}

}  // namespace
}  // namespace cloud
