/*
 * Seals a known text under a key, and later tells whether a key opens that envelope to the same
 * text. The overloads without labels take them from the build constants and pass them to the ones
 * that do the work. Environment, owner and purpose must be the same for sealing and checking, as
 * both bind them to the envelope.
 */
#include "cloud/vault_check.hpp"

#include <algorithm>
#include <span>

#include "cloud/envelope.hpp"
#include "quill_nest/build_constants.hpp"

namespace cloud {

VaultLabels build_vault_labels() { return {quill_nest::build::kVaultText, quill_nest::build::kVaultPurpose}; }

clipboard_core::Result<std::string> seal_vault_check(std::string_view key_text, std::string_view environment,
                                                     std::string_view owner, const RandomSource& random) {
  return seal_vault_check(build_vault_labels(), key_text, environment, owner, random);
}

clipboard_core::Result<std::string> seal_vault_check(const VaultLabels& labels, std::string_view key_text,
                                                     std::string_view environment, std::string_view owner,
                                                     const RandomSource& random) {
  const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(labels.text.data()),
                                           labels.text.size());
  return seal(key_text, text, aad_text(environment, owner, labels.purpose), random);
}

clipboard_core::Result<bool> vault_check_holds(std::string_view key_text, std::string_view envelope_text,
                                               std::string_view environment, std::string_view owner) {
  return vault_check_holds(build_vault_labels(), key_text, envelope_text, environment, owner);
}

clipboard_core::Result<bool> vault_check_holds(const VaultLabels& labels, std::string_view key_text,
                                               std::string_view envelope_text, std::string_view environment,
                                               std::string_view owner) {
  auto opened = open(key_text, envelope_text, aad_text(environment, owner, labels.purpose));
  // An envelope that does not open is an error, not false; false means that it opened to some
  // other text.
  if (!opened) return opened.error();
  // With both ends given, a difference in length also counts as unequal. The cast keeps bytes
  // above 0x7f equal where char is signed.
  return std::equal(opened->begin(), opened->end(), labels.text.begin(), labels.text.end(),
                    [](std::uint8_t byte, char c) { return byte == static_cast<std::uint8_t>(c); });
}

}  // namespace cloud
