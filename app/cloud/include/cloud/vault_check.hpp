// The vault check proves that a recovery key belongs to the account: a fixed text sealed with
// the key under the AAD environment ":" owner ":" purpose word. Text and purpose word are build
// constants; the forms taking them explicitly serve the tests and vectors.
#pragma once

#include <string>
#include <string_view>

#include "clipboard_core/result.hpp"
#include "cloud/random_source.hpp"

namespace cloud {

struct VaultLabels {
  std::string_view text;     // the sealed text (24 ASCII characters in a build)
  std::string_view purpose;  // the AAD's purpose word (11)
};

// The build's text and purpose word.
VaultLabels build_vault_labels();

clipboard_core::Result<std::string> seal_vault_check(std::string_view key_text, std::string_view environment,
                                                     std::string_view owner,
                                                     const RandomSource& random = system_random);
clipboard_core::Result<std::string> seal_vault_check(const VaultLabels& labels, std::string_view key_text,
                                                     std::string_view environment, std::string_view owner,
                                                     const RandomSource& random = system_random);

// open's error, or whether the check opened to exactly the vault text; callers word a false
// their own way.
clipboard_core::Result<bool> vault_check_holds(std::string_view key_text, std::string_view envelope_text,
                                               std::string_view environment, std::string_view owner);
clipboard_core::Result<bool> vault_check_holds(const VaultLabels& labels, std::string_view key_text,
                                               std::string_view envelope_text, std::string_view environment,
                                               std::string_view owner);

}  // namespace cloud
