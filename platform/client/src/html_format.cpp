/*
 * Builds the stored HTML value and takes it apart again. html_format puts a header of byte
 * offsets, counted from the start of the value, before the HTML; html_for_pasteboard reads those
 * offsets back through html_fragment and cuts the range out with slice. Offsets in a stored value
 * are checked before use, since it need not have been built here.
 */
#include "platform/html_format.hpp"

#include <cstdio>
#include <string>

#include "clipboard_core/utf8.hpp"

namespace platform {
namespace {

constexpr std::size_t kHeaderScan = 8'192;

// Ten padded digits keep the header at 105 bytes for offsets up to 9,999,999,999, so html_format
// can measure it with zeros before it knows the real ones. Eight bytes of HTML then give a start
// of 105 and an end of 113.
std::string header(std::size_t start, std::size_t end) {
  char text[160];
  std::snprintf(text, sizeof text,
                "Version:1.0\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\nStartFragment:%010zu\r\nEndFragment:%010zu\r\n",
                start, end, start, end);
  return text;
}

// The scanned prefix must not count as broken because the cut fell inside one character.
std::string_view whole_characters(std::string_view prefix, std::size_t full_size) {
  if (prefix.size() >= full_size) return prefix;
  // Three bytes back are enough, as a UTF-8 character has at most four. With E5 89 at the end, the
  // second byte back announces three bytes but only two are there, so both are cut; with the third
  // present nothing is.
  for (std::size_t back = 1; back <= 3 && back <= prefix.size(); ++back) {
    const auto byte = static_cast<unsigned char>(prefix[prefix.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (length > back) return prefix.substr(0, prefix.size() - back);
    break;
  }
  return prefix;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<std::uint64_t> parse_number(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap: after 1844674407370955161 a 5 still
    // fits and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::vector<std::uint8_t>> slice(const std::vector<std::uint8_t>& value, std::string_view start_key,
                                               std::string_view end_key) {
  const auto start = html_fragment(value, start_key);
  const auto end = html_fragment(value, end_key);
  // Equal offsets pass and give an empty vector, which is not the same as none.
  if (!start || !end || *start > *end || *end > value.size()) return std::nullopt;
  return std::vector<std::uint8_t>(value.begin() + static_cast<std::ptrdiff_t>(*start),
                                   value.begin() + static_cast<std::ptrdiff_t>(*end));
}

}  // namespace

std::vector<std::uint8_t> html_format(const std::vector<std::uint8_t>& html) {
  // Some writers end their HTML with a NUL; counted, it would put the end past the value that
  // the pasteboard and the text reader see, which both stop before it.
  const std::size_t size = !html.empty() && html.back() == 0 ? html.size() - 1 : html.size();
  const std::size_t length = header(0, 0).size();
  const std::string text = header(length, length + size);
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.insert(out.end(), html.begin(), html.begin() + static_cast<std::ptrdiff_t>(size));
  return out;
}

std::optional<std::uint64_t> html_fragment(const std::vector<std::uint8_t>& html, std::string_view key) {
  const std::string_view all(reinterpret_cast<const char*>(html.data()), html.size());
  const std::string_view scanned = whole_characters(all.substr(0, kHeaderScan), all.size());
  if (!clipboard_core::is_valid_utf8(scanned)) return std::nullopt;
  std::string_view rest = scanned;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, key.size()) != key) continue;
    // A line with the key but no usable number does not end the search; a later one may still
    // answer.
    if (auto number = parse_number(line.substr(key.size()))) return number;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> html_for_pasteboard(std::vector<std::uint8_t> value) {
  if (!value.empty() && value.back() == 0) value.pop_back();
  static constexpr std::string_view kVersion = "Version:";
  if (value.size() < kVersion.size() || !std::equal(kVersion.begin(), kVersion.end(), value.begin())) return value;
  // An empty fragment counts as found, so the HTML part is tried only when the fragment offsets
  // are missing or out of range.
  if (auto fragment = slice(value, "StartFragment:", "EndFragment:")) return fragment;
  return slice(value, "StartHTML:", "EndHTML:");
}

}  // namespace platform
