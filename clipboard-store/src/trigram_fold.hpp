// Which characters the trigram index reads exactly as LIKE does. The index folds case through
// the Unicode case-folding table; LIKE folds ASCII letters only. A search made only of
// characters that both read alike is answered by the index alone, without reading the texts.
#pragma once

#include <array>
#include <utility>

namespace clipboard_store {

// Scripts and symbols without case: the index folds none of them and folds nothing into them.
// (Each range is checked against the linked engine's own folding by the store tests.)
inline constexpr std::array<std::pair<char32_t, char32_t>, 28> kCaselessRanges = {{
    {0x0590, 0x05FF},    // Hebrew
    {0x0600, 0x06FF},    // Arabic
    {0x0750, 0x077F},    // Arabic supplement
    {0x0900, 0x0DFF},    // Devanagari to Sinhala
    {0x0E00, 0x0EFF},    // Thai, Lao
    {0x1100, 0x11FF},    // Hangul jamo
    {0x2000, 0x206F},    // general punctuation, the joiners and direction marks
    {0x20A0, 0x20CF},    // currency signs
    {0x2190, 0x23FF},    // arrows, mathematical operators, technical symbols
    {0x2500, 0x27BF},    // box drawing, shapes, symbols, dingbats
    {0x2E80, 0x2FDF},    // CJK and Kangxi radicals
    {0x3000, 0x30FF},    // CJK punctuation, hiragana, katakana
    {0x3100, 0x318F},    // bopomofo, Hangul compatibility jamo
    {0x31F0, 0x31FF},    // katakana extension
    {0x3400, 0x4DBF},    // CJK extension A
    {0x4E00, 0x9FFF},    // CJK unified ideographs
    {0xAC00, 0xD7A3},    // Hangul syllables
    {0xF900, 0xFAFF},    // CJK compatibility ideographs
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFF61, 0xFFDC},    // half-width katakana and Hangul
    {0x1F000, 0x1F0FF},  // game symbols
    {0x1F1E6, 0x1F1FF},  // regional indicators (flags)
    {0x1F300, 0x1FAFF},  // emoji and pictographs
    {0x20000, 0x2A6DF},  // CJK extension B
    {0x2A700, 0x2EBEF},  // CJK extensions C to F
    {0x2F800, 0x2FA1F},  // CJK compatibility supplement
    {0x30000, 0x3134F},  // CJK extension G
    {0xE0020, 0xE007F},  // tags (subdivision flags)
}};

// True when the index and LIKE read `c` alike. ASCII: all but k and s, which the index also
// reaches from the Kelvin sign and the long s; NUL is never searched through the index.
constexpr bool trigram_reads_as_like(char32_t c) {
  if (c < 0x80) return c != 0 && c != 'k' && c != 'K' && c != 's' && c != 'S';
  for (const auto& [first, last] : kCaselessRanges) {
    if (c >= first && c <= last) return true;
  }
  return false;
}

// The ASCII letters the index also reaches from another character: k from the Kelvin sign
// (U+212A), s from the long s (U+017F). LIKE reads them as LIKE reads k and s on every text
// without those two.
constexpr bool trigram_folds_into(char32_t c) { return c == 'k' || c == 'K' || c == 's' || c == 'S'; }

}  // namespace clipboard_store
