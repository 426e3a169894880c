// The history database's schema script and how it is applied on every open.
#pragma once

#include <string>

#include "clipboard_store/sqlite.hpp"

namespace clipboard_store {

using clipboard_core::Result;
using clipboard_core::Status;

// The whole script as one batch, "BEGIN;" … "COMMIT;".
std::string schema_script();

// Runs the script; when it creates a search index over existing rows, it fills that index
// inside the same transaction, and it empties the indexes of tables that searches only scan.
Status apply_schema(sql::Connection& db);

}  // namespace clipboard_store
