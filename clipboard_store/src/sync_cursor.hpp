// Feed cursors: decimal texts of signed 64-bit numbers, kept in sync_state and only ever
// raised by a numeric maximum (only Store::set_sync_value can lower one).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "clipboard_core/result.hpp"
#include "clipboard_store/sqlite.hpp"

namespace clipboard_store {

// The refusal of a cursor text that is not a signed 64-bit decimal. It does not repeat the
// text: cursors come from the service.
inline constexpr std::string_view kInvalidCursor = "The sync cursor is not a valid number";

// A signed 64-bit decimal with at most one leading sign and digits only; anything else
// (empty, a lone sign, other characters, out of range) gives none.
std::optional<std::int64_t> parse_cursor(std::string_view text);

// The same, refusing with kInvalidCursor.
clipboard_core::Result<std::int64_t> checked_cursor(std::string_view text);

// Raises the value under `key` to the numeric maximum of the stored and the given text, both
// read by SQLite's CAST to INTEGER (a stored text that is no number counts as 0); a missing
// key takes `cursor` as given. The text is not checked here.
clipboard_core::Status raise_cursor(sql::Connection& db, std::string_view key, std::string_view cursor);

}  // namespace clipboard_store
