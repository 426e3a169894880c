/*
 * Each helper builds on the one before it: a state wraps a store, and the store is opened with the
 * fixed test key, so a directory opened twice gives back what was saved the first time. A failing
 * step throws and so ends the test.
 */
#include "core_test_support.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace core_test {

TempDir::TempDir() {
  // mkdtemp writes the final name over the six X's in this buffer, so path_ is copied from it only
  // after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "qn-core-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

platform_services::Key32 test_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  // Seed 7 gives the bytes 7, 8 and so on up to 38; the cast wraps sums above 255.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return platform_services::Key32(bytes);
}

clipboard_store::Store open_store(const std::filesystem::path& dir, const clipboard_core::Clock& clock) {
  auto store = clipboard_store::Store::open((dir / "history.sqlite3").string(), test_key().bytes(), clock);
  if (!store) throw std::runtime_error("store: " + store.message());
  return std::move(*store);
}

std::shared_ptr<quill_nest_app::AppState> make_state(const std::filesystem::path& dir,
                                                     const clipboard_core::Clock& clock) {
  quill_nest_app::Inner inner(open_store(dir, clock), clipboard_core::Settings::defaults());
  return std::make_shared<quill_nest_app::AppState>(std::move(inner), "测试电脑");
}

}  // namespace core_test
