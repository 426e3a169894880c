/*
 * Gathers what the shell needs before it starts: the parsed version, a checked table of embedded
 * page files and the hashes of the injected scripts. build_context returns the first error it
 * meets, so a context exists only when the version parses, the page files unpack and the table
 * holds an entry document.
 */
#include "shell/app_context.hpp"

#include <charconv>

namespace shell {

namespace {

bool parse_number(std::string_view text, unsigned& out) {
  // A leading zero is refused unless the number is just "0": 1.0.3 passes, 1.01.3 does not.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // The digits are checked by now; this step catches a number too large for unsigned.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

clipboard_core::Result<SemanticVersion> parse_version(std::string_view text) {
  SemanticVersion version;
  const std::size_t first = text.find('.');
  const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos || !parse_number(text.substr(0, first), version.major) ||
      !parse_number(text.substr(first + 1, second - first - 1), version.minor) ||
      !parse_number(text.substr(second + 1), version.patch)) {
    return clipboard_core::fail("the version \"" + std::string(text) + "\" is not a semantic version");
  }
  return version;
}

clipboard_core::Result<AppContext> build_context(std::span<const assets::Entry> table,
                                                 const std::vector<std::string_view>& injected_scripts) {
  auto version = parse_version(kVersion);
  if (!version) return version.error();
  AppContext context;
  context.version = *version;
  bool has_entry = false;
  for (const assets::Entry& entry : table) {
    // Unpacked as a check and then dropped, so that a damaged file stops start-up instead of
    // failing on request.
    auto body = brotli_decompress({entry.bytes, entry.size}, entry.original_size);
    if (!body) return clipboard_core::fail(std::string(entry.path) + ": " + body.message());
    has_entry = has_entry || std::string_view(entry.path) == "/index.html";
  }
  if (!has_entry) return clipboard_core::fail("the embedded page has no entry document");
  context.assets = table;
  for (std::string_view script : injected_scripts) context.script_hashes.push_back(script_hash(script));
  return context;
}

}  // namespace shell
