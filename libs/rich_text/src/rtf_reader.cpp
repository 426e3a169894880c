// A small RTF reader: one pass, visible text only. Fonts, colours and layout are not read; the
// destinations that hold no document text are skipped as whole groups.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard_core/utf8.hpp"
#include "messages.hpp"
#include "rich_text/encoding.hpp"
#include "rich_text/plain_text.hpp"
#include "text_result.hpp"

namespace rich_text {
namespace {

using clipboard_core::fail;
using clipboard_core::Result;
using clipboard_core::Status;

// The outermost group counts too, so the 257th brace open at the same time fails.
constexpr std::size_t kMaxGroups = 256;
constexpr std::size_t kMaxUnits = 1'048'576;
constexpr std::int64_t kMaxFallbackLength = 16;

// What a group restores when it closes.
struct RtfState {
  Encoding encoding;
  std::int64_t fallback_length;
  bool skip;
};

// Naming one of these hides the rest of its enclosing group, nested groups included, because skip
// is inherited and is restored only when that group closes.
constexpr std::array<std::string_view, 19> kDestinations = {
    "fonttbl",   "colortbl",  "xmlnstbl",         "stylesheet", "info",    "pict",    "object",  "header",
    "footer",    "headerl",   "headerr",          "footerl",    "footerr", "fldinst", "filetbl", "listtable",
    "datastore", "themedata", "listoverridetable"};

bool is_letter(std::uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }

int hex_value(std::uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// Whether `b` continues a UTF-8 sequence that starts with `lead` (a valid lead byte).
bool continues_utf8(std::uint8_t lead, std::uint8_t b) {
  // The narrowed ranges shut out overlong forms (E0, F0), surrogates (ED) and values above
  // U+10FFFF (F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  return b >= lo && b <= hi;
}

bool is_utf8_lead(std::uint8_t b) { return b >= 0xC2 && b <= 0xF4; }

// The two bytes after \' as a hexadecimal byte, with the messages of a strict text-to-number
// conversion: first the bytes must be UTF-8, then hexadecimal digits after an optional "+".
Result<std::uint8_t> parse_hex_escape(std::uint8_t a, std::uint8_t b) {
  // Two bytes hold at most one bad sequence: one invalid byte, or a sequence cut off at the end.
  if (a >= 0x80) {
    if (!is_utf8_lead(a) || !continues_utf8(a, b)) return fail("invalid utf-8 sequence of 1 bytes from index 0");
    // Leads from E0 up need three or four bytes, so two are a cut-off sequence. A complete
    // two-byte sequence passes here and fails below as an invalid digit.
    if (a >= 0xE0) return fail("incomplete utf-8 byte sequence from index 0");
  } else if (b >= 0x80) {
    if (is_utf8_lead(b)) return fail("incomplete utf-8 byte sequence from index 1");
    return fail("invalid utf-8 sequence of 1 bytes from index 1");
  }
  int value = 0;
  bool first = true;
  for (std::uint8_t c : {a, b}) {
    // A plus sign counts only in first place: "+f" gives 15, while "++" fails on its second
    // character.
    if (first && c == '+') {
      first = false;
      continue;
    }
    first = false;
    int v = hex_value(c);
    if (v < 0) return fail(messages::kInvalidDigit);
    value = value * 16 + v;
  }
  return static_cast<std::uint8_t>(value);
}

// Reads the bytes once, from left to right. Text bytes gather in pending_ until flush decodes them
// into output_, so that a multi-byte character is decoded whole. Anything that changes the
// encoding or the skip flag, or writes to output_ directly, must flush first; otherwise earlier
// text would be decoded wrongly, lost or put out of order. run consumes the data, so an instance
// serves for one call.
class RtfReader {
 public:
  explicit RtfReader(std::span<const std::uint8_t> data) : data_(data) {}

  Result<std::string> run() {
    // The header is checked but not consumed: token still reads the brace, which opens the
    // outermost group, and \rtf then passes as a word without effect.
    if (data_.size() < 5 || std::string_view(reinterpret_cast<const char*>(data_.data()), 5) != "{\\rtf") {
      return fail(messages::kRtfHeader);
    }
    bool closed = false;
    while (pos_ < data_.size() && !closed) {
      Result<bool> step = token();
      if (!step) return step.error();
      closed = *step;
      // Checked after each token, so the buffers stop growing soon after the limit is passed.
      if (pending_.size() + output_.size() > kMaxUnits) return fail(messages::kRtfTooLarge);
    }
    // The loop ends at the brace that closes the outermost group, and bytes behind it are ignored.
    // Running out of data before that brace is an error.
    if (!closed) return fail(messages::kRtfUnclosed);
    flush();
    return finish_text(to_utf8(output_));
  }

 private:
  // Reads one token; true when it closed the outermost group.
  Result<bool> token() {
    std::uint8_t b = data_[pos_++];
    switch (b) {
      case '{':
        flush();
        if (stack_.size() >= kMaxGroups) return fail(messages::kRtfTooDeep);
        stack_.push_back({encoding_, fallback_length_, skip_});
        return false;
      case '}': {
        // The text belongs to the closing group, so it is decoded before the outer encoding and
        // skip flag come back.
        flush();
        if (stack_.empty()) return fail(messages::kRtfUnbalanced);
        const RtfState& top = stack_.back();
        encoding_ = top.encoding;
        fallback_length_ = top.fallback_length;
        skip_ = top.skip;
        stack_.pop_back();
        if (stack_.empty()) return true;
        fallback_counter_ = 0;
        return false;
      }
      // Raw line breaks and NUL bytes are not text and do not use up a fallback character; visible
      // breaks come from \par and \line.
      case 0:
      case '\n':
      case '\r': return false;
      case '\\': {
        Status status = control();
        if (!status) return status.error();
        return false;
      }
      default: text_byte(b); return false;
    }
  }

  void text_byte(std::uint8_t b) {
    if (fallback_counter_ > 0) {
      --fallback_counter_;
    } else if (!skip_) {
      pending_.push_back(b);
    }
  }

  void append_symbol(char16_t unit) {
    if (fallback_counter_ > 0) {
      --fallback_counter_;
    } else if (!skip_) {
      output_.push_back(unit);
    }
  }

  void flush() {
    if (!skip_ && !pending_.empty()) decode(encoding_, pending_, output_);
    pending_.clear();
  }

  Status control() {
    if (pos_ >= data_.size()) return fail(messages::kRtfControl);
    std::uint8_t b = data_[pos_];
    // pos_ stays on the letter, because control_word reads the name from its start.
    if (is_letter(b)) return control_word();
    ++pos_;
    switch (b) {
      case '\'': {
        if (data_.size() - pos_ < 2) return fail(messages::kRtfEscape);
        Result<std::uint8_t> value = parse_hex_escape(data_[pos_], data_[pos_ + 1]);
        if (!value) return value.error();
        pos_ += 2;
        // The byte joins pending_ without a flush, so in GBK the escapes \'c4\'e3 are decoded
        // together as one character.
        text_byte(*value);
        return {};
      }
      case '\\':
      case '{':
      case '}': text_byte(b); return {};
      case '-':
      case '_':
      case '~':
        // The symbol goes straight to output_, so bytes still pending must get there first.
        flush();
        append_symbol(b == '-' ? u'\u00AD' : b == '_' ? u'\u2011' : u'\u00A0');
        return {};
      case '*':
        flush();
        // Hides the rest of the group whatever its destination word is, known or not.
        skip_ = true;
        return {};
      default: return {};
    }
  }

  Status control_word() {
    std::size_t start = pos_;
    while (pos_ < data_.size() && is_letter(data_[pos_])) ++pos_;
    std::string_view name(reinterpret_cast<const char*>(data_.data()) + start, pos_ - start);
    std::optional<std::int32_t> parameter = read_parameter();
    // One space ends the word and is not text; a second space would be.
    if (pos_ < data_.size() && data_[pos_] == ' ') ++pos_;
    flush();

    // Handled before the skip test, since binary data in a hidden group such as \pict must also be
    // stepped over: its bytes may look like braces or backslashes.
    if (name == "bin") {
      if (!parameter) return fail(messages::kRtfBinLength);
      if (*parameter < 0) return fail(messages::kNumberTooSmall);
      if (static_cast<std::size_t>(*parameter) > data_.size() - pos_) return fail(messages::kRtfBinData);
      pos_ += static_cast<std::size_t>(*parameter);
      return {};
    }
    for (std::string_view destination : kDestinations) {
      if (name == destination) {
        skip_ = true;
        return {};
      }
    }
    // In a hidden group the words below have no effect, so they neither change the encoding nor
    // raise errors.
    if (skip_) return {};
    if (std::optional<char16_t> symbol = symbol_for(name)) {
      output_.push_back(*symbol);
    } else if (name == "u") {
      if (!parameter) return fail(messages::kRtfUnicode);
      // The parameter is often written as a signed 16-bit number. The mask maps -10179 to D83D and
      // -8704 to DE00, two halves that to_utf8 joins.
      output_.push_back(static_cast<char16_t>(static_cast<std::uint32_t>(*parameter) & 0xFFFF));
      fallback_counter_ = fallback_length_;
    } else if (name == "uc") {
      std::int32_t value = parameter.value_or(1);
      if (value < 0) return fail(messages::kNumberTooSmall);
      fallback_length_ = std::min<std::int64_t>(value, kMaxFallbackLength);
    } else if (name == "ansicpg") {
      std::optional<Encoding> encoding = codepage(parameter.value_or(1252));
      if (!encoding) return fail(messages::kRtfCodepage);
      encoding_ = *encoding;
    }
    return {};
  }

  // An optional "-" and digits; a lone "-" or a value outside 32 bits is consumed but absent.
  std::optional<std::int32_t> read_parameter() {
    bool negative = pos_ < data_.size() && data_[pos_] == '-';
    if (negative) ++pos_;
    std::int64_t value = 0;
    bool digits = false, overflow = false;
    while (pos_ < data_.size() && is_digit(data_[pos_])) {
      digits = true;
      if (!overflow) {
        value = value * 10 + (data_[pos_] - '0');
        // The bound lets 2147483648 through because its negative fits in 32 bits; the positive
        // value is refused after the loop. Once past it, digits are consumed but no longer added.
        if (value > 2'147'483'648LL) overflow = true;
      }
      ++pos_;
    }
    if (!digits || overflow) return std::nullopt;
    if (negative) value = -value;
    if (value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
  }

  static std::optional<char16_t> symbol_for(std::string_view name) {
    struct Symbol {
      std::string_view name;
      char16_t unit;
    };
    static constexpr Symbol kSymbols[] = {{"par", u'\n'},          {"line", u'\n'},       {"tab", u'\t'},
                                          {"emdash", u'\u2014'},   {"endash", u'\u2013'}, {"bullet", u'\u2022'},
                                          {"lquote", u'\u2018'},   {"rquote", u'\u2019'}, {"ldblquote", u'\u201C'},
                                          {"rdblquote", u'\u201D'}};
    for (const Symbol& symbol : kSymbols) {
      if (symbol.name == name) return symbol.unit;
    }
    return std::nullopt;
  }

  // UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
  static std::string to_utf8(const std::u16string& units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      char32_t cp = units[i];
      // Joins a high and a low half: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        ++i;
      }
      clipboard_core::append_utf8(out, cp);  // lone surrogates come out as U+FFFD
    }
    return out;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  Encoding encoding_ = Encoding::windows_1252;
  std::int64_t fallback_length_ = 1;
  std::int64_t fallback_counter_ = 0;
  bool skip_ = false;
  std::vector<RtfState> stack_;
  std::vector<std::uint8_t> pending_;
  std::u16string output_;
};

}  // namespace

Result<std::string> rtf_text(std::span<const std::uint8_t> value) { return RtfReader(value).run(); }

}  // namespace rich_text
