// The full-text tokenizer "qn_short", which lets searches of one or two characters use an
// index (a trigram index cannot serve them). A document becomes every character and every pair
// of adjacent characters in it, read exactly as SQLite's LIKE reads text: up to the first NUL,
// with its lenient UTF-8 decoding, ASCII letters folded to lower case and nothing else folded.
// So "the index holds the term" is the same test as `x LIKE '%term%'` for a term of one or two
// characters without wildcards. A query is taken as one term.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>
#include <string_view>

#include "clipboard_core/result.hpp"

namespace clipboard_store::sql {

inline constexpr const char* kShortTokenizer = "qn_short";

// Registers the tokenizer on a keyed connection (the engine reads the file to answer the
// call); every connection that writes records needs it, since the triggers index through it.
clipboard_core::Status register_short_terms(sqlite3* db);

// The terms of `text` in document order, repeats included (for tests and the tokenizer).
void short_terms(std::string_view text, const std::function<void(std::string_view)>& term);

// The one term a query of one or two characters is looked up by.
std::string short_query_term(std::string_view text);

}  // namespace clipboard_store::sql
