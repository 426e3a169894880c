// Switches or reads the login item through the platform library, as the program running from
// wherever this executable was copied to:
//   platform_client_autostart_probe on|off|get
// Prints "ok", "true" or "false", or "error <sentence>".
#include <cstdio>
#include <string>

#include "platform/host.hpp"

int main(int argc, char** argv) {
  const std::string op = argc == 2 ? argv[1] : "";
  if (op == "get") {
    auto enabled = platform::get_autostart();
    if (!enabled) return std::printf("error %s\n", enabled.message().c_str()) < 0;
    return std::printf("%s\n", *enabled ? "true" : "false") < 0;
  }
  if (op == "on" || op == "off") {
    auto done = platform::set_autostart(op == "on");
    if (!done) return std::printf("error %s\n", done.message().c_str()) < 0;
    return std::printf("ok\n") < 0;
  }
  std::fprintf(stderr, "usage: %s on|off|get\n", argv[0]);
  return 2;
}
