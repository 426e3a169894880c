// The history database's schema script and how it is applied on every open.
#pragma once

#include <cstdint>
#include <string>

#include "clipboard_store/sqlite.hpp"

namespace clipboard_store {

using clipboard_core::Result;
using clipboard_core::Status;

// Texts longer than this (bytes) are indexed without trigram positions: those of a copied
// megabyte cost several times its size to write and held the store for a fifth of a second,
// while a search tests the few such texts it proposes in a few milliseconds.
inline constexpr std::int64_t kLongTextBytes = 128 * 1024;

// The whole script as one batch, "BEGIN;" … "COMMIT;".
std::string schema_script();

// Runs the script; when it creates a search index over existing rows, it fills that index
// inside the same transaction, and it empties the indexes of tables that searches only scan.
Status apply_schema(sql::Connection& db);

}  // namespace clipboard_store
