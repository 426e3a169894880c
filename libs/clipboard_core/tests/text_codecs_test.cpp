// UTF-8 repair, the white-space table, NFKC, hex, base64, SHA-256, UUIDs and the clock seam.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "clipboard_core/base64.hpp"
#include "clipboard_core/clock.hpp"
#include "clipboard_core/digest.hpp"
#include "clipboard_core/hex.hpp"
#include "clipboard_core/random.hpp"
#include "clipboard_core/unicode.hpp"
#include "clipboard_core/utf8.hpp"

namespace clipboard_core {
namespace {

// Checks the small text and byte helpers: UTF-8 repair and encoding, trimming, normalisation,
// lower-casing, hex, base64, SHA-256, UUIDs and clocks. Rows written by hand cover the known edge
// cases, and sweeps cover the rest: all code points, random byte strings and every length from 0
// to 70. ICU is the reference for repair, code point counts and white space. Random input comes
// from generators with fixed seeds, so a failure can be repeated. The byte vectors for the codecs
// are made from string literals by the helper here.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Utf8, RepairReplacesEachMaximalBadSubpart) {
  struct Case {
    const char* name;
    std::string input;
    std::string repaired;
  };
  // A sequence cut short becomes one U+FFFD: E4 B8 is a proper start of three bytes, so the pair
  // counts as one bad part. In ED A0 80 the A0 may not follow ED, so no byte joins another and
  // three replacements come out. Literals are split where a letter after \xFF would be read as
  // another hex digit.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "abc", "abc"},
      {"chinese", "中文", "中文"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone 0xFF",
       "a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"overlong NUL", "\xC0\x80", "\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"truncated three-byte", "\xE4\xB8", "\uFFFD"},
      {"truncated then ascii",
       "\xE4\xB8"
       "a",
       "\uFFFD"
       "a"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated four-byte at end", "a\xF0\x9F\x98", "a\uFFFD"},
      {"stray continuation", "\x80\xBF", "\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repair_utf8(c.input), c.repaired);
    // Valid means that repair changes nothing, so the two functions must agree on each row.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.repaired);
    EXPECT_TRUE(is_valid_utf8(repair_utf8(c.input)));
  }
}

// ICU's UTF-8 conversion follows the same replacement rule; random byte strings must agree.
TEST(Utf8, RepairAgreesWithIcuOnRandomBytes) {
  std::mt19937 generator(20240601);
  // Evenly random bytes would seldom come near a valid sequence. Drawing from the edges of the
  // UTF-8 byte ranges gives many sequences that are almost right or cut short.
  const std::uint8_t interesting[] = {0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xA0, 0xED,
                                      0x9F, 0xEF, 0xF0, 0x90, 0xF4, 0x8F, 0xF5, 0xFF, 0xB8, 0xE4};
  // The distribution includes both bounds, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(interesting) - 1);
  std::uniform_int_distribution<std::size_t> length(0, 12);
  for (int round = 0; round < 5000; ++round) {
    std::string input;
    for (std::size_t n = length(generator); n > 0; --n)
      input.push_back(static_cast<char>(interesting[pick(generator)]));
    std::string expected;
    icu::UnicodeString::fromUTF8(input).toUTF8String(expected);
    ASSERT_EQ(repair_utf8(input), expected) << testing::PrintToString(bytes_of(input));
    // ICU counts after its own repair, so count_code_points must count each replaced part of
    // ill-formed input as one code point.
    ASSERT_EQ(count_code_points(input), static_cast<std::size_t>(icu::UnicodeString::fromUTF8(input).countChar32()));
  }
}

TEST(Utf8, AppendEncodesScalarValuesAndReplacesTheRest) {
  std::string out;
  append_utf8(out, U'A');
  append_utf8(out, U'\u00E9');
  append_utf8(out, U'\u4E2D');
  append_utf8(out, U'\U0001F600');
  // A surrogate and a value past U+10FFFF are not scalar values, and each becomes one U+FFFD. They
  // are passed as plain numbers because a character literal cannot name them.
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "A\u00E9\u4E2D\U0001F600\uFFFD\uFFFD");
}

TEST(WhiteSpace, TableMatchesIcuOverEveryCodePoint) {
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
        << std::hex << static_cast<std::uint32_t>(c);
    count += is_white_space(c) ? 1 : 0;
  }
  // Fixes the size of the set as well, so a change that the table and ICU shared would still be
  // noticed.
  EXPECT_EQ(count, 25);
}

TEST(WhiteSpace, TrimRemovesOnlyWhiteSpaceAtBothEnds) {
  struct Case {
    std::string input;
    std::string trimmed;
  };
  // U+200B and U+FEFF look blank but are not white space in Unicode, so they stay. Wide blanks
  // such as U+3000 take several bytes, so trimming must go by code points. The stray 0xFF is kept
  // as it is: trimming does not repair.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\u3000名\t", "名"},
      {"\n\u2028x\u00A0\u0085", "x"},
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      {" \xFF ", "\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim_white_space(c.input), c.trimmed);
  }
}

TEST(Nfkc, NormalisesCompatibilityForms) {
  struct Case {
    std::string input;
    std::string normalized;
  };
  // The length can change either way: U+337F grows into four characters, while e and U+0301 join
  // into one. Ill-formed input does not fail but comes out as U+FFFD.
  const Case cases[] = {
      {"ＡＢＣ１２", "ABC12"}, {"\uFF76", "\u30AB"},  // half-width katakana
      {"\uFB01", "fi"},        {"\u2460", "1"},      {"e\u0301", "\u00E9"}, {"\u337F", "株式会社"}, {"", ""},
      {"\xFF", "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<std::string> out = to_nfkc(c.input);
    ASSERT_TRUE(out.ok()) << out.message();
    EXPECT_EQ(*out, c.normalized);
  }
}

TEST(LowerCaseFull, MapsFullyWithFinalSigmaInTheRootLocale) {
  struct Case {
    std::string input;
    std::string lowered;
  };
  // The same Σ becomes σ or ς depending on the letters around it, so the mapping must see the word
  // and cannot work one code point at a time.
  const Case cases[] = {
      {"Work", "work"},
      {"ΟΔΟΣ", "οδος"},          // final sigma at the end of a word
      {"ΣΑΣ ΟΔΟΣ", "σας οδος"},  // medial and final forms
      {"\u0130", "i\u0307"},     // İ: full mapping, not the Turkish rule
      {"I", "i"},                // root locale: no dotless ı
      {"\u1E9E", "\u00DF"},      // capital sharp s
      {"ÉCOLE", "école"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(lower_case_full(c.input), c.lowered);
  }
}
TEST(Hex, WritesLowerCaseAndChecksLowerCase) {
  // The length 4 is given because the literal starts with a zero byte, which would otherwise end
  // the string at once.
  EXPECT_EQ(to_hex(bytes_of(std::string("\x00\xab\xff\x10", 4))), "00abff10");
  EXPECT_EQ(to_hex({}), "");
  // The second argument is the exact length required, so the five digits 00abf fail although each
  // is valid.
  EXPECT_TRUE(is_lower_hex("00abff", 6));
  EXPECT_FALSE(is_lower_hex("00ABFF", 6));
  EXPECT_FALSE(is_lower_hex("00abf", 6));
  EXPECT_FALSE(is_lower_hex("00abfg", 6));
}

TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string url_safe;
  };
  // The bytes fb ff split into the six-bit groups 62, 63 and 60, which show both characters that
  // differ between the alphabets: +/8= and -_8. The URL-safe form carries no padding.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\xff\x00\x10", 3), "/wAQ", "_wAQ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(bytes_of(c.bytes)), c.standard);
    EXPECT_EQ(base64url_encode(bytes_of(c.bytes)), c.url_safe);
    Result<std::vector<std::uint8_t>> standard = base64_decode(c.standard);
    ASSERT_TRUE(standard.ok()) << standard.message();
    EXPECT_EQ(*standard, bytes_of(c.bytes));
    Result<std::vector<std::uint8_t>> url_safe = base64url_decode(c.url_safe);
    ASSERT_TRUE(url_safe.ok()) << url_safe.message();
    EXPECT_EQ(*url_safe, bytes_of(c.bytes));
  }
}

TEST(Base64, RejectsEveryNonCanonicalForm) {
  // Each byte string has exactly one accepted text. Zh== would decode to the same byte as Zg== if
  // the four unused bits of h were ignored, so those bits must be zero.
  const char* standard_rejects[] = {
      "Zg=",       // short padding
      "Zg",        // padding required
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "Zg==Zg==",  // padding inside
      "Z===",      // three padding characters
      "====",      // padding only
      "Zm9v\n",    // line break
      "Zm 9",      // space
      "Zm-v",      // URL-safe character
      "Zm9v=",     // padding after a full group
  };
  for (const char* text : standard_rejects) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64_decode(text).ok());
  }
  // Without padding, the length alone shows a cut text: Z and Zm9vY leave a single character over,
  // and six bits cannot make a byte.
  const char* url_rejects[] = {"Zg==", "Z", "Zh", "Zm9", "+/8", "Zm9v\n", "Zm9vY"};
  // Eight bytes are more than any of these texts could decode to, so a refusal here cannot come
  // from lack of room.
  std::uint8_t room[8];
  for (const char* text : url_rejects) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64url_decode(text).ok());
    EXPECT_FALSE(base64url_decode_into(text, room).ok());
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 generator(7);
  // Runs through all three remainders modulo 3, and so through each padding form, many times over.
  for (std::size_t length = 0; length <= 70; ++length) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
    EXPECT_EQ(*base64_decode(base64_encode(bytes)), bytes);
    EXPECT_EQ(*base64url_decode(base64url_encode(bytes)), bytes);
    std::vector<std::uint8_t> into(length);
    // The result is the number of bytes written, not the bytes themselves, which go into the
    // caller's buffer.
    auto written = base64url_decode_into(base64url_encode(bytes), into);
    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_EQ(*written, length);
    EXPECT_EQ(into, bytes);
    // For length 0 there is no smaller buffer: length - 1 would wrap around to a huge size.
    if (length > 0) {
      auto short_room = base64url_decode_into(base64url_encode(bytes), std::span(into).first(length - 1));
      EXPECT_EQ(short_room.message(), "Decoded base64 is too long");
      // Callers tell a text too long for its room from a malformed one by this code.
      EXPECT_EQ(short_room.code(), ErrorCode::kTooLong);
    }
  }
}

TEST(Sha256, MatchesKnownDigests) {
  // Digests from coreutils sha256sum.
  EXPECT_EQ(to_hex(sha256(std::string_view(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding a, nothing and bc in turn must equal hashing abc at once, so the split does not matter
  // and an empty update changes nothing.
  EXPECT_EQ(to_hex(Sha256().update(std::string_view("a")).update(std::string_view("")).update(bytes_of("bc")).finish()),
            to_hex(sha256(std::string_view("abc"))));
}

TEST(Uuid, NewIdentitiesAreDistinctLowerCaseVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(is_uuid_text(id)) << id;
    // Index 14 is the first digit of the third group and holds the version. Index 19 opens the
    // fourth group, where the variant bits 10 leave just 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Narrower than the ids a group catalog accepts: upper case, missing hyphens and the group- prefix
// are all refused here. The two near misses in length have 35 and 37 characters.
TEST(Uuid, TextCheckAcceptsOnlyLowerCaseHyphenatedForm) {
  EXPECT_TRUE(is_uuid_text("123e4567-e89b-42d3-a456-426614174000"));
  EXPECT_FALSE(is_uuid_text("123E4567-E89B-42D3-A456-426614174000"));
  EXPECT_FALSE(is_uuid_text("123e4567e89b42d3a456426614174000"));
  EXPECT_FALSE(is_uuid_text("123e4567-e89b-42d3-a456-42661417400"));
  EXPECT_FALSE(is_uuid_text("123e4567-e89b-42d3-a456-4266141740000"));
  EXPECT_FALSE(is_uuid_text("123e4567-e89b-42d3-a456_426614174000"));
  EXPECT_FALSE(is_uuid_text("group-123e4567-e89b-42d3-a456-426614174000"));
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(1'000);
  EXPECT_EQ(clock.now_ms(), 1'000);
  clock.advance(250);
  EXPECT_EQ(clock.now_ms(), 1'250);
  // The manual clock may go backwards and below zero, so callers can test times before the epoch.
  clock.set(-5);
  EXPECT_EQ(clock.now_ms(), -5);
}

TEST(Clock, SystemClockCountsMillisecondsSinceTheEpoch) {
  namespace chrono = std::chrono;
  auto real_now = [] {
    return chrono::duration_cast<chrono::milliseconds>(chrono::system_clock::now().time_since_epoch()).count();
  };
  // The reading must lie between two direct ones, which needs no sleep or tolerance. Equality is
  // allowed because all three can fall within one millisecond.
  const auto before = real_now();
  const auto now = system_clock().now_ms();
  const auto after = real_now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace clipboard_core
