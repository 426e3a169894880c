// The asynchronous client of the recent window's part reads and head probes: libcurl multi on
// a thread of its own ("cloud-async"), which sleeps while idle and is woken only when a request
// is submitted or aborted. A request's outcome arrives once on its AsyncRead; aborting it removes
// the transfer. The thread never touches the runtime: its only link back is the AsyncRead.
#pragma once

#include <memory>
#include <optional>

#include "clipboard_core/result.hpp"
#include "cloud/engine_clock.hpp"
#include "cloud/http.hpp"

namespace cloud {

class AsyncRead {
 public:
  virtual ~AsyncRead() = default;
  // The outcome when it arrives within `wait` (zero: look without waiting): the reply, or the
  // client's error text when no status line arrived. None while the request still runs, and
  // after the outcome was taken once.
  virtual std::optional<clipboard_core::Result<HttpReply>> poll(Millis wait) = 0;
  // No outcome can come any more: the request was aborted, the client stopped, or the outcome
  // was already taken.
  virtual bool closed() const = 0;
  // Closes the read and has the client drop its transfer; an outcome not yet taken is lost.
  virtual void abort() = 0;
};

class AsyncClient {
 public:
  virtual ~AsyncClient() = default;
  virtual clipboard_core::Result<std::shared_ptr<AsyncRead>> start(HttpRequest request) = 0;
};

// The libcurl multi client with the blocking client's protocol, TLS and CA settings: HTTPS only,
// no redirects, the peer and its host name always verified. `settings.total_timeout` applies to
// requests without their own (zero: none). Fails with "无法创建云端网络客户端" when libcurl or
// its thread cannot start. Destroying the client closes every read still running and ends the
// thread.
clipboard_core::Result<std::shared_ptr<AsyncClient>> make_async_client(const ClientSettings& settings);

}  // namespace cloud
