#include "clipboard_store/short_terms.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace clipboard_store::sql {

namespace {

// One character as LIKE reads it: a lead byte takes every continuation byte after it, and a
// result that is overlong, a surrogate or U+FFFE/U+FFFF becomes U+FFFD; any other byte is a
// character of its own value.
std::uint32_t read_char(const unsigned char*& at, const unsigned char* end) {
  std::uint32_t c = *at++;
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
    c = 0;
  }
  while (at < end && (*at & 0xC0) == 0x80) c = (c << 6) + (0x3F & *at++);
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
  out[0] = static_cast<char>(0xFF);
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((c >> (24 - 8 * i)) & 0xFF);
  return 5;
}

// The text LIKE sees: everything before the first NUL.
std::string_view like_view(std::string_view text) {
  const std::size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// A set of characters and pairs of characters: ASCII ones as bits, others as one number each
// (a pair's first code in the high half, a character's with the top bit set; codes stay below
// 2^31) in an open-addressed table sized for the text at hand.
class TermSet {
 public:
  explicit TermSet(std::size_t text_bytes) {
    std::size_t slots = 16;
    // At most two terms per byte; a text holds far fewer distinct ones than that.
    while (slots < std::min<std::size_t>(text_bytes, std::size_t{1} << 16)) slots *= 2;
    slots_.assign(slots, kEmpty);
  }
  // False when the character was there already.
  bool insert_char(std::uint32_t c) {
    if (c < 0x80) return flip(c);
    return insert(std::uint64_t{1} << 63 | c);
  }
  // False when the pair was there already.
  bool insert_pair(std::uint32_t first, std::uint32_t second) {
    if (first < 0x80 && second < 0x80) return flip(0x80 + (first << 7 | second));
    return insert(std::uint64_t{first} << 32 | second);
  }
  // False when the run of three was there already (only in a set of runs: the keys are the
  // three codes side by side); codes past 21 bits, of invalid text alone, always count as new.
  bool insert_triple(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    if ((a | b | c) >= (1u << 21)) return true;
    return insert(std::uint64_t{a} << 42 | std::uint64_t{b} << 21 | c);
  }

 private:
  // ASCII characters and pairs, the bulk of most texts, as bits.
  bool flip(std::uint32_t bit) {
    std::uint64_t& word = ascii_[bit / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    if ((word & mask) != 0) return false;
    word |= mask;
    return true;
  }
  bool insert(std::uint64_t key) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    return place(slots_, key);
  }
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  bool place(std::vector<std::uint64_t>& slots, std::uint64_t key) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = (key * 0x9E3779B97F4A7C15ull) >> 32 & mask;; i = (i + 1) & mask) {
      if (slots[i] == key) return false;
      if (slots[i] == kEmpty) {
        slots[i] = key;
        ++used_;
        return true;
      }
    }
  }
  void grow() {
    std::vector<std::uint64_t> bigger(slots_.size() * 2, kEmpty);
    used_ = 0;
    for (std::uint64_t key : slots_) {
      if (key != kEmpty) place(bigger, key);
    }
    slots_ = std::move(bigger);
  }
  std::array<std::uint64_t, (0x80 + 0x80 * 0x80) / 64> ascii_{};
  std::vector<std::uint64_t> slots_;
  std::size_t used_ = 0;
};

// A set of runs of three characters. A long text's ASCII runs, the bulk of most, are bits of
// a table of every such run (256 KiB, cheaper than probing a hash a million times); the rest,
// and every run of a short text, are kept by TermSet.
class TrigramSet {
 public:
  explicit TrigramSet(std::size_t text_bytes) : others_(text_bytes >= kBitsAbove ? 1024 : text_bytes) {
    if (text_bytes >= kBitsAbove) ascii_.assign(std::size_t{1} << 15, 0);
  }
  // False when the run was there already.
  bool insert(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    if (!ascii_.empty() && (a | b | c) < 0x80) {
      const std::uint32_t bit = a << 14 | b << 7 | c;
      std::uint64_t& word = ascii_[bit / 64];
      const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
      if ((word & mask) != 0) return false;
      word |= mask;
      return true;
    }
    return others_.insert_triple(a, b, c);
  }

 private:
  static constexpr std::size_t kBitsAbove = 64 * 1024;
  std::vector<std::uint64_t> ascii_;
  TermSet others_;
};

// The index of characters and pairs records presence only, so each distinct term of a text is
// handed over once: a long text repeats the few thousand it has millions of times.
template <typename Emit>
int each_distinct_term(std::string_view text, Emit&& emit) {
  text = like_view(text);
  TermSet seen(text.size());
  auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = at + text.size();
  std::uint32_t previous = 0;
  bool has_previous = false;
  char term[10];
  while (at < end) {
    std::uint32_t c = read_char(at, end);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';  // one term, as encode spells it
    if (seen.insert_char(c)) {
      if (const int rc = emit(std::string_view(term, encode(c, term))); rc != SQLITE_OK) return rc;
    }
    if (has_previous && seen.insert_pair(previous, c)) {
      const std::size_t first = encode(previous, term);
      if (const int rc = emit(std::string_view(term, first + encode(c, term + first))); rc != SQLITE_OK) return rc;
    }
    previous = c;
    has_previous = true;
  }
  return SQLITE_OK;
}

// FTS5 finds a term in its in-memory table by a hash that maps the 22,000 trigrams of lower-case
// words to 2,600 values, so a long text walked chains of a dozen terms for each trigram. A
// byte mixed from the trigram, after it, spreads them; the trigram's own bytes come first and
// say where they end, so two trigrams never share a term.
char mixing_byte(const char* bytes, std::size_t size) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 16777619u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return static_cast<char>(1 + h % 255);  // never a NUL
}

// Every run of three characters in document order, each as its bytes and its mixing byte;
// fewer than three make no term. `distinct`: each run once, at its first place (the index of
// runs records presence only, and a long text repeats its few ten thousand runs).
template <typename Emit>
int each_trigram(std::string_view text, bool distinct, Emit&& emit) {
  text = like_view(text);
  auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = at + text.size();
  struct Encoded {
    char bytes[5];
    std::size_t size = 0;
    std::uint32_t code = 0;
  };
  Encoded last[3];  // the last three characters read, oldest first
  std::size_t read = 0;
  TrigramSet seen(distinct ? text.size() : 0);
  while (at < end) {
    last[0] = last[1];
    last[1] = last[2];
    last[2].code = read_char(at, end);
    last[2].size = encode(last[2].code, last[2].bytes);
    if (++read < 3) continue;
    // Runs alike but for the case of a letter are one term, which FTS5 then takes once.
    if (distinct && !seen.insert(last[0].code, last[1].code, last[2].code)) continue;
    char term[16];
    std::size_t size = 0;
    for (const Encoded& c : last) {
      std::memcpy(term + size, c.bytes, c.size);
      size += c.size;
    }
    term[size] = mixing_byte(term, size);
    ++size;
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

void destroy(Fts5Tokenizer*) {}

int tokenize_short(Fts5Tokenizer*, void* context, int flags, const char* text, int size,
                   int (*token)(void*, int, const char*, int, int, int)) {
  const std::string_view input(text, size > 0 ? static_cast<std::size_t>(size) : 0);
  if ((flags & FTS5_TOKENIZE_DOCUMENT) == 0) {
    const std::string term = short_query_term(input);
    if (term.empty()) return SQLITE_OK;
    return token(context, 0, term.data(), static_cast<int>(term.size()), 0, size);
  }
  return each_distinct_term(input, [&](std::string_view term) {
    return token(context, 0, term.data(), static_cast<int>(term.size()), 0, size);
  });
}

int tokenize_trigram(Fts5Tokenizer*, void* context, int, const char* text, int size,
                     int (*token)(void*, int, const char*, int, int, int)) {
  const std::string_view input(text, size > 0 ? static_cast<std::size_t>(size) : 0);
  return each_trigram(input, false, [&](std::string_view term) {
    return token(context, 0, term.data(), static_cast<int>(term.size()), 0, size);
  });
}

int tokenize_distinct_trigram(Fts5Tokenizer*, void* context, int flags, const char* text, int size,
                              int (*token)(void*, int, const char*, int, int, int)) {
  const std::string_view input(text, size > 0 ? static_cast<std::size_t>(size) : 0);
  return each_trigram(input, (flags & FTS5_TOKENIZE_DOCUMENT) != 0, [&](std::string_view term) {
    return token(context, 0, term.data(), static_cast<int>(term.size()), 0, size);
  });
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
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
  static fts5_tokenizer distinct_trigram_methods = {&create, &destroy, &tokenize_distinct_trigram};
  for (const auto& [name, methods] :
       {std::pair{kShortTokenizer, &short_methods}, std::pair{kTrigramTokenizer, &trigram_methods},
        std::pair{kDistinctTrigramTokenizer, &distinct_trigram_methods},
        std::pair{kEarlierTrigramTokenizer, &trigram_methods}}) {
    if (api->xCreateTokenizer(api, name, nullptr, methods, nullptr) != SQLITE_OK) {
      return clipboard_core::fail(sqlite3_errmsg(db));
    }
  }
  return {};
}

}  // namespace clipboard_store::sql
