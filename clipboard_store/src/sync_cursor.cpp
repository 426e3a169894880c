/*
 * Parses sync cursors, signed 64-bit decimals held as text, and stores them without lowering an
 * existing value. checked_cursor turns a failed parse into an error; raise_cursor does not parse
 * its argument, it leaves the conversion to SQL.
 */
#include "sync_cursor.hpp"

#include <charconv>
#include <string>

namespace clipboard_store {

std::optional<std::int64_t> parse_cursor(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Also refuses a second sign: "+-5" would otherwise reach from_chars as "-5".
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars reads a leading '-' itself, but not '+'.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Overflow ends here too: 9223372036854775808 gives an error, not a clamped value.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

clipboard_core::Result<std::int64_t> checked_cursor(std::string_view text) {
  auto value = parse_cursor(text);
  if (!value) return clipboard_core::fail(std::string(kInvalidCursor));
  return *value;
}

clipboard_core::Status raise_cursor(sql::Connection& db, std::string_view key, std::string_view cursor) {
  // Compared as integers, because as text "9" would beat "10".
  auto raised = db.execute(
      "INSERT INTO sync_state(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
      "value=CAST(MAX(CAST(sync_state.value AS INTEGER),CAST(excluded.value AS INTEGER)) AS TEXT)",
      key, cursor);
  if (!raised) return raised.error();
  return {};
}

}  // namespace clipboard_store
