// The blocking HTTPS client of the cloud engine, behind a small interface so that unit tests
// can answer requests themselves. The real client speaks HTTPS only, follows no redirect,
// verifies the peer and its host name always (against the configured CA file, or the system's
// bundle when none is set), and keeps a small pool of connections for idle requests to reuse.
// Credentials travel only in wiping buffers and never reach an error text or standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard_core/result.hpp"
#include "cloud/wiping.hpp"

namespace cloud {

struct HttpHeader {
  std::string name;
  WipedString value;
};

struct HttpRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<WipedString> body;  // POST with this body; GET without one
  // The request's own total time-out instead of the client's.
  std::optional<std::chrono::milliseconds> total_timeout;
  // At most limit + 1 body bytes are kept, so an oversized body is recognised and dropped.
  std::size_t limit = 1'048'576;
};

struct HttpReply {
  long status = 0;
  WipedString body;           // at most limit + 1 bytes
  bool over_limit = false;    // more than limit bytes arrived
  // The client's error text of a failure after the status line (a reset while reading).
  std::optional<std::string> read_error;
  // Every set-cookie value of the final reply, in the order received, line ends removed.
  std::vector<WipedString> set_cookies;
  std::optional<std::string> content_type;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The reply, or, when no status line arrived (connection, TLS, time-out, reset), the client's
  // own error text; most callers word that failure themselves.
  virtual clipboard_core::Result<HttpReply> send(const HttpRequest& request) = 0;
};

struct ClientSettings {
  std::string ca_file;  // empty: the system's bundle
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
};

// The libcurl client. Fails with "无法创建云端网络客户端" when libcurl cannot start.
clipboard_core::Result<std::shared_ptr<Transport>> make_https_transport(const ClientSettings& settings);

// New TLS connections the real client has opened so far (for the idle benchmark).
long https_connections_opened();

}  // namespace cloud
