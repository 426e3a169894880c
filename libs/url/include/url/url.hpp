// Absolute URLs as the WHATWG URL Standard parses and serialises them, for links that the page
// asks us to open. No base URL: relative references fail. Hosts go through IDNA (UTS #46,
// non-transitional, ICU) and the standard's IPv4 and IPv6 rules; the output matches the URL
// class of browsers and Node byte for byte on the vectors in tests/url_vectors.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace url {

struct Url {
  std::string scheme;                      // lower case, without ":"
  std::string username;                    // percent-encoded
  std::string password;                    // percent-encoded
  std::optional<std::string> host;         // serialised: domain, IPv4 dotted, "[IPv6]", opaque; may be ""
  std::optional<std::uint16_t> port;       // none for the scheme's default port
  std::vector<std::string> path;           // segments, percent-encoded
  std::optional<std::string> opaque_path;  // set for "mailto:x"-style URLs instead of `path`
  std::optional<std::string> query;        // without "?"
  std::optional<std::string> fragment;     // without "#"

  bool special() const;
  // The serialisation (the URL class's href).
  std::string href() const;
  std::string pathname() const;
};

// Parses `input` as an absolute URL; none when the standard's parser fails.
std::optional<Url> parse(std::string_view input);

// The standard's host parser on its own (percent-decoding, IDNA, IPv4, IPv6); `opaque` for
// hosts of non-special schemes. Answers the serialised host.
std::optional<std::string> parse_host(std::string_view input, bool opaque);

}  // namespace url
