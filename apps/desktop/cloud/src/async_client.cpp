/*
 * Answers a request for an asynchronous client with a failure text.
 */
#include "cloud/async_client.hpp"

namespace cloud {

clipboard_core::Result<std::shared_ptr<AsyncClient>> make_async_client(const ClientSettings&) {
  return clipboard_core::fail("暂不可用：async_client");
}

}  // namespace cloud
