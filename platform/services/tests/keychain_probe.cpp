// Loads a key in a process of its own, against whatever session bus its environment names:
//   services_keychain_probe <account> <database-exists 0|1>
// Prints the status code and, on success, the key in hex.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "clipboard_core/hex.hpp"
#include "platform_services/keychain.hpp"
#include "secret_service_store.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <account> <database-exists>\n", argv[0]);
    return 2;
  }
  platform_services::linux_os::SecretServiceStore store;
  std::uint8_t key[32] = {};
  const std::int32_t code = platform_services::load_key_into(store, argv[1], std::atoi(argv[2]), key);
  const std::string hex = code == 0 ? clipboard_core::to_hex(key) : "-";
  std::printf("%d %s\n", code, hex.c_str());
  return 0;
}
