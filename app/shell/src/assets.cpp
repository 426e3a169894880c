/*
 * Answers the page's file requests from a table of Brotli-compressed entries built into the
 * program. serve_asset turns a request path into a table key, falls back to the entry document for
 * an unknown path, unpacks the file and, for HTML, adds a content security policy. That policy
 * lists the hashes made by script_hash, so the injected inline scripts may run beside the page's
 * own.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "clipboard_core/base64.hpp"
#include "clipboard_core/digest.hpp"

namespace shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Binary search, so the table has to be sorted by path in byte order. Keys carry a leading slash:
// "index.html" is looked up as "/index.html".
const assets::Entry* find(std::span<const assets::Entry> table, std::string_view relative) {
  std::string key = "/";
  key += relative;
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const assets::Entry& entry, const std::string& k) { return entry.path < k; });
  if (it == table.end() || it->path != key) return nullptr;
  return &*it;
}

}  // namespace

std::span<const assets::Entry> embedded_assets() { return {assets::kEntries, assets::kEntryCount}; }

clipboard_core::Result<Bytes> brotli_decompress(std::span<const std::uint8_t> compressed, std::size_t expected_size) {
  // One spare byte shows a stream longer than announced (the decoder then runs out of room).
  Bytes out(expected_size + 1);
  // Goes in as the room available and comes back as the number of bytes written. With 100 bytes
  // expected the room is 101: a stream of 99 or 101 bytes decodes but fails the length check
  // below, and a longer one fails in the decoder.
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(compressed.size(), compressed.data(), &decoded, out.data()) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return clipboard_core::fail("the embedded page file is damaged");
  }
  if (decoded != expected_size) return clipboard_core::fail("the embedded page file has the wrong length");
  out.resize(decoded);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. "%41" becomes "A", while "%4" or "%zz" is kept as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string content_security_policy(std::span<const std::string> script_hashes) {
  std::string policy(kContentSecurityPolicy);
  const std::string_view directive = "script-src 'self'";
  std::string sources;
  for (const std::string& hash : script_hashes) sources += " " + hash;
  // The hashes go right behind 'self', inside the same directive. kContentSecurityPolicy must keep
  // that exact text, since the insert position is computed from it.
  policy.insert(policy.find(directive) + directive.size(), sources);
  return policy;
}

std::string script_hash(std::string_view script) {
  clipboard_core::Sha256 sha;
  sha.update(script);
  const clipboard_core::Sha256Digest digest = sha.finish();
  return "'sha256-" + clipboard_core::base64_encode(digest) + "'";
}

AssetResponse serve_asset(std::span<const assets::Entry> table, std::string_view request_path,
                          std::span<const std::string> script_hashes) {
  std::string_view trimmed = request_path;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // The page has no routes of its own: anything unknown is the entry document.
  const assets::Entry* entry = find(table, path);
  // For "/about/" the keys tried are "/about", "/about.html", "/about/index.html" and finally
  // "/index.html".
  if (entry == nullptr) entry = find(table, path + ".html");
  if (entry == nullptr) entry = find(table, path + "/index.html");
  if (entry == nullptr) entry = find(table, "index.html");

  AssetResponse response;
  if (entry == nullptr) {
    response.status = 404;
    response.mime = "text/plain";
    return response;
  }
  auto body = brotli_decompress({entry->bytes, entry->size}, entry->original_size);
  if (!body) {
    response.status = 500;
    response.mime = "text/plain";
    return response;
  }
  response.path = entry->path;
  response.mime = entry->mime;
  response.body = std::move(*body);
  // Decided by the type of the entry found, so a fallback to the entry document carries the policy
  // too.
  if (response.mime == "text/html") response.content_security_policy = content_security_policy(script_hashes);
  return response;
}

}  // namespace shell
