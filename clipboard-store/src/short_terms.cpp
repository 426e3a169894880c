/*
 * Breaks text into search terms for two FTS5 tokenizers, reading characters as LIKE does so that
 * index lookups and LIKE agree on what a character is. Text is cut at the first NUL, decoded by
 * read_char and spelled again by encode, and the resulting terms go to FTS5 through its token
 * callback. One tokenizer stores single characters and neighbouring pairs, the other runs of
 * three. Documents and queries share these helpers, because a term is found only if both sides
 * spell it byte for byte alike. Registration applies to one connection and has to come before that
 * connection uses a table naming either tokenizer.
 */
#include "clipboard_store/short_terms.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace clipboard_store::sql {

namespace {

// One character as LIKE reads it: a lead byte takes every continuation byte after it, and a
// result that is overlong, a surrogate or U+FFFE/U+FFFF becomes U+FFFD; any other byte is a
// character of its own value.
std::uint32_t read_char(const unsigned char*& at, const unsigned char* end) {
  std::uint32_t c = *at++;
  // A stray continuation byte (0x80 to 0xBF) also returns here as its own value, so 0x85 is later
  // spelled C2 85.
  if (c < 0xC0) return c;
  static constexpr std::array<unsigned char, 6> kLeadMask = {0x1F, 0x0F, 0x07, 0x03, 0x01, 0x00};
  if (c < 0xE0) {
    c &= kLeadMask[0];
  } else if (c < 0xF0) {
    c &= kLeadMask[1];
  } else if (c < 0xF8) {
    c &= kLeadMask[2];
  } else if (c < 0xFC) {
    c &= kLeadMask[3];
  } else if (c < 0xFE) {
    c &= kLeadMask[4];
  } else {
    // 0xFE and 0xFF carry no value bits; with no continuation bytes after them the result stays 0
    // and becomes U+FFFD below.
    c = 0;
  }
  while (at < end && (*at & 0xC0) == 0x80) c = (c << 6) + (0x3F & *at++);
  // C3 89 gives (3 << 6) + 9 = 0xC9 and passes, while C0 80 gives 0 and is replaced. Only results
  // below 0x80 count as overlong: E0 82 A9 still reads as 0xA9.
  if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  return c;
}

// The character's bytes in a term: UTF-8 with ASCII letters in lower case; a value past
// U+10FFFF (only invalid text decodes to one) as 0xFF and four bytes, which no valid UTF-8
// query can spell.
std::size_t encode(std::uint32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  if (c < 0x110000) {
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
  }
  // The four bytes are big-endian, so 0x110000 becomes FF 00 11 00 00. Terms can therefore hold
  // zero bytes and must travel with their length. Five bytes is the longest spelling, which sizes
  // the callers' buffers.
  out[0] = static_cast<char>(0xFF);
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((c >> (24 - 8 * i)) & 0xFF);
  return 5;
}

// The text LIKE sees: everything before the first NUL.
std::string_view like_view(std::string_view text) {
  const std::size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Emits each character and, from the second on, the pair it forms with the one before: "abc" gives
// a, b, ab, c, bc. Empty text emits nothing, and the first result other than SQLITE_OK stops the
// walk and is returned.
template <typename Emit>
int each_term(std::string_view text, Emit&& emit) {
  text = like_view(text);
  auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = at + text.size();
  char previous[5];
  std::size_t previous_size = 0;
  while (at < end) {
    // Room for two characters of five bytes. The new one is written after a gap as long as the
    // previous one, which is then copied into the gap, so the pair is formed without moving
    // anything.
    char term[10];
    const std::size_t size = encode(read_char(at, end), term + previous_size);
    if (const int rc = emit(std::string_view(term + previous_size, size)); rc != SQLITE_OK) return rc;
    if (previous_size > 0) {
      std::memcpy(term, previous, previous_size);
      if (const int rc = emit(std::string_view(term, previous_size + size)); rc != SQLITE_OK) return rc;
    }
    std::memcpy(previous, term + previous_size, size);
    previous_size = size;
  }
  return SQLITE_OK;
}

// Every run of three characters in document order; fewer than three make no term.
template <typename Emit>
int each_trigram(std::string_view text, Emit&& emit) {
  text = like_view(text);
  auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = at + text.size();
  struct Encoded {
    char bytes[5];
    std::size_t size = 0;
  };
  Encoded last[3];  // the last three characters read, oldest first
  std::size_t read = 0;
  while (at < end) {
    last[0] = last[1];
    last[1] = last[2];
    last[2].size = encode(read_char(at, end), last[2].bytes);
    // The first two characters only fill the window; from the third on, each character completes
    // one term.
    if (++read < 3) continue;
    char term[15];
    std::size_t size = 0;
    for (const Encoded& c : last) {
      std::memcpy(term + size, c.bytes, c.size);
      size += c.size;
    }
    if (const int rc = emit(std::string_view(term, size)); rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// The tokenizers keep no state: one shared object stands for every instance.
struct Instance {};
Instance shared_instance;

int create(void*, const char**, int, Fts5Tokenizer** out) {
  *out = reinterpret_cast<Fts5Tokenizer*>(&shared_instance);
  return SQLITE_OK;
}

// Nothing to free: create hands out the address of a static object.
void destroy(Fts5Tokenizer*) {}

int tokenize_short(Fts5Tokenizer*, void* context, int flags, const char* text, int size,
                   int (*token)(void*, int, const char*, int, int, int)) {
  const std::string_view input(text, size > 0 ? static_cast<std::size_t>(size) : 0);
  // A document is split into all its terms, but a query becomes one term, so "ab" looks up the
  // pair itself and not a, b and ab. A query of three or more characters makes a term that
  // each_term never emits.
  if ((flags & FTS5_TOKENIZE_DOCUMENT) == 0) {
    const std::string term = short_query_term(input);
    if (term.empty()) return SQLITE_OK;
    return token(context, 0, term.data(), static_cast<int>(term.size()), 0, size);
  }
  return each_term(input, [&](std::string_view term) {
    return token(context, 0, term.data(), static_cast<int>(term.size()), 0, size);
  });
}

// Documents and queries are split alike, so the flags are ignored. "words" gives wor, ord, rds at
// consecutive positions, which is what lets a phrase match longer text. The offsets span the whole
// input for each term and do not locate it.
int tokenize_trigram(Fts5Tokenizer*, void* context, int, const char* text, int size,
                     int (*token)(void*, int, const char*, int, int, int)) {
  const std::string_view input(text, size > 0 ? static_cast<std::size_t>(size) : 0);
  return each_trigram(input, [&](std::string_view term) {
    return token(context, 0, term.data(), static_cast<int>(term.size()), 0, size);
  });
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  // FTS5 writes its API pointer into api during the step, and only if the type string matches. If
  // the step fails, api stays null and the caller reports the error.
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

}  // namespace

std::string short_query_term(std::string_view text) {
  std::string term;
  text = like_view(text);
  auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = at + text.size();
  while (at < end) {
    char bytes[5];
    term.append(bytes, encode(read_char(at, end), bytes));
  }
  return term;
}

clipboard_core::Status register_like_tokenizers(sqlite3* db) {
  fts5_api* api = fts5_of(db);
  if (api == nullptr) return clipboard_core::fail(sqlite3_errmsg(db));
  static fts5_tokenizer short_methods = {&create, &destroy, &tokenize_short};
  static fts5_tokenizer trigram_methods = {&create, &destroy, &tokenize_trigram};
  for (const auto& [name, methods] : {std::pair{kShortTokenizer, &short_methods},
                                      std::pair{kTrigramTokenizer, &trigram_methods}}) {
    // The first null is the context passed to create, which ignores it; the second is its
    // destructor. A failure on the second name leaves the first registered.
    if (api->xCreateTokenizer(api, name, nullptr, methods, nullptr) != SQLITE_OK) {
      return clipboard_core::fail(sqlite3_errmsg(db));
    }
  }
  return {};
}

}  // namespace clipboard_store::sql
