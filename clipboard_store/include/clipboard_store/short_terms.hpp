// The full-text tokenizers that read a text exactly as SQLite's LIKE reads it: up to the first
// NUL, with its lenient UTF-8 decoding, ASCII letters folded to lower case and nothing else
// folded. So an index built with them holds a term exactly when `x LIKE '%term%'` holds.
//   "qn_short"    every character and every pair of adjacent characters, for searches of one
//                 or two characters (a trigram index cannot serve them); a query is one term.
//   "qn_mixed_trigram"  every run of three adjacent characters, documents and queries alike,
//                 each followed by a byte mixed from it: a phrase of three or more characters
//                 matches exactly the texts LIKE finds it in.
//   "qn_distinct_trigram"  the same terms, but a document's each once, for an index that
//                 records only which texts hold a term (a query still gives every trigram).
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "clipboard_core/result.hpp"

namespace clipboard_store::sql {

inline constexpr const char* kShortTokenizer = "qn_short";
inline constexpr const char* kTrigramTokenizer = "qn_mixed_trigram";
inline constexpr const char* kDistinctTrigramTokenizer = "qn_distinct_trigram";
// The name the trigram tokenizer had before its terms carried the mixing byte: a table built
// with it must still be connected to, to be dropped and built again.
inline constexpr const char* kEarlierTrigramTokenizer = "qn_trigram";

// Registers the tokenizers on a keyed connection (the engine reads the file to answer the
// call); every connection that writes records needs them, since the triggers index through them.
clipboard_core::Status register_like_tokenizers(sqlite3* db);

// The one term a query of one or two characters is looked up by.
std::string short_query_term(std::string_view text);

}  // namespace clipboard_store::sql
