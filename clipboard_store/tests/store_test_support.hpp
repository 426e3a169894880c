// Shared fixture for the store tests: a real SQLCipher file in a fresh temporary directory, a
// manual clock, and a second raw connection for looking at what the store wrote.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clipboard_core/clock.hpp"
#include "clipboard_core/records.hpp"
#include "clipboard_store/sqlite.hpp"
#include "clipboard_store/store.hpp"

namespace clipboard_store::testing {

using Key = std::array<std::uint8_t, 32>;

// A key with every byte distinct, so a wrong hex encoding cannot go unnoticed.
Key test_key(std::uint8_t seed = 0x10);

// The 67-character raw-key literal of a key, as another program would write it.
std::string key_literal(const Key& key);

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

// A connection of its own to an encrypted file, keyed with `key_text` through sqlite3_key_v2
// (a raw-key literal or a passphrase).
sql::Connection open_raw(const std::filesystem::path& file, const std::string& key_text);

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& file);

// Reads one integer or text from a query of the store's connection; fails the test on error.
std::int64_t scalar(sql::Connection& db, const std::string& query);
std::optional<std::string> text_scalar(sql::Connection& db, const std::string& query);
std::int64_t count_rows(sql::Connection& db, const std::string& table);
void exec(sql::Connection& db, const std::string& batch);

constexpr std::int64_t kStart = 1'700'000'000'000;  // the manual clock's start
constexpr std::int64_t kDay = 86'400'000;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Opens (or reopens) the store at the fixture's file; fails the test on error.
  Store& open_store();
  Result<Store> try_open(const Key& key);

  // A text item built at the clock's current time.
  clipboard_core::ClipboardItem text_item(const std::string& text) const;
  // Captures a text item built now and answers its id; a failed capture fails the test.
  std::string add(const std::string& text);
  // An image item with a small fake PNG; `seed` makes the fingerprint unique.
  clipboard_core::ClipboardItem image_item(int seed) const;

  // Sync on for `owner`: "active_owner" and the scope's "metadata-ready:" marker.
  void enable_sync(const std::string& owner = "scope-a");

  std::int64_t count(const std::string& table) { return count_rows(store().connection(), table); }
  Store& store() { return *store_; }
  sql::Connection& db() { return store_->connection(); }

  TempDir dir_;
  std::filesystem::path file_;
  Key key_ = test_key();
  clipboard_core::ManualClock clock_{kStart};
  std::optional<Store> store_;
};

}  // namespace clipboard_store::testing
