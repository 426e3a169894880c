/*
 * Turns text into a Url record with a state machine that looks at one code point at a time, and
 * writes such a record back as text. parse cleans the input, then moves a pointer along it; a
 * state that meets a code point belonging to the next state steps the pointer back so that it is
 * read again. Host text is collected raw and handed to host_parse, which picks the IPv6, opaque,
 * IPv4 or domain rules. Components are stored already encoded, so href just joins them, and a
 * failure at any depth comes back as an empty optional.
 */
#include "url/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>

#include "clipboard_core/utf8.hpp"

namespace url {

namespace {

// Lies above the last Unicode code point, 0x10FFFF, so it cannot be mistaken for a character.
// in_c0_control_set answers true for it, so states test for it before they call percent_encode.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// The caller must have checked is_ascii_hex first. 'F' is lowered to 'f' and gives 5 + 10 = 15.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

// ---- percent-encode sets ----

bool in_c0_control_set(char32_t c) { return c <= 0x1F || c > 0x7E; }
bool in_fragment_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// Unlike the fragment set this one has '#', which would end the query, and leaves the backtick
// alone.
bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// The apostrophe is escaped just for the special schemes; the query state picks the set.
bool in_special_query_set(char32_t c) { return in_query_set(c) || c == '\''; }
bool in_path_set(char32_t c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// The range from '[' to '^' covers the brackets, the backslash and the caret. ':' and '@' must be
// here because href uses them as separators around the user name and password.
bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

using EncodeSet = bool (*)(char32_t);

// The set is asked about the code point, but the escapes are written per UTF-8 byte, so U+00E9
// becomes %C3%A9. '%' is in none of the sets above, so an escape already in the input passes
// through and is not escaped twice.
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  std::string bytes;
  clipboard_core::append_utf8(bytes, c);
  if (!set(c)) {
    out += bytes;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(clipboard_core::next_code_point(text, pos));
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) clipboard_core::append_utf8(out, c);
  return out;
}

// A '%' without two hexadecimal digits after it stays as it is: "%41" gives "A", while "%4" and
// "%zz" are unchanged. The result can be invalid UTF-8, which is why host_parse repairs it.
std::string percent_decode(std::string_view input) {
  std::string out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(input[i + 2])));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// '%' is missing here on purpose of the opaque hosts, which keep their escapes. The domain variant
// below adds it, since a domain has been decoded by the time it is checked.
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

// Saturates far above 2^32, which is all the checks need to know.
constexpr std::uint64_t kTooBig = std::uint64_t{1} << 40;

// The standard's IPv4 number parser: none on failure.
std::optional<std::uint64_t> ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  // The prefix picks the base: "0x7f" is 127, "010" is 8, and "08" fails because 8 is not an octal
  // digit. A lone "0" is too short for a prefix and is read as decimal.
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero, unlike a part that was
  // empty from the start.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping after each digit keeps the next step below 2^45, so the 64-bit value cannot wrap
    // round to a small number and pass the range checks.
    if (value > kTooBig) value = kTooBig;
  }
  return value;
}

// Gives at least one part even for empty text, so callers may use back() without a check. "a."
// gives "a" and an empty part. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether host_parse treats a host as IPv4. One trailing dot is ignored, so "1.2.3.4."
// counts as well.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even where ipv4_number would fail. "a.09" therefore goes to
  // parse_ipv4 and is refused there, and does not pass as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes that the earlier ones leave. With three parts it has two
  // bytes, so the limit is 2^16, and "192.168.257" becomes 192.168.1.1. With one part the limit is
  // 2^32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  // The earlier numbers take one byte each from the top: shifts of 24, 16 and 8.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// ---- IPv6 ----

std::optional<std::string> parse_ipv6(std::u32string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end gives kEof, so the lookahead below needs no bounds checks.
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up a piece of its own, so it stands for at least one zero. compress remembers
    // the index just after it, where the pieces to be moved to the end begin.
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    // Guards the writes to address: more input after eight pieces is a failure.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros in each gap open.
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal, so go back and read them again as the first decimal
      // number of an embedded IPv4 address.
      p -= length;
      // The four decimal numbers need two free pieces, so they can start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      std::size_t numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const std::uint32_t number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A number may be "0" but may not go on after a leading zero, so "01" fails.
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece: 192 then 168 gives 192 * 256 + 168 = 0xC0A8. The
        // index moves on after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon may not end the address, so "1:" fails. In "1::" the next character is the
      // second colon, which the top of the loop handles.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      // A fifth hexadecimal digit in a group also ends up here.
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after the "::" to the end, leaving zeros behind. For "1::2" the 2 was
    // stored at index 2 with compress = 2 and piece = 3, so one swap takes it to index 7. Going
    // from the back keeps pieces that have yet to move from being overwritten.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // The first longest run of at least two zero pieces becomes "::".
  std::optional<std::size_t> run_start;
  // Starting at 1 leaves a lone zero piece written as "0", and the strict comparison below lets
  // the first of two equal runs win.
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (run_start && *run_start == i) {
      // After an earlier piece one colon is enough, because that piece has already written its
      // own: "1:" and ":" make "1::".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    std::uint16_t v = address[i];
    // Runs at least once so that a zero piece outside the run prints "0".
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domains ----

const UIDNA* uts46() {
  // Opened on the first call and kept for the life of the process. A failed open is kept as null,
  // and domain_to_ascii then refuses the hosts that need ICU.
  static const UIDNA* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

// UTS #46 ToASCII with CheckHyphens and VerifyDnsLength off: those errors are not failures.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ASCII domains without an "xn--" label are just lowered and skip ICU. A label with that prefix
// has to go through ICU even in plain ASCII so that its Punycode is checked.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool plain_ascii = true;
  for (unsigned char c : domain) plain_ascii = plain_ascii && c < 0x80;
  if (plain_ascii) {
    bool has_ace_label = false;
    for (std::string_view label : split_dots(domain)) {
      // Setting bit 0x20 lowers a letter, so "XN--" is found too.
      has_ace_label = has_ace_label || (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
                                        label[2] == '-' && label[3] == '-');
    }
    if (!has_ace_label) {
      std::string lower = domain;
      for (char& c : lower) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
      if (lower.empty()) return std::nullopt;
      return lower;
    }
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  // A first guess at the size. If it is too small, ICU reports the length it needs and the second
  // attempt uses that.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                  static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    // The mapping can drop characters, so a domain made of nothing but a soft hyphen ends up empty
    // and is refused.
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> parse_opaque_host(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
    percent_encode(out, c, in_c0_control_set);
  }
  return out;
}

// Brackets are checked first, so IPv6 works for special and other schemes alike. Everything after
// the opaque branch deals with domains and IPv4.
std::optional<std::string> host_parse(std::u32string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) return parse_opaque_host(input);
  // Decoding comes before IDNA, so "ex%61mple.com" and "example.com" give the same host.
  const std::string domain = clipboard_core::repair_utf8(percent_decode(encode(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Checked on the final text because decoding or mapping can bring in a forbidden character:
  // "a%2Fb" has become "a/b" by now and is refused.
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  // Runs after the conversion so that it sees the final digits. "0x7f.1" comes out as 127.0.0.1.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- the basic URL parser ----

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// file has no default port. An empty answer compares unequal to any number, so the port state then
// keeps the port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// A template because the parser asks about its UTF-32 buffer as well as about encoded segments.
// Both "C:" and "C|" count.
template <class S>
bool is_windows_drive_letter(const S& s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<char32_t>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
// Escaped dots still count as dots, since percent_encode leaves "%2e" in a segment untouched.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

std::u32string preprocess(std::string_view raw) {
  std::u32string input = decode(raw);
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && input[begin] <= 0x20) ++begin;
  while (end > begin && input[end - 1] <= 0x20) --end;
  std::u32string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != 0x09 && input[i] != 0x0A && input[i] != 0x0D) out.push_back(input[i]);
  }
  return out;
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  // Each segment brings its own slash: no segments give an empty string, and one empty segment
  // gives "/".
  for (const std::string& segment : path) out += "/" + segment;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A password without a user name still needs the separator and gives ":pw@". An empty password
    // leaves the colon out.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Takes the input as it stands, without the trimming and tab removal that parse does first.
std::optional<std::string> parse_host(std::string_view input, bool opaque) { return host_parse(decode(input), opaque); }

std::optional<Url> parse(std::string_view raw) {
  const std::u32string input = preprocess(raw);
  Url url;
  State state = State::scheme_start;
  std::u32string buffer;
  std::string segment;  // the path state's buffer, already percent-encoded
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::ptrdiff_t pointer = 0;
  const auto end = static_cast<std::ptrdiff_t>(input.size());

  // Looks at what follows the current code point, not at the code point itself. At the end of
  // input the answer is false.
  auto remaining_starts_with = [&](std::u32string_view prefix) {
    return pointer < end &&
           std::u32string_view(input).substr(static_cast<std::size_t>(pointer) + 1).starts_with(prefix);
  };

  // Walks one code point past the end: the end of input is a code point of its own.
  for (;; ++pointer) {
    // A state that steps back from the end leaves the pointer at end - 1, so the loop comes round
    // once more and the new state gets kEof as well.
    const char32_t c = pointer < end ? input[static_cast<std::size_t>(pointer)] : kEof;
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::scheme;
        } else {
          return std::nullopt;  // no scheme, and there is no base URL
        }
        break;

      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          // The scheme has to be stored before special() is called, since that reads it.
          url.scheme = encode(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with(U"/")) {
            state = State::path_or_authority;
            // Skips the slash just seen, so the next state looks at the code point after it.
            ++pointer;
          } else {
            // Must be set before the opaque_path state appends to it. With no slash after the
            // colon, as in "mailto:x", the rest is not split into segments.
            url.opaque_path = std::string();
            state = State::opaque_path;
          }
        } else {
          return std::nullopt;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && remaining_starts_with(U"/")) {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::special_authority_ignore_slashes;
          --pointer;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t b : buffer) {
            // The first colon splits user name from password, and later ones are encoded as %3A.
            // The flag outlives a single '@', so text after another '@' still goes to the
            // password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, b, in_userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::host:
        if ((c == ':' && !inside_brackets) || c == kEof || c == '/' || c == '?' || c == '#' ||
            (url.special() && c == '\\')) {
          const bool port_follows = c == ':';
          // Only a non-special URL may have an empty host, and not even that one when a port
          // follows.
          if (buffer.empty() && (port_follows || url.special())) return std::nullopt;
          auto host = host_parse(buffer, !url.special());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = port_follows ? State::port : State::path_start;
          // The character that ended the host belongs to path_start and is read again, while a
          // colon is used up here.
          if (!port_follows) --pointer;
        } else {
          // Inside brackets a colon is part of an IPv6 address and does not start the port.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          // A colon without digits is accepted and leaves the port unset.
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              // Checking after each digit also keeps a long run of digits from overflowing.
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
        url.scheme = "file";
        url.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter quirk: the buffer goes on as the first path segment.
            segment = encode(buffer);
            buffer.clear();
            state = State::path;
          } else if (buffer.empty()) {
            url.host = std::string();
            state = State::path_start;
          } else {
            auto host = host_parse(buffer, false);
            if (!host) return std::nullopt;
            // Compared after host_parse, so "LOCALHOST" is dropped as well.
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::path_start:
        if (url.special()) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --pointer;
        }
        break;

      case State::path:
        if (c == kEof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.special() && c == '\\');
          if (is_double_dot(segment)) {
            shorten_path(url);
            // A closing ".." leaves a trailing slash: "/a/b/.." drops "b" and adds an empty
            // segment, giving "/a/". When a slash follows, the next segment takes that place.
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(segment) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(segment)) {
            std::string kept = segment;
            // '|' is not in the path set, so it is still one byte at index 1 and can be
            // overwritten. This applies to the first segment of a file URL.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(segment)) kept[1] = ':';
            url.path.push_back(std::move(kept));
          }
          segment.clear();
          if (c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          }
        } else {
          percent_encode(segment, c, in_path_set);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          // Just control and non-ASCII characters are escaped here, so spaces and quotes inside
          // stay as they are.
          percent_encode(*url.opaque_path, c, in_c0_control_set);
        }
        break;

      case State::query:
        if (c == '#' || c == kEof) {
          // An apostrophe becomes %27 in an http query but stays as it is in one of a non-special
          // scheme.
          const EncodeSet set = url.special() ? in_special_query_set : in_query_set;
          for (char32_t b : buffer) percent_encode(*url.query, b, set);
          buffer.clear();
          if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::fragment:
        // A further '#' is ordinary text here and is not escaped, as the fragment set does not
        // contain it.
        if (c != kEof) percent_encode(*url.fragment, c, in_fragment_set);
        break;
    }
    // The end of input has been handled unless a state stepped back to look at it again.
    if (pointer >= end) break;
  }
  return url;
}

}  // namespace url
