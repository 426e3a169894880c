/*
 * Turns clipboard bytes in HTML or RTF form into plain text, preferring HTML. The HTML path cuts
 * the bytes at the first NUL, picks the copied part, checks that part as UTF-8, renders it and
 * trims the end. RTF is read when HTML is absent, fails or gives no text, and an HTML error is
 * held back until RTF has had its turn. The functions share no state, so each call depends on its
 * arguments alone.
 */
#include "rich_text/plain_text.hpp"

#include <algorithm>
#include <optional>

#include "clipboard_core/unicode.hpp"
#include "clipboard_core/utf8.hpp"
#include "messages.hpp"
#include "rich_text/html_renderer.hpp"
#include "text_result.hpp"

namespace rich_text {
namespace {

using clipboard_core::fail;
using clipboard_core::Result;

constexpr std::size_t kHeaderArea = 8'192;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An unsigned decimal number: one optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps: 18446744073709551615 passes, while a last
    // digit of 6 gives a limit of 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string_view> offset_range(std::string_view text, std::string_view start_key,
                                             std::string_view end_key) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::optional<std::uint64_t> start = html_header_value(bytes, start_key);
  std::optional<std::uint64_t> end = html_header_value(bytes, end_key);
  // Offsets count bytes from the start of the text, header included, with the end exclusive.
  // Checking the end against the size also keeps substr from throwing.
  if (!start || !end || *start >= *end || *end > text.size()) return std::nullopt;
  return text.substr(*start, *end - *start);
}

// Falls from the most specific rule to the least: fragment offsets, comment markers, HTML offsets,
// whole text. The views it returns point into the caller's bytes.
std::string_view choose_part(std::string_view text) {
  if (auto part = offset_range(text, "StartFragment:", "EndFragment:")) return *part;
  constexpr std::string_view kStart = "<!--StartFragment-->", kEnd = "<!--EndFragment-->";
  if (std::size_t start = text.find(kStart); start != std::string_view::npos) {
    std::size_t body = start + kStart.size();
    // The end marker is sought behind the start marker, so one that stands earlier does not count.
    if (std::size_t end = text.find(kEnd, body); end != std::string_view::npos) return text.substr(body, end - body);
  }
  if (auto part = offset_range(text, "StartHTML:", "EndHTML:")) return *part;
  return text;
}

}  // namespace

std::optional<std::uint64_t> html_header_value(std::span<const std::uint8_t> value, std::string_view key) {
  std::string_view area = as_text(value.first(std::min(value.size(), kHeaderArea)));
  while (!area.empty()) {
    std::size_t newline = area.find('\n');
    std::string_view line = area.substr(0, newline);
    area = newline == std::string_view::npos ? std::string_view{} : area.substr(newline + 1);
    if (!line.starts_with(key)) continue;
    std::string_view rest = line.substr(key.size());
    // A line with the right key but an unreadable number does not end the search; a later line
    // with the same key may still supply it.
    if (!clipboard_core::is_valid_utf8(rest)) continue;
    if (std::optional<std::uint64_t> number = parse_unsigned(clipboard_core::trim_white_space(rest))) return number;
  }
  return std::nullopt;
}

Result<std::string> html_text(std::span<const std::uint8_t> value) {
  std::string_view text = as_text(value);
  text = text.substr(0, text.find('\0'));
  std::string_view part = choose_part(text);
  // Only the chosen part has to be valid, so broken bytes around the fragment do no harm.
  if (!clipboard_core::is_valid_utf8(part)) return fail(messages::kHtmlNotUtf8);
  Result<std::string> rendered = render_html(part);
  if (!rendered) return rendered.error();
  return finish_text(std::move(*rendered));
}

Result<std::string> plain_text(const clipboard_core::FormatMap& formats) {
  std::optional<clipboard_core::Error> html_error;
  if (auto html = formats.find("HTML Format"); html != formats.end()) {
    Result<std::string> text = html_text(html->second);
    if (!text) {
      html_error = text.error();
    } else if (!text->empty()) {
      return text;
    }
  }
  if (auto rtf = formats.find("Rich Text Format"); rtf != formats.end()) {
    Result<std::string> text = rtf_text(rtf->second);
    // An RTF error is returned at once and hides an earlier HTML error; empty RTF text falls
    // through to the lines below.
    if (!text || !text->empty()) return text;
  }
  if (html_error) return *html_error;
  return fail(messages::kNoText);
}

}  // namespace rich_text
