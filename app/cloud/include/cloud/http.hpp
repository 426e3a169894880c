// The blocking HTTPS client of the cloud engine, behind a small interface so that unit tests
// can answer requests themselves. The real client speaks HTTPS only, follows no redirect,
// verifies the peer and its host name always (against the configured CA file, or the system's
// bundle when none is set), and keeps a small pool of connections for idle requests to reuse.
// Credentials travel only in wiping buffers and never reach an error text or standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard_core/result.hpp"
#include "cloud/wiping.hpp"

namespace cloud {

// The clients' own sentences for a failed transfer, so that no library text reaches the user.
inline constexpr std::string_view kRequestTimedOut = "云端请求超时";
inline constexpr std::string_view kServiceUnreachable = "无法连接云端服务";
inline constexpr std::string_view kReplyCutOff = "云端响应读取中断";
inline constexpr std::string_view kRequestCancelled = "云端请求已取消";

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
  // Looked at by the blocking client every 50 ms while the request runs, also while the peer is
  // silent: true ends the transfer at once with kRequestCancelled. (The asynchronous client's
  // reads are aborted by their owner instead.)
  std::function<bool()> cancelled;
};

struct HttpReply {
  long status = 0;
  WipedString body;         // at most limit + 1 bytes
  bool over_limit = false;  // more than limit bytes arrived
  // The client's sentence for a failure after the status line: kRequestTimedOut or kReplyCutOff.
  std::optional<std::string> read_error;
  // Every set-cookie value of the final reply, in the order received, line ends removed.
  std::vector<WipedString> set_cookies;
  std::optional<std::string> content_type;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The reply, or, when no status line arrived (connection, TLS, time-out, reset), the client's
  // own sentence (kRequestTimedOut, kServiceUnreachable, kRequestCancelled); most callers word
  // that failure themselves.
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
