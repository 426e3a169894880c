// The envelope reader. Envelopes carry whole captured items (tens of megabytes of base64), so
// they are read by this single-pass scanner rather than through a general JSON DOM, which costs
// several times the copy and time. It accepts exactly the JSON grammar (RFC 8259, UTF-8),
// refuses a key repeated in any object, and keeps only the three members it knows.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "clipboard_core/utf8.hpp"
#include "cloud/envelope.hpp"

namespace cloud {
namespace {

// Bounds the recursion of value, object and array, so deeply nested input ends in a refusal
// instead of exhausting the stack.
constexpr int kMaxDepth = 128;

// ASCII characters that stand for themselves inside a JSON text.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  // Bytes from 0x80 up stay false, so string() stops at them and notes that UTF-8 must be checked.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// A cursor over `text_`, which must outlive it. consume and literal leave pos_ in place on a
// mismatch; the larger parsers may stop in the middle of a token, so their failure has to end the
// whole scan.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::optional<Envelope> envelope() {
    skip_space();
    if (!consume('{')) return std::nullopt;
    Envelope out;
    bool has_v = false, has_nonce = false, has_ciphertext = false;
    std::unordered_set<std::string> keys;
    skip_space();
    if (!consume('}')) {
      do {
        skip_space();
        std::string key;
        if (!string(&key) || !keys.insert(key).second) return std::nullopt;
        skip_space();
        if (!consume(':')) return std::nullopt;
        skip_space();
        bool ok = false;
        if (key == "v") {
          ok = has_v = unsigned_integer(out.v);
        } else if (key == "nonce") {
          ok = has_nonce = string(&out.nonce);
        } else if (key == "ciphertext") {
          ok = has_ciphertext = string(&out.ciphertext);
        } else {
          // Unknown members are checked in full and dropped. The outer object is level 0, so their
          // values start at 1.
          ok = value(1);
        }
        if (!ok) return std::nullopt;
        skip_space();
      } while (consume(','));
      if (!consume('}')) return std::nullopt;
    }
    skip_space();
    // Anything but white space after the closing brace is refused here. An empty object also gets
    // this far and fails for lack of members.
    if (pos_ != text_.size() || !has_v || !has_nonce || !has_ciphertext) return std::nullopt;
    return out;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // The '\0' given at the end matches no case in value(), which then falls to number() and fails
  // there.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool consume(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  void skip_space() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool digits() {
    const std::size_t start = pos_;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // Any number; its text is left in [start, pos_).
  bool number() {
    // The sign is optional and a leading zero must stand alone: -0.5e+3 passes, 01 does not, nor
    // does a point without digits after it.
    consume('-');
    if (consume('0')) {
      if (peek() >= '0' && peek() <= '9') return false;
    } else if (!digits()) {
      return false;
    }
    if (consume('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (!consume('+')) consume('-');
      if (!digits()) return false;
    }
    return true;
  }

  // A number token that is a non-negative integer within 64 bits, without fraction or exponent.
  bool unsigned_integer(std::uint64_t& out) {
    const std::size_t start = pos_;
    if (!number()) return false;
    const std::string_view token = text_.substr(start, pos_ - start);
    // number() also takes a sign, a fraction or an exponent; this line refuses them, so 1.0, 1e0
    // and -0 fail.
    if (token.find_first_not_of("0123456789") != std::string_view::npos) return false;
    std::uint64_t value = 0;
    for (char c : token) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying: with 1844674407370955161 held, digit 5 passes and
      // gives the 64-bit maximum, while digit 6 lowers the bound to 1844674407370955160 and is
      // refused.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      value = value * 10 + digit;
    }
    out = value;
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(char32_t& out) {
    // The subtraction cannot wrap, because pos_ never moves beyond the size.
    if (text_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(text_[pos_++]);
      if (digit < 0) return false;
      out = (out << 4) | static_cast<char32_t>(digit);
    }
    return true;
  }

  // A JSON string; decoded into `out` when given. Raw bytes must be well-formed UTF-8.
  bool string(std::string* out) {
    if (!consume('"')) return false;
    const std::size_t start = pos_;
    bool non_ascii = false;
    bool escaped = false;
    while (true) {
      // Most of an envelope is base64 inside one text: step over plain characters quickly.
      while (pos_ < text_.size() && kPlain[static_cast<unsigned char>(text_[pos_])]) ++pos_;
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) non_ascii = true;
      if (c == '\\') {
        // The escape is stepped over whole, so an escaped quote does not end the text.
        escaped = true;
        ++pos_;
        if (at_end()) return false;
        const char e = text_[pos_++];
        if (e == 'u') {
          char32_t unit = 0;
          if (!hex4(unit)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            char32_t low = 0;
            // A high surrogate needs a low one right behind it, and a low one alone is refused
            // below; unescape relies on both.
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      ++pos_;
    }
    const std::string_view raw = text_.substr(start, pos_ - start);
    ++pos_;
    // The loop merely noticed bytes from 0x80 up; their sequences are validated here in one pass,
    // which pure ASCII text skips.
    if (non_ascii && !clipboard_core::is_valid_utf8(raw)) return false;
    if (out == nullptr) return true;
    // Without escapes the raw slice is already the value, which spares long base64 texts the
    // character loop.
    if (!escaped) {
      out->assign(raw);
      return true;
    }
    unescape(raw, *out);
    return true;
  }

  // `raw` has been checked by string().
  static void unescape(std::string_view raw, std::string& out) {
    out.clear();
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        out.push_back(raw[i]);
        continue;
      }
      // string() has made sure that a character follows each backslash.
      const char e = raw[++i];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto unit = [&](std::size_t at) {
            char32_t v = 0;
            for (std::size_t k = 0; k < 4; ++k) v = (v << 4) | static_cast<char32_t>(hex_value(raw[at + k]));
            return v;
          };
          char32_t code = unit(i + 1);
          i += 4;
          if (code >= 0xD800 && code <= 0xDBFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 3) - 0xDC00);
            i += 6;
          }
          clipboard_core::append_utf8(out, code);
          break;
        }
        default: out.push_back(e); break;
      }
    }
  }

  bool value(int depth) {
    // The limit holds for scalars too: in an unknown member 128 nested arrays pass if the
    // innermost is empty, but an element in it would be at depth 129.
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // Entered with pos_ on the brace that peek() saw. After a comma another key must follow, so a
  // trailing comma fails at string().
  bool object(int depth) {
    ++pos_;
    skip_space();
    if (consume('}')) return true;
    std::unordered_set<std::string> keys;
    do {
      skip_space();
      std::string key;
      if (!string(&key) || !keys.insert(std::move(key)).second) return false;
      skip_space();
      if (!consume(':')) return false;
      skip_space();
      if (!value(depth + 1)) return false;
      skip_space();
    } while (consume(','));
    return consume('}');
  }

  // As in object(), a comma demands another element, so [1,] is refused.
  bool array(int depth) {
    ++pos_;
    skip_space();
    if (consume(']')) return true;
    do {
      skip_space();
      if (!value(depth + 1)) return false;
      skip_space();
    } while (consume(','));
    return consume(']');
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// The cause is not kept: syntax errors, repeated keys and missing members yield the same sentence.
clipboard_core::Result<Envelope> parse_envelope(std::string_view text) {
  auto envelope = Scanner(text).envelope();
  if (!envelope) return clipboard_core::fail("密文格式无效");
  return std::move(*envelope);
}

}  // namespace cloud
