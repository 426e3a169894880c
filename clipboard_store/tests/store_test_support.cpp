/*
 * Gives the store tests a temporary directory, repeatable keys and items, and direct SQL access to
 * the database. SetUp only picks the file path; open_store then opens the store that add and
 * enable_sync work on, so it has to run before them. Items take their times from the fixture's
 * clock. Helpers that return a value record a failure and go on, or throw when there is nothing to
 * return.
 */
#include "store_test_support.hpp"

#include <sqlite3.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

namespace clipboard_store::testing {

// Byte i is seed + 7 * i modulo 256, so seed 1 starts 1, 8, 15, and different seeds differ in
// every byte.
Key test_key(std::uint8_t seed) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return key;
}

std::string key_literal(const Key& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "x'";
  for (std::uint8_t byte : key) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text + "'";
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qn-store-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs a mutable buffer.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code does not throw on a failed removal, which matters in a
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

sql::Connection open_raw(const std::filesystem::path& file, const std::string& key_text) {
  // Without the create flag, a missing file is an error and not a new empty database.
  auto db = sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(db.ok()) << (db ? "" : db.message());
  sql::Connection connection = std::move(db.value());
  EXPECT_EQ(sqlite3_key_v2(connection.handle(), "main", key_text.data(), static_cast<int>(key_text.size())), SQLITE_OK);
  return connection;
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::int64_t scalar(sql::Connection& db, const std::string& query) {
  auto row = db.query_row(query);
  EXPECT_TRUE(row.ok()) << query << ": " << (row ? "" : row.message());
  if (!row) return -1;
  auto value = row->int64(0);
  EXPECT_TRUE(value.ok()) << query;
  return value ? *value : -1;
}

std::optional<std::string> text_scalar(sql::Connection& db, const std::string& query) {
  auto row = db.query_row(query);
  // A failed query, a missing row and a NULL value all come back as none.
  if (!row) return std::nullopt;
  auto value = row->optional_text(0);
  EXPECT_TRUE(value.ok()) << query;
  return value ? *value : std::nullopt;
}

std::int64_t count_rows(sql::Connection& db, const std::string& table) {
  return scalar(db, "SELECT count(*) FROM " + table);
}

void exec(sql::Connection& db, const std::string& batch) {
  auto status = db.exec_batch(batch);
  // ASSERT leaves only this helper; the calling test runs on after a failed batch.
  ASSERT_TRUE(status.ok()) << batch << ": " << status.message();
}

void StoreTest::SetUp() { file_ = dir_.path() / "history.sqlite3"; }

Result<Store> StoreTest::try_open(const Key& key) { return Store::open(file_.string(), key, clock_); }

Store& StoreTest::open_store() {
  // Closes the previous store before the same file is opened again; references to it end here.
  store_.reset();
  auto opened = try_open(key_);
  EXPECT_TRUE(opened.ok()) << (opened ? "" : opened.message());
  if (!opened) throw std::runtime_error("store did not open");
  store_.emplace(std::move(opened.value()));
  return *store_;
}

clipboard_core::ClipboardItem StoreTest::text_item(const std::string& text) const {
  return clipboard_core::ClipboardItem::from_text(text, "Editor", "org.example.editor", "desk", clock_);
}

std::string StoreTest::add(const std::string& text) {
  const auto item = text_item(text);
  EXPECT_TRUE(store().capture(item).ok());
  return item.id;
}

clipboard_core::ClipboardItem StoreTest::image_item(int seed) const {
  clipboard_core::ImagePayload payload;
  payload.png = {0x89, 'P', 'N', 'G', static_cast<std::uint8_t>(seed)};
  payload.thumbnail = {0x89, 'T', static_cast<std::uint8_t>(seed)};
  payload.byte_length = payload.png.size();
  payload.width = 640;
  payload.height = 480;
  std::string fingerprint(64, '0');
  const std::string digits = std::to_string(seed);
  // Right-aligns the decimal seed in 64 characters: seed 12 gives 62 zeros and then 12, so each
  // seed has its own fingerprint.
  fingerprint.replace(64 - digits.size(), digits.size(), digits);
  payload.fingerprint = fingerprint;
  return clipboard_core::ClipboardItem::from_image(std::move(payload), "Viewer", "org.example.viewer", "desk", clock_);
}

void StoreTest::enable_sync(const std::string& owner) {
  ASSERT_TRUE(store().set_sync_value("active_owner", owner).ok());
  ASSERT_TRUE(store().set_sync_value("metadata-ready:" + owner, "1").ok());
}

}  // namespace clipboard_store::testing
