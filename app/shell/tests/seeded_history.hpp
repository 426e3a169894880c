// A history written straight into the program's encrypted store before the program starts:
// `count` short text records copied on this computer, in the data directory under `data_home` (XDG_DATA_HOME), keyed
// with the keyring's database key as the program reads it.
#pragma once

#include <filesystem>

namespace shell_desktop {

bool seed_history(const std::filesystem::path& data_home, int count);

}  // namespace shell_desktop
