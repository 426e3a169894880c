// Shared pieces of the core's tests: a temporary directory, a store opened on it with a fixed
// key, and an AppState around that store.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "clipboard_core/clock.hpp"
#include "clipboard_store/store.hpp"
#include "platform_services/secret.hpp"
#include "quill_nest_app/app_state.hpp"

namespace core_test {

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

platform_services::Key32 test_key(std::uint8_t seed = 7);

// The store "history.sqlite3" in `dir`, opened with test_key().
clipboard_store::Store open_store(const std::filesystem::path& dir, const clipboard_core::Clock& clock);

// An AppState over a store in `dir`, device name "测试电脑".
std::shared_ptr<quill_nest_app::AppState> make_state(const std::filesystem::path& dir,
                                                     const clipboard_core::Clock& clock);

}  // namespace core_test
