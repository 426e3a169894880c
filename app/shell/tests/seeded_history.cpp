/*
 * Goes through four steps in a fixed order: make the data directory, load the database key kept
 * for it, open the store file inside it with that key, then capture the records one by one. Any
 * step that reports failure to the code ends it with false.
 */
#include "seeded_history.hpp"

#include <sys/stat.h>

#include <string>

#include "clipboard_core/records.hpp"
#include "clipboard_store/store.hpp"
#include "platform/host.hpp"
#include "platform/keychain.hpp"

namespace shell_desktop {

bool seed_history(const std::filesystem::path& data_home, int count) {
  const std::filesystem::path dir = data_home / "com.quillnest.desktop";
  std::error_code error;
  std::filesystem::create_directories(data_home, error);
  ::mkdir(dir.c_str(), 0700);
  auto key = platform::load_database_key(dir);
  if (!key) return false;
  auto store = clipboard_store::Store::open((dir / "history.sqlite3").string(), key->bytes());
  if (!store) return false;
  // Copied on this computer, as a user's own records are: every row shows the local marker.
  const std::string device = platform::device_name();
  for (int i = 0; i < count; ++i) {
    // The number keeps the texts distinct: a count of 3 gives records 0, 1 and 2.
    auto item = clipboard_core::ClipboardItem::from_text("seeded record " + std::to_string(i) + " with some text",
                                                         "Seed", "seed", device);
    // Records captured before a failure stay in the store.
    if (!store->capture(item)) return false;
  }
  return true;
}

}  // namespace shell_desktop
