// The asynchronous client of the recent window's part reads and head probes: libcurl multi on
// a thread of its own ("cloud-async"), which sleeps while idle. A request's outcome arrives once
// on its AsyncRead; aborting it removes the transfer.
#pragma once

#include <memory>

#include "clipboard_core/result.hpp"
#include "cloud/engine_clock.hpp"
#include "cloud/http.hpp"

namespace cloud {

class AsyncRead {
 public:
  virtual ~AsyncRead() = default;
  // The outcome when it arrives within `wait` (zero: look without waiting): the reply, or the
  // client's error text when no status line arrived. None while the request still runs.
  virtual std::optional<clipboard_core::Result<HttpReply>> poll(Millis wait) = 0;
  // The request ended without an outcome (aborted, or the client stopped).
  virtual bool closed() const = 0;
  virtual void abort() = 0;
};

class AsyncClient {
 public:
  virtual ~AsyncClient() = default;
  virtual clipboard_core::Result<std::shared_ptr<AsyncRead>> start(HttpRequest request) = 0;
};

// The libcurl multi client with the blocking client's protocol, TLS and CA settings.
clipboard_core::Result<std::shared_ptr<AsyncClient>> make_async_client(const ClientSettings& settings);

}  // namespace cloud
