// Plain text of a rich-text copy: the HTML flavour first, the RTF flavour second. Stateless; every
// error is one user-facing sentence.
//
//   auto text = rich_text::plain_text(snapshot.formats);
//   if (!text) report(text.message());
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "clipboard_core/records.hpp"
#include "clipboard_core/result.hpp"

namespace rich_text {

// Longest text either branch may give, in UTF-8 bytes after its end is trimmed.
inline constexpr std::size_t kMaxTextBytes = 1'048'576;

// Reads "HTML Format" and "Rich Text Format"; other names are ignored. A non-empty text, or the
// error of the branch that decided the outcome.
clipboard_core::Result<std::string> plain_text(const clipboard_core::FormatMap& formats);

// The HTML branch on a CF_HTML value: cut at the first NUL, choose the fragment by the header
// offsets or the fragment comments, render it. An empty text means "no text", not an error.
clipboard_core::Result<std::string> html_text(std::span<const std::uint8_t> value);

// The RTF branch: the visible text of an RTF document. Empty means "no text".
clipboard_core::Result<std::string> rtf_text(std::span<const std::uint8_t> value);

// The value of a CF_HTML header line such as "StartFragment:0000000105", searched in the first
// 8,192 bytes; lines that start with the key but hold no unsigned number are passed over.
std::optional<std::uint64_t> html_header_value(std::span<const std::uint8_t> value, std::string_view key);

}  // namespace rich_text
