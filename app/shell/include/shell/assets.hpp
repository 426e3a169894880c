// The page's seven files, built into the program brotli-compressed, and the serving rule of
// the app scheme: every path answers a file of the table (unknown paths the entry document),
// HTML with the content security policy. Nothing is read from the file system at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard_core/result.hpp"

// The generated table (app/web/scripts/embed.mjs writes its definition).
namespace shell::assets {
struct Entry {
  const char* path;            // absolute request path, e.g. "/index.html"
  const char* mime;            // "text/html", "text/javascript", "text/css" or "image/png"
  const unsigned char* bytes;  // the file, brotli-compressed
  std::size_t size;            // length of `bytes`
  std::size_t original_size;   // length of the file once decompressed
};
extern const Entry kEntries[];  // sorted by path
extern const std::size_t kEntryCount;
}  // namespace shell::assets

namespace shell {

using Bytes = std::vector<std::uint8_t>;

// The page's policy before the host adds the hashes of its own scripts to script-src.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'; frame-src 'none'";

// The embedded table.
std::span<const assets::Entry> embedded_assets();

// `compressed` decompressed; it must be exactly `expected_size` bytes long.
clipboard_core::Result<Bytes> brotli_decompress(std::span<const std::uint8_t> compressed, std::size_t expected_size);

// Percent-decodes `text`; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// kContentSecurityPolicy with each of `script_hashes` ("'sha256-…'") added to script-src.
std::string content_security_policy(std::span<const std::string> script_hashes);

// "'sha256-" + base64(SHA-256(script)) + "'", the CSP source of one inline script.
std::string script_hash(std::string_view script);

struct AssetResponse {
  int status = 200;  // 200, or 404 when even the entry document is missing
  std::string path;  // the table key that answered
  std::string mime;
  Bytes body;
  std::optional<std::string> content_security_policy;  // HTML only
};

// Answers one request path of the app scheme (the URI's path, without query) from `table`.
AssetResponse serve_asset(std::span<const assets::Entry> table, std::string_view request_path,
                          std::span<const std::string> script_hashes);

}  // namespace shell
