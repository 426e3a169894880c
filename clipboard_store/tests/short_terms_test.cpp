// The tokenizers as a document is indexed: the short-term one hands each distinct character and
// pair over once, whatever the text repeats; the trigram one keeps every trigram in document
// order, each behind its own bytes.
#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "clipboard_core/utf8.hpp"
#include "clipboard_store/short_terms.hpp"
#include "store_test_support.hpp"

namespace clipboard_store::testing {
namespace {

class TokenizerTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open_store();
  }

  // The terms a tokenizer hands over for `text` as a document, in order.
  std::vector<std::string> document_terms(const char* name, const std::string& text) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db().handle(), "SELECT fts5(?1)", -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    EXPECT_NE(api, nullptr);
    void* user = nullptr;
    fts5_tokenizer methods{};
    EXPECT_EQ(api->xFindTokenizer(api, name, &user, &methods), SQLITE_OK);
    Fts5Tokenizer* tokenizer = nullptr;
    EXPECT_EQ(methods.xCreate(user, nullptr, 0, &tokenizer), SQLITE_OK);
    std::vector<std::string> terms;
    auto on_token = [](void* out, int, const char* token, int size, int, int) {
      static_cast<std::vector<std::string>*>(out)->emplace_back(token, static_cast<std::size_t>(size));
      return SQLITE_OK;
    };
    EXPECT_EQ(methods.xTokenize(tokenizer, &terms, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                                on_token),
              SQLITE_OK);
    methods.xDelete(tokenizer);
    return terms;
  }
};

// The characters of valid text as the tokenizers spell them: ASCII letters in lower case.
std::vector<std::string> like_characters(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = clipboard_core::next_code_point(text, pos);
    if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
    std::string one;
    clipboard_core::append_utf8(one, c);
    out.push_back(one);
  }
  return out;
}

struct TokenizedText {
  const char* name;
  std::string text;
};

std::string many_distinct_characters() {
  std::string text;
  for (char32_t c = 0x100; c < 0x3000; ++c) clipboard_core::append_utf8(text, c);
  for (char32_t c = 0x3000; c > 0x100; c -= 7) clipboard_core::append_utf8(text, c);
  return text;
}

std::string repeated_text(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

const std::vector<TokenizedText> kTokenizedTexts = {
    {"empty", ""},
    {"ascii", "Abc abC aBc, the quick brown fox"},
    {"repeated", repeated_text("lorem IPSUM dolor 中文 ", 5000)},
    {"mixed", "é É ß ẞ 中文 😀👍 a_b 50% \\ \" \t"},
    // More distinct characters and pairs than the set starts with room for.
    {"many distinct", many_distinct_characters()},
};

TEST_F(TokenizerTest, ShortTermsAreEveryDistinctCharacterAndPairOnce) {
  for (const TokenizedText& c : kTokenizedTexts) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> chars = like_characters(c.text);
    std::set<std::string> expected;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      expected.insert(chars[i]);
      if (i > 0) expected.insert(chars[i - 1] + chars[i]);
    }
    const std::vector<std::string> terms = document_terms(sql::kShortTokenizer, c.text);
    const std::set<std::string> distinct(terms.begin(), terms.end());
    EXPECT_EQ(terms.size(), distinct.size()) << "a term was handed over twice";
    EXPECT_EQ(distinct, expected);
  }
}

TEST_F(TokenizerTest, TrigramTermsAreEveryTrigramInOrderEachBehindItsOwnBytes) {
  std::map<std::string, std::string> term_of;  // trigram -> its term, across every case
  std::set<std::string> terms_seen;
  for (const TokenizedText& c : kTokenizedTexts) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> chars = like_characters(c.text);
    const std::vector<std::string> terms = document_terms(sql::kTrigramTokenizer, c.text);
    ASSERT_EQ(terms.size(), chars.size() < 3 ? 0 : chars.size() - 2);
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const std::string trigram = chars[i] + chars[i + 1] + chars[i + 2];
      ASSERT_EQ(terms[i].substr(0, trigram.size()), trigram);
      ASSERT_EQ(terms[i].size(), trigram.size() + 1);
      ASSERT_NE(terms[i].back(), '\0');
      auto [known, added] = term_of.emplace(trigram, terms[i]);
      ASSERT_EQ(known->second, terms[i]) << "one trigram, two terms";
      if (added) {
        ASSERT_TRUE(terms_seen.insert(terms[i]).second) << "two trigrams, one term";
      }
    }
  }
}

// The index without positions takes each run of a document once (runs that differ only in the
// case of a letter are the same term, which FTS5 takes once), and the same terms as the index
// with positions, so a query finds the same texts in either.
TEST_F(TokenizerTest, DistinctTrigramTermsAreTheTrigramTermsEachRunOnce) {
  for (const TokenizedText& c : kTokenizedTexts) {
    SCOPED_TRACE(c.name);
    std::vector<char32_t> points;
    for (std::size_t pos = 0; pos < c.text.size();) points.push_back(clipboard_core::next_code_point(c.text, pos));
    std::set<std::u32string> runs;
    for (std::size_t i = 0; i + 2 < points.size(); ++i)
      runs.insert(std::u32string(points.begin() + i, points.begin() + i + 3));
    const std::vector<std::string> every = document_terms(sql::kTrigramTokenizer, c.text);
    const std::vector<std::string> distinct = document_terms(sql::kDistinctTrigramTokenizer, c.text);
    EXPECT_EQ(distinct.size(), runs.size());
    EXPECT_EQ(std::set<std::string>(distinct.begin(), distinct.end()),
              std::set<std::string>(every.begin(), every.end()));
  }
}

}  // namespace
}  // namespace clipboard_store::testing
